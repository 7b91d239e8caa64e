// The report's reading at export, from the agent's live snapshot as its lenient reading takes it:
// a snapshot that lacks a member, or holds one of an unexpected type, still gives the rest of the
// reading.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/report/words.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::reportfile {

namespace {

constexpr std::size_t tenant_chars = 120;

// NaN and the infinities count as absent here, so the rounding and the comparisons further down
// only meet finite numbers or none.
std::optional<double> finite_or_none(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// Rounded to a whole number, halves away from zero; beyond the signed 64-bit range the nearest
// end of it.
std::int64_t whole_away_from_zero(double x) {
  const double r = std::round(x);
  // 2^63 is the first double past the signed range, and casting it or anything larger would be
  // undefined. The lower end, -2^63, is itself a valid value, hence the strict test there. NaN
  // would slip past both tests, so callers must have removed it.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// The band is judged on the exact score while the value is rounded: 79.6 shows as 80 but is banded
// as 79.6. Without a score the value stays absent.
Pillar pillar(std::string name, std::optional<double> score) {
  Pillar p{std::move(name), std::nullopt, score::band_of(score)};
  if (score) p.value = whole_away_from_zero(*score);
  return p;
}

// The headline a fresh snapshot shows from its state word when the tray gave no sentence.
std::string state_headline(const OpenStateWord& state) {
  if (state.word().empty() || state == StateWord::starting) return "Starting up";
  if (state == StateWord::captive) return captive_short();
  if (state == StateWord::wan_down) return "No internet";
  if (state == StateWord::no_route) return "No network";
  if (state == StateWord::local_down) return "Your router is not answering";
  if (state == StateWord::tunnel_down) return vpn::strings().strings.state_tunnel_down;
  // Any state word not matched above, known or not, ends here.
  return "Measuring";
}

}  // namespace

// Without a snapshot the result carries no pillars, index or link. With one, three pillars are
// added in a fixed order even when it is stale; staleness takes away only the index, the link and
// the usual headline.
Now now_from_live(const std::optional<live::Snapshot>& live, std::optional<double> reliability, double now) {
  Now out;
  if (!live) {
    out.state = StateWord::unknown;
    out.headline = "The agent is not running on this machine";
    out.band = score::Band::unknown;
    return out;
  }
  const live::LiveFile& snapshot = live->file;
  const live::LiveTray& tray = snapshot.tray;

  std::optional<double> t;
  if (live->has(&live::LiveFile::t)) t = finite_or_none(snapshot.t);
  // A missing, non-finite or non-positive time makes the snapshot stale. A time ahead of `now`
  // counts as age zero, so a small clock difference does not make it stale.
  const bool stale = !t || !(*t > 0.0) || std::max(now - *t, 0.0) > live_fresh_s;

  const OpenStateWord& state = snapshot.state;
  const bool captive = state == StateWord::captive;

  // Staleness is tested first because a pause or verdict from an old snapshot may no longer hold.
  if (stale) {
    out.headline = "The agent has stopped reporting";
  } else if (snapshot.paused) {
    out.headline = "Paused";
  } else if (!tray.verdict_long.empty()) {
    out.headline = tray.verdict_long;
  } else {
    out.headline = !tray.verdict.empty() ? tray.verdict : state_headline(state);
    // Only the short verdict or the state headline gets the suffix; the long verdict is shown as
    // it came. A tunnel that is down gets no suffix either.
    if (snapshot.vpn && state != StateWord::tunnel_down) out.headline += vpn::strings().strings.band_suffix;
  }
  if (!stale && !captive) out.index = tray.index;
  out.band = score::band_of(out.index ? std::optional<double>(static_cast<double>(*out.index)) : std::nullopt);

  std::optional<double> lag = finite_or_none(snapshot.scored_lag);
  if (!lag) lag = finite_or_none(snapshot.lag);
  std::optional<double> responsiveness;
  // This rounds to one decimal and pillar() then to a whole number, so 79.46 becomes 79.5 and is
  // shown as 80.
  if (lag) responsiveness = round_half_even(1, score::interp(score::responsiveness_table, *lag));
  if (captive || tray.router_blocked || (reliability && !std::isfinite(*reliability))) reliability.reset();
  out.pillars.push_back(pillar("Responsiveness", responsiveness));
  out.pillars.push_back(pillar("Reliability", reliability));
  out.pillars.push_back(pillar("Speed", finite_or_none(snapshot.content.score)));

  // The presence check matters because `snapshot.link` can be read even when the snapshot held no
  // link.
  if (!stale && live->has(&live::LiveFile::link)) {
    const wire::Link& link = snapshot.link;
    out.link = NowLink{link.kind, link.rssi_dbm, link.band_mhz, link.tx_rate_mbps};
  }
  out.state = state.word().empty() ? OpenStateWord(StateWord::starting) : state;
  return out;
}

std::optional<std::string> enrolment_from_live(const std::optional<live::Snapshot>& live) {
  if (!live) return std::nullopt;
  return enrolment_from_live(*live);
}

// Either enrolled flag is enough, but a tenant name is needed as well.
std::optional<std::string> enrolment_from_live(const live::Snapshot& live) {
  const live::LiveTray& tray = live.file.tray;
  if (!live.file.upload.enrolled && !tray.enrolled) return std::nullopt;
  if (!tray.tenant) return std::nullopt;
  const std::string kept = platform::short_host(*tray.tenant, tenant_chars);
  // `trimmed` is a view into `kept`, so the result is copied out before `kept` goes away. Trimming
  // after the shortening also removes a blank left at the cut.
  const std::string_view trimmed = utf8::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tolvaran::reportfile
