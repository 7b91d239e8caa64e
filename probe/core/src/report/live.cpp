// The report's reading at export, from the agent's live snapshot. The snapshot is read as plain
// JSON and every key is looked at on its own, so a snapshot that lacks a key, or holds one of an
// unexpected type, still gives the rest of the reading.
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

// A member of an object, or null when `v` is none, not an object, or lacks it.
const json::Value* member(const json::Value* v, std::string_view key) {
  // Accepting null lets lookups be nested without checks between them: a missing outer object
  // simply gives null for the inner key.
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

// The pointer leads into the snapshot itself, so it is good only while the snapshot lives.
const std::string* text_of(const json::Value* v) { return v != nullptr && v->is_string() ? &v->as_string() : nullptr; }

std::optional<double> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double x = v->as_f64();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// Rounded to a whole number, halves away from zero; beyond the signed 64-bit range the nearest
// end of it.
std::int64_t whole_away_from_zero(double x) {
  const double r = std::round(x);
  // The bound is 2^63, which a double holds exactly while the largest int64 it cannot; reaching it
  // is already out of range, hence >=. The cast below would be undefined beyond these ends.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

Pillar pillar(std::string name, std::optional<double> score) {
  Pillar p{std::move(name), std::nullopt, score::band_of(score)};
  // The band is taken from the unrounded score, the shown value from the rounded one, so 79.6
  // shows as 80 but is banded as 79.6.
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
  return "Measuring";
}

}  // namespace

// Without a snapshot the reading ends early, with no pillars. A stale snapshot still gives its
// state and pillars, but its index and link are withheld, as they would pass for current ones.
Now now_from_live(const std::optional<json::Value>& live, std::optional<double> reliability, double now) {
  Now out;
  if (!live) {
    out.state = StateWord::unknown;
    out.headline = "The agent is not running on this machine";
    out.band = score::Band::unknown;
    return out;
  }
  const json::Value* snapshot = &*live;
  const json::Value* tray = member(snapshot, "tray");
  // A tray of another type is treated as absent, so the tests on it below need to handle only
  // null.
  if (tray != nullptr && !tray->is_object()) tray = nullptr;

  bool stale = !snapshot->is_object();
  if (!stale) {
    const std::optional<double> t = finite_number(member(snapshot, "t"));
    // A missing, zero or negative time counts as stale. A time ahead of `now` gives age 0 and so
    // counts as fresh, which tolerates a clock that was set back.
    stale = !t || !(*t > 0.0) || std::max(now - *t, 0.0) > live_fresh_s;
  }

  const std::string* state_text = text_of(member(snapshot, "state"));
  const OpenStateWord state(state_text != nullptr ? std::string_view(*state_text) : std::string_view());
  const bool captive = state == StateWord::captive;

  // The first match wins: stale, paused, the long verdict, the short verdict, then the state word.
  // The VPN suffix is added only to the last two.
  if (stale) {
    out.headline = "The agent has stopped reporting";
  } else if (is_true(member(snapshot, "paused"))) {
    out.headline = "Paused";
  } else if (const std::string* longer = text_of(member(tray, "verdict_long")); longer && !longer->empty()) {
    out.headline = *longer;
  } else {
    const std::string* verdict = text_of(member(tray, "verdict"));
    out.headline = verdict != nullptr && !verdict->empty() ? *verdict : state_headline(state);
    const json::Value* vpn = member(snapshot, "vpn");
    if (vpn != nullptr && !vpn->is_null() && state != StateWord::tunnel_down) {
      // The local `vpn` does not hide the namespace here, because a name before :: is looked up
      // without regard to variables.
      out.headline += vpn::strings().strings.band_suffix;
    }
  }
  if (!stale && !captive) {
    if (const json::Value* index = member(tray, "index"); index != nullptr && index->fits_i64()) {
      out.index = index->as_i64();
    }
  }
  // Follows the index alone, so a stale or captive snapshot, whose index was withheld, is banded
  // as having no score.
  out.band = score::band_of(out.index ? std::optional<double>(static_cast<double>(*out.index)) : std::nullopt);

  std::optional<double> lag = finite_number(member(snapshot, "scored_lag"));
  // The fallback also applies when "scored_lag" is present but is not a finite number.
  if (!lag) lag = finite_number(member(snapshot, "lag"));
  std::optional<double> responsiveness;
  if (lag) responsiveness = round_half_even(1, score::interp(score::responsiveness_table, *lag));
  const json::Value* blocked = member(tray, "router_blocked");
  // A captive portal, a router block or a figure that is not finite voids the reliability. The
  // pillar is still pushed below, without a value, so the list keeps its three entries and their
  // order.
  if (captive || (blocked != nullptr && !blocked->is_null()) || (reliability && !std::isfinite(*reliability))) {
    reliability.reset();
  }
  out.pillars.push_back(pillar("Responsiveness", responsiveness));
  out.pillars.push_back(pillar("Reliability", reliability));
  out.pillars.push_back(pillar("Speed", finite_number(member(member(snapshot, "content"), "score"))));

  if (!stale) {
    if (const json::Value* link = member(snapshot, "link")) {
      // A link that cannot be read leaves out.link empty and costs nothing else of the reading.
      if (auto read = wire::Link::from_json(*link)) {
        out.link = NowLink{read->kind, read->rssi_dbm, read->band_mhz, read->tx_rate_mbps};
      }
    }
  }
  // An empty or missing word becomes `starting`, matching what state_headline says for it.
  out.state = state.word().empty() ? OpenStateWord(StateWord::starting) : state;
  return out;
}

std::optional<std::string> enrolment_from_live(const std::optional<json::Value>& live) {
  if (!live || !live->is_object()) return std::nullopt;
  const json::Value* tray = member(&*live, "tray");
  // Either flag is enough: the upload section and the tray can each report the enrolment.
  if (!is_true(member(member(&*live, "upload"), "enrolled")) && !is_true(member(tray, "enrolled"))) {
    return std::nullopt;
  }
  const std::string* tenant = text_of(member(tray, "tenant"));
  if (tenant == nullptr) return std::nullopt;
  const std::string kept = platform::short_host(*tenant, tenant_chars);
  // `trimmed` is a view into `kept`, so it is copied into a string of its own on return. A name of
  // blanks alone counts as none.
  const std::string_view trimmed = utf8::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tolvaran::reportfile
