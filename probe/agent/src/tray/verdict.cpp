/*
 * Decides which single verdict fits a tray snapshot and puts it into words. kind_of tests the
 * conditions in a fixed order, from lost connections down to scores and the share of each leg, and
 * the first match wins. sentence and short_sentence both build on kind_of, so the long and the
 * short text agree on the cause, though short_sentence first handles permission, enrolment, pause
 * and missing readings. Wording and thresholds come from the shared verdict rules; nothing is kept
 * between calls.
 */
#include "tolvaran/agent/tray/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/model/figures.hpp"

namespace tolvaran::tray::verdict {

namespace {

using tray::TraySnapshot;
// The built-in verdict words.
using tolvaran::verdict::Dominance;
using tolvaran::verdict::Sentences;
using tolvaran::verdict::ShortSentences;
using tolvaran::verdict::VerdictSpec;

bool has_local_loss(const TraySnapshot& s) {
  return s.local_loss.has_value() && s.local_loss->band != score::LossBand::ok;
}

// NaN, infinity, zero and negative values all fail, so a value that passes can be divided by.
bool positive(double x) { return std::isfinite(x) && x > 0.0; }

// Below the blame floor with responsiveness at or above it: the weakest pillar, the earlier of
// equals first.
VerdictKind weakest_pillar(const TraySnapshot& s) {
  struct Candidate {
    std::optional<double> value;
    VerdictKind kind;
  };
  // A speed score that does not count is treated as absent and cannot be named the weakest.
  const bool speed_counts = s.speed.score.has_value() && s.speed.counts;
  const Candidate candidates[] = {
      {s.responsiveness, VerdictKind::degraded},
      {s.reliability, VerdictKind::unreliable},
      {speed_counts ? s.speed.score : std::nullopt, VerdictKind::speed_low},
  };
  std::optional<Candidate> lowest;
  for (const Candidate& c : candidates) {
    if (!c.value) continue;
    // Strictly less keeps the earlier of equals: 70, 55 and 55 give unreliable, not speed_low.
    // strong_order also gives NaN a fixed place, where a plain < would be false both ways.
    if (!lowest || std::strong_order(*c.value, *lowest->value) < 0) lowest = c;
  }
  // With no pillar known at all, the general verdict remains.
  return lowest ? lowest->kind : VerdictKind::degraded;
}

// The near leg's loss explains more than half of the lag.
bool loss_explains_lag(const TraySnapshot& s) {
  if (!has_local_loss(s) || !s.lag) return false;
  const double near_loss = s.local_loss->loss;
  const score::LagParts& lag = *s.lag;
  if (!positive(lag.lag_ms) || !positive(lag.loss) || !positive(near_loss)) return false;
  // The near leg gets its share of the lag that loss causes, capped at all of it when its own loss
  // is the larger. Near loss 0.02 of 0.04, with a loss part of 60 ms in 50 ms of lag, gives 0.02 *
  // 60 / 0.04 / 50 = 0.6, so loss explains it. Exactly one half does not.
  return std::min(near_loss, lag.loss) * lag.loss_part_ms / lag.loss / lag.lag_ms > 0.5;
}

// Names the one leg that makes up enough of the summed p95 times. The caller must have checked
// that near and far p95 are present, and the ISP's too when isp_ms is, because they are read here
// without a test.
VerdictKind dominant_leg(const TraySnapshot& s, const Dominance& dominance) {
  const bool with_isp = s.isp_ms.has_value();
  const double total = *s.near_p95_ms + *s.far_p95_ms + (with_isp ? *s.isp_p95_ms : 0.0);
  if (!positive(total)) return VerdictKind::degraded;
  int named = 0;
  VerdictKind kind = VerdictKind::degraded;
  auto consider = [&](double value, VerdictKind leg) {
    // With a minimum share of 0.5, legs of 70, 10 and 20 ms name the first one. Legs of 50 and 50
    // both reach it, named becomes 2, and the verdict falls back to degraded because no single leg
    // stands out.
    if (value / total >= dominance.min_share_of_total) {
      ++named;
      kind = leg;
    }
  };
  consider(*s.near_p95_ms, VerdictKind::local);
  if (with_isp) consider(*s.isp_p95_ms, VerdictKind::isp);
  consider(*s.far_p95_ms, VerdictKind::beyond);
  return named == 1 ? kind : VerdictKind::degraded;
}

// Whether the path names its legs as router, ISP and beyond; through a VPN or without an edge
// figure everything past the router is one stretch.
bool split_at_edge(const TraySnapshot& s) { return !s.through_vpn && s.isp_ms.has_value(); }

// Takes a fraction, not a percentage: 0.0234 becomes "2.3%".
std::string percent(double fraction) { return fmt::format("{:.1f}%", fraction * 100.0); }

// Fills every placeholder a sentence may carry: {since} from the time the entry was chosen by,
// {loss}, {wifi_band}, {down}, {usual}.
std::string fill(std::string text, const TraySnapshot& s, std::optional<double> since) {
  // A value that is absent leaves its placeholder standing in the text, so long_text must pick a
  // sentence that does not need it. Loss is the exception and is filled with 0.0% when unknown.
  if (since) text = vpn::fill(text, "{since}", hhmm(*since, s.tz_offset_s));
  text = vpn::fill(text, "{loss}", percent(s.local_loss ? s.local_loss->loss : 0.0));
  if (s.wifi_band) text = vpn::fill(text, "{wifi_band}", *s.wifi_band);
  if (s.speed.down_mbps) text = vpn::fill(text, "{down}", figures::quote(*s.speed.down_mbps));
  if (s.speed.usual_down_mbps) text = vpn::fill(text, "{usual}", figures::quote(*s.speed.usual_down_mbps));
  return text;
}

// The long sentence without the VPN suffix.
std::string long_text(const TraySnapshot& s, VerdictKind kind, const VerdictSpec& rules) {
  const Sentences& t = rules.sentences;
  switch (kind) {
    case VerdictKind::degraded:
      return fill(t.degraded, s, {});
    case VerdictKind::degraded_unsplit:
      return fill(t.degraded_unsplit, s, {});
    case VerdictKind::degraded_unprobed:
      return fill(t.degraded_unprobed, s, {});
    case VerdictKind::degraded_withheld:
      return fill(t.degraded_withheld, s, {});
    case VerdictKind::speed_low:
      // Each step needs one more figure than the last: without a speed the general sentence
      // serves, then speed alone, then speed and the usual speed, then the Wi-Fi band as well.
      if (!s.speed.down_mbps) return fill(t.degraded, s, {});
      if (!s.speed.usual_down_mbps) return fill(t.speed_low, s, {});
      if (!s.wifi_band) return fill(t.speed_low_usual, s, {});
      return fill(t.speed_low_band, s, {});
    case VerdictKind::unreliable:
      return fill(t.unreliable, s, {});
    case VerdictKind::busy:
      return fill(s.tether ? t.busy_tether : t.busy, s, {});
    case VerdictKind::local:
      // A tether outranks the Wi-Fi flag, since a phone hotspot can be joined over Wi-Fi and still
      // needs its own wording.
      return fill(s.tether ? t.tether_local : s.wifi ? t.local : t.local_wired, s, {});
    case VerdictKind::isp:
      // Where the path is not split at the edge, isp and beyond end in the same sentence, because
      // the text cannot tell the two stretches apart.
      return fill(s.tether ? t.tether : split_at_edge(s) ? t.isp : t.beyond_no_edge, s, {});
    case VerdictKind::beyond:
      return fill(s.tether ? t.tether : split_at_edge(s) ? t.beyond : t.beyond_no_edge, s, {});
    case VerdictKind::local_outage:
      return fill(s.tether ? t.tether_local_outage : t.local_outage, s, {});
    case VerdictKind::wan_outage:
      return s.outage_since ? fill(t.wan_outage, s, s.outage_since) : fill(t.wan_outage_unknown, s, {});
    case VerdictKind::tunnel_outage:
      return fill(t.tunnel_outage, s, {});
    case VerdictKind::lookups_failing:
      // A known cause brings its own complete sentence, which is returned without filling
      // placeholders.
      if (s.lookups_cause) return s.lookups_cause->sentence();
      return s.lookups_failing_since ? fill(t.lookups_failing, s, s.lookups_failing_since)
                                     : fill(t.lookups_failing_unknown, s, {});
    case VerdictKind::captive:
      return s.captive_since ? fill(t.captive, s, s.captive_since) : fill(t.captive_unknown, s, {});
    case VerdictKind::local_loss:
      return fill(s.tether ? t.tether_local_loss : s.wifi ? t.local_loss : t.local_loss_wired, s, {});
    case VerdictKind::no_network:
      return fill(t.no_network, s, {});
    case VerdictKind::internet_blocked:
      return fill(t.internet_blocked, s, {});
    case VerdictKind::part_unreachable:
      return fill(t.part_unreachable, s, {});
    case VerdictKind::healthy:
      // kind_of also answers healthy when there is no index; the difference between healthy and
      // unknown is made here.
      if (!s.index) return fill(t.unknown, s, {});
      return fill(t.healthy, s, {}) + vpn::fill(rules.healthy_suffix, "{index}", std::to_string(*s.index));
  }
  return fill(t.unknown, s, {});
}

// The kinds whose sentence already says where the tunnel stands, or that hold no figure measured
// through it.
bool takes_vpn_suffix(VerdictKind kind) {
  return kind != VerdictKind::tunnel_outage && kind != VerdictKind::local_loss && kind != VerdictKind::no_network &&
         kind != VerdictKind::internet_blocked;
}

}  // namespace

// The order of the tests is the rule. Conditions that break the connection come before any score,
// since scores say little while it is down; moving a line changes which cause wins when several
// hold.
VerdictKind kind_of(const TraySnapshot& s) {
  const VerdictSpec& rules = tolvaran::verdict::rules();
  const std::int64_t blame = rules.dominance.blame_below_index;
  if (s.state == StateWord::no_route) return VerdictKind::no_network;
  // A captive start time is enough by itself, so a portal wins even when the state word says the
  // WAN is down.
  if (s.captive_since || s.state == StateWord::captive) return VerdictKind::captive;
  if (s.state == StateWord::wan_down) return VerdictKind::wan_outage;
  if (s.state == StateWord::tunnel_down) return VerdictKind::tunnel_outage;
  if (s.state == StateWord::local_down) return VerdictKind::local_outage;
  if (s.lookups_failing_since) return VerdictKind::lookups_failing;
  if (s.internet_blocked) return VerdictKind::internet_blocked;
  if (s.part_unreachable_since) return VerdictKind::part_unreachable;
  if (!s.index) return VerdictKind::healthy;
  // An index equal to the floor is still good. Local loss is mentioned here although the score has
  // not suffered enough to blame anything.
  if (*s.index >= blame) return has_local_loss(s) ? VerdictKind::local_loss : VerdictKind::healthy;
  // Lag is not what pulled the index down, or is unknown. With a floor of 80, an index of 70 and a
  // responsiveness of 85, another pillar must be the weak one.
  if (!s.responsiveness || *s.responsiveness >= static_cast<double>(blame)) return weakest_pillar(s);
  // The machine's own traffic is blamed only once it has held most of the line for the sustained
  // time, so a short burst does not hide another cause.
  if (s.own_traffic && s.own_traffic->level == score::OwnLevel::most && s.own_traffic->most_since &&
      s.at - *s.own_traffic->most_since >= rules.own_traffic.sustained_s) {
    return VerdictKind::busy;
  }
  // Tested before the leg times because it needs none of them; with missing leg figures the loss
  // would otherwise go unnamed.
  if (loss_explains_lag(s)) return VerdictKind::local_loss;
  if (!s.near_ms) return s.router_unprobed ? VerdictKind::degraded_unprobed : VerdictKind::degraded_unsplit;
  // Guards the unchecked reads in dominant_leg. The ISP's p95 is required only when there is an
  // ISP figure, since a path without that leg can still be compared.
  if (!s.far_ms || !s.near_p95_ms || !s.far_p95_ms || (s.isp_ms && !s.isp_p95_ms)) {
    return VerdictKind::degraded_withheld;
  }
  return dominant_leg(s, rules.dominance);
}

std::string sentence(const TraySnapshot& s) {
  const VerdictKind kind = kind_of(s);
  std::string text = long_text(s, kind, tolvaran::verdict::rules());
  if (s.through_vpn && takes_vpn_suffix(kind)) text += vpn::strings().strings.band_suffix;
  return text;
}

// The first checks speak about the agent and not the line: a blocked router comes first unless
// paused, then missing enrolment, which outranks a pause, then the pause itself.
std::string short_sentence(const TraySnapshot& s) {
  const ShortSentences& t = tolvaran::verdict::rules().sentences_short;
  if (s.router_blocked && !s.paused) return "Needs permission to see your router";
  if (!s.enrolled) return s.removal ? t.removed : t.not_enrolled;
  if (s.paused) return t.paused;
  const VerdictKind kind = kind_of(s);
  // Without a reading only these four verdicts are shown. Others, such as captive or healthy, turn
  // into the no-data text.
  if (!s.has_reading && kind != VerdictKind::local_outage && kind != VerdictKind::wan_outage &&
      kind != VerdictKind::tunnel_outage && kind != VerdictKind::no_network) {
    return t.no_data;
  }
  switch (kind) {
    case VerdictKind::degraded:
      return t.degraded;
    case VerdictKind::degraded_unsplit:
      return t.degraded_unsplit;
    case VerdictKind::degraded_unprobed:
      return t.degraded_unprobed;
    case VerdictKind::degraded_withheld:
      return t.degraded_withheld;
    case VerdictKind::speed_low:
      return t.speed_low;
    case VerdictKind::unreliable:
      return t.unreliable;
    case VerdictKind::busy:
      return t.busy;
    case VerdictKind::tunnel_outage:
      return t.tunnel_outage;
    case VerdictKind::lookups_failing:
      return t.lookups_failing;
    case VerdictKind::captive:
      return t.captive;
    case VerdictKind::no_network:
      return t.no_network;
    case VerdictKind::internet_blocked:
      return t.internet_blocked;
    case VerdictKind::part_unreachable:
      return t.part_unreachable;
    case VerdictKind::local:
      return s.tether ? t.tether_local : s.wifi ? t.local : t.local_wired;
    case VerdictKind::isp:
      return s.tether ? t.tether : split_at_edge(s) ? t.isp : t.beyond_no_edge;
    case VerdictKind::beyond:
      return s.tether ? t.tether : split_at_edge(s) ? t.beyond : t.beyond_no_edge;
    case VerdictKind::local_outage:
      return s.tether ? t.tether_local_outage : t.local_outage;
    case VerdictKind::wan_outage:
      // Both forms exist because the start of an outage may be unknown, and a sentence with
      // {since} would then show the bare placeholder.
      return s.outage_since ? vpn::fill(t.wan_outage, "{since}", hhmm(*s.outage_since, s.tz_offset_s))
                            : t.wan_outage_unknown;
    case VerdictKind::local_loss:
      return s.tether ? t.tether_local_loss : s.wifi ? t.local_loss : t.local_loss_wired;
    case VerdictKind::healthy:
      return s.index ? t.healthy : t.unknown;
  }
  return t.unknown;
}

// Clock time of t after adding the offset in seconds, cut to the minute: t = 3600 with an offset
// of 7200 gives 10800, so "03:00".
std::string hhmm(double t, std::int32_t offset_s) {
  const std::int64_t secs = whole_seconds(t);
  std::int64_t local = 0;
  // An overflow can only go in the direction of the offset, so its sign tells which end of the
  // range to hold the sum at.
  if (__builtin_add_overflow(secs, static_cast<std::int64_t>(offset_s), &local)) {
    local = offset_s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  std::int64_t sod = local % 86400;
  // The remainder takes the sign of the dividend, so times before the epoch need lifting: -60
  // becomes 86340, which prints as "23:59".
  if (sod < 0) sod += 86400;
  return fmt::format("{:02}:{:02}", sod / 3600, (sod % 3600) / 60);
}

}  // namespace tolvaran::tray::verdict
