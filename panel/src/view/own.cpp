// This computer's own traffic beside the path, so that a slow reading while it fills the line is
// not blamed on the provider.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/model/figures.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/text.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

std::string with_mbps(std::string_view words, std::string_view mbps) { return utf8::fill(words, "{mbps}", mbps); }

// The line's figure of the newest speed check, or a dash without one.
std::string line_figure(std::string_view words, std::optional<double> mbps) {
  return with_mbps(words, mbps ? figures::quote(*mbps) : std::string("\u2014"));
}

// The larger of the finite shares, held within 0 to 1.
std::optional<double> share_of(std::optional<double> down, std::optional<double> up) {
  std::optional<double> larger;
  for (const auto& share : {down, up}) {
    if (share && std::isfinite(*share) && (!larger || *share > *larger)) larger = share;
  }
  if (larger) larger = std::clamp(*larger, 0.0, 1.0);
  return larger;
}

}  // namespace

std::optional<OwnView> own_of(const LiveFile& live, double now) {
  const auto& traffic = live.own_traffic;
  // Only "busy" and "most" are shown; "quiet" and any word the panel does not know are not.
  if (!traffic || (traffic->level != "busy" && traffic->level != "most")) return std::nullopt;
  const OwnTrafficWords::Words& words = own_traffic_words().own_traffic;
  OwnView own;
  if (traffic->down_busy) own.down = with_mbps(words.rate, figures::quote(traffic->down_mbps));
  if (traffic->up_busy) own.up = with_mbps(words.rate, figures::quote(traffic->up_mbps));
  if (traffic->level == "most") {
    const bool tether = live.route && live.route->network_kind == "tether";
    own.most = tether ? words.most_tether : words.most;
  }

  std::string rates = utf8::fill(words.tip_rates, "{window}", fmt::format("{:.0f}", traffic->window_s));
  rates = utf8::fill(rates, "{down}", rate_text(words.down, traffic->down_mbps, traffic->down_share));
  rates = utf8::fill(rates, "{up}", rate_text(words.up, traffic->up_mbps, traffic->up_share));

  std::string line = words.tip_no_line;
  if (traffic->line_at && (traffic->line_down_mbps || traffic->line_up_mbps)) {
    line = utf8::fill(words.tip_line, "{ago}", duration_text(now - *traffic->line_at));
    line = utf8::fill(line, "{down}", line_figure(words.down, traffic->line_down_mbps));
    line = utf8::fill(line, "{up}", line_figure(words.up, traffic->line_up_mbps));
  }
  own.tip = rates + "\n" + line;
  own.share = share_of(traffic->down_share, traffic->up_share);
  return own;
}

}  // namespace tolvaran::panel::view
