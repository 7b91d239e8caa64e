/*
 * Builds the whole page model from one snapshot of the agent's state, the history input and a
 * single clock reading. summarize first settles how old the snapshot is, and that staleness then
 * steers the headline, the notes and which parts are filled. Without a snapshot it returns early
 * with only the history fields, a headline and one note. With a stale one it still fills identity,
 * route and pillars, but leaves out the current figures, the path note, the sparkline and the link
 * facts. The helpers write into the same PanelView, so the chart must be in place before the
 * legend and notes are made from it.
 */
#include "tolvaran/panel/view/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/panel/view/live_file.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/text.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {

namespace {

// Indexed by the numeric value of Range, as is the table in window_seconds; the order of the enum
// and of both tables must agree, or a window gets another one's label.
constexpr std::array<std::string_view, 4> range_labels{"last 5 minutes", "last 30 minutes", "last hour",
                                                       "last 24 hours"};

std::size_t index_of(Range range) { return static_cast<std::size_t>(range); }

// The two short ranges are drawn in 5-second buckets and carry the current latency figures; the
// longer ones use minute buckets.
bool live_range(Range range) { return range == Range::five_minutes || range == Range::half_hour; }

// The text without white space at either end, when any is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Everything the snapshot says about time: when it was written, how old it is, whether stale.
struct Age {
  std::optional<double> at;
  std::optional<double> age;
  // Starts true so that a snapshot that is absent or has no usable time counts as stale without a
  // further test.
  bool stale = true;
};

Age age_of(const std::optional<LiveFile>& live, double now) {
  Age a;
  // Written as a negated comparison so that a NaN time is refused along with zero and negative
  // ones; at and age then stay empty.
  if (!live || !(live->t > 0.0)) return a;
  a.at = live->t;
  // A snapshot stamped ahead of now gets age 0 and so counts as fresh, rather than showing a
  // negative age.
  a.age = std::max(now - live->t, 0.0);
  a.stale = *a.age > stale_after_s;
  return a;
}

// The first match wins: a missing or stale snapshot outranks everything it says, then a pause,
// then the agent's long verdict, its short verdict, and only last a sentence chosen from the state
// word.
std::string headline_of(const std::optional<LiveFile>& live, bool stale) {
  if (!live) return "The agent is not running on this machine";
  if (stale) return "The agent has stopped reporting";
  if (live->paused) return "Paused";
  const LiveTray& tray = live->tray;
  if (!tray.verdict_long.empty()) return tray.verdict_long;
  const OpenStateWord& state = live->state;
  const vpn::Strings& words = vpn::strings().strings;
  std::string headline;
  if (!tray.verdict.empty()) {
    headline = tray.verdict;
  } else if (state.word().empty() || state == StateWord::starting) {
    headline = "Starting up";
  } else if (state == StateWord::wan_down) {
    headline = "No internet";
  } else if (state == StateWord::no_route) {
    headline = "No network";
  } else if (state == StateWord::local_down) {
    headline = "Your router is not answering";
  } else if (state == StateWord::captive) {
    headline = captive_words().sentences_short.captive;
  } else if (state == StateWord::tunnel_down) {
    headline = words.state_tunnel_down;
  } else {
    headline = "Measuring";
  }
  // The short verdict and the worded states get the VPN suffix, but the long verdict and the other
  // early returns above are passed on unchanged.
  if (live->vpn && state != StateWord::tunnel_down) headline += words.band_suffix;
  return headline;
}

// Either part of the snapshot saying so is enough; they need not agree.
bool enrolled_of(const std::optional<LiveFile>& live) {
  return live && (live->upload.enrolled || live->tray.enrolled);
}

// Notes are appended in the order tested here, so moving a block changes the order of the list.
// The conditions are mostly independent and several notes can stand together; the stale note does
// not silence the others.
void add_notes(PanelView& v, const LiveFile& live, bool stale, bool enrolled, std::string_view label) {
  auto& notes = v.notes;
  const LiveTray& tray = live.tray;
  const LiveUpload& upload = live.upload;
  if (stale) notes.emplace_back("These figures are the last ones the agent wrote.");
  if (tray.router_blocked) {
    notes.push_back(fmt::format(
        "This computer is refusing the probe to your router, so Wi-Fi and internet can't be told apart and "
        "outages here can't be judged. {} The system said \u201C{}\u201D.",
        "Choose Allow router access in the tray menu to see how to allow it.", *tray.router_blocked));
  }
  if (tray.internet_blocked) {
    notes.push_back(fmt::format(
        "This computer is refusing the probes to the internet, so the internet is not measured and no score is "
        "given. A firewall on this computer usually does this; allow the app there. The system said \u201C{}\u201D.",
        *tray.internet_blocked));
  }
  if (tray.router_unprobed) notes.push_back(route_words().route.unprobed_notice);
  const auto& idle = live.content.last_ping_idle_ms;
  const auto& loaded = live.content.last_ping_loaded_ms;
  if (idle && loaded) {
    // Only the idle and loaded pings are given, the first argument being left empty. If idle 8 ms
    // and loaded 42 ms are judged busy or congested, the note reads "Under load: 8.0 ms → 42 ms".
    const score::Pressure p = score::pressure(std::nullopt, loaded, idle);
    if (p.state == score::PressureState::busy || p.state == score::PressureState::congested) {
      notes.push_back(fmt::format("Under load: {} \u2192 {}", ms_text(*idle), ms_text(*loaded)));
    }
  }
  if (tray.updated) notes.push_back(*tray.updated);
  // A snapshot without a band matches neither word, so it gets no idle note.
  if ((tray.band == "fair" || tray.band == "poor") && !live.loaded) {
    notes.emplace_back("Idle line: no one was using it");
  }
  if (!enrolled) {
    if (upload.removed) notes.push_back(upload.removed->note());
    notes.emplace_back("Local only: nothing leaves this device");
  }
  if (upload.revoked) notes.emplace_back("This device's enrolment was withdrawn.");
  if (upload.too_old) notes.emplace_back("Update required to send results");
  if (upload.unreachable) notes.push_back(*upload.unreachable);
  // Testing for more than zero first also keeps a negative count from reaching the unsigned cast
  // below. One queued entry reads "1 minute waiting to be sent".
  if (upload.queue_len > 0 && enrolled) {
    notes.push_back(fmt::format("{} waiting to be sent",
                                plural(static_cast<std::uint64_t>(upload.queue_len), "minute", "minutes")));
  }
  if (upload.dropped_lines > 0) {
    notes.push_back(fmt::format("{} too large for the sink and not sent; the local history keeps what was measured.",
                                plural(upload.dropped_lines, "record was", "records were")));
  }
  // A loss figure is what marks a point as measured, so a window in which every probe was lost
  // still counts. This reads v.chart, which the caller must have filled already.
  const bool measured = std::ranges::any_of(v.chart, [](const RecentPoint& p) { return p.loss.has_value(); });
  if (!stale && !measured) notes.push_back(fmt::format("Nothing measured in the {}.", label));
}

// Always returns three entries in fixed places, with an empty string for a series that is not
// drawn. A chart holding points from both with and without a VPN names both "past router" and
// "tunnel".
std::vector<std::string> legend_of(const std::vector<RecentPoint>& chart, bool vpn_now) {
  bool plain = false;
  bool tunnel = false;
  bool any = false;
  for (const RecentPoint& p : chart) {
    if (!p.total) continue;
    any = true;
    (p.vpn ? tunnel : plain) = true;
  }
  // With no drawable point to judge by, the legend follows the present connection: with a VPN up
  // it is "local", "", "tunnel".
  if (!any) {
    plain = !vpn_now;
    tunnel = vpn_now;
  }
  return {"local", plain ? "past router" : "", tunnel ? "tunnel" : ""};
}

// The duration of now − since, when now is not before it.
std::optional<std::string> elapsed_since(std::optional<double> since, double now) {
  // A start later than now, as after the clock is set back, gives nothing, so callers fall back to
  // their untimed wording instead of printing "0 s".
  if (!since || now < *since) return std::nullopt;
  return duration_text(now - *since);
}

// At most one note is set, the first that applies. Failing lookups and a partly unreachable
// internet are considered only in the ok state, and lookups win when both are present.
void add_path_note(PanelView& v, const LiveFile& live, double now) {
  const OpenStateWord& state = live.state;
  const LiveTray& tray = live.tray;
  if (state == StateWord::tunnel_down) {
    std::string elapsed;
    if (tray.outage_since) elapsed = duration_text(now - *tray.outage_since);
    std::string note = utf8::fill(vpn::strings().strings.down_notice, "{elapsed}", elapsed);
    // Filling in an empty elapsed time leaves the fragment "Down . ", which is removed here. The
    // match is literal, so a change to the notice's wording must be carried over to this string.
    if (!tray.outage_since) note = utf8::fill(note, "Down . ", "");
    v.path_note = std::move(note);
  } else if (state == StateWord::captive) {
    const CaptiveWords::Block& words = captive_words().captive;
    const auto elapsed = elapsed_since(tray.captive_since, now);
    v.path_note = elapsed ? utf8::fill(words.notice, "{elapsed}", *elapsed) : words.notice_untimed;
    // Pairs with add_figures, which leaves the index empty in the captive state; this gives the
    // words for its absence.
    v.index_absent = words.withheld;
  } else if (state == StateWord::ok && tray.lookups_failing_since) {
    const auto elapsed = elapsed_since(tray.lookups_failing_since, now);
    // The cause's own notice needs a duration, so a known cause without a usable start time still
    // falls to the general untimed words.
    if (elapsed && tray.lookups_cause) {
      v.path_note_tip = tray.lookups_cause->tip();
      v.path_note = tray.lookups_cause->notice(*elapsed);
    } else {
      const LookupWords::Lookups& words = lookup_words().lookups;
      v.path_note = elapsed ? utf8::fill(words.notice, "{elapsed}", *elapsed) : words.notice_untimed;
    }
  } else if (state == StateWord::ok && tray.part_unreachable_since) {
    v.path_note = part_words().part.notice;
  }
}

// Where the computer is connected, tested in this order: a VPN over a phone hotspot is a VPN.
// None on another kind of link.
std::optional<Connection> network_of(const LiveFile& live) {
  // No route is a known answer, Connection::none, and differs from the nullopt below, which means
  // a link of a kind that has no line of its own.
  if (!live.route) return Connection::none;
  if (live.vpn) return Connection::vpn;
  if (live.route->network_kind == "tether") return Connection::tether;
  if (live.route->kind == "wifi") return Connection::wifi;
  if (live.route->kind == "ethernet") return Connection::wired;
  return std::nullopt;
}

// The line of each connection, in the order of its words.
constexpr std::array<std::string_view, 5> network_lines{"No network", "Through a VPN", "On a phone hotspot", "On Wi-Fi",
                                                        "On a wired network"};

void add_identity(PanelView& v, const LiveFile& live, bool enrolled) {
  v.agent_version = live.agent_version;
  v.paused = live.paused;
  v.notices = live.notices;
  v.dashboard_url = dashboard_url(live);
  v.enrolled = enrolled;
  // Set before the enrolment line, which reads v.provider. A tenant name present while not
  // enrolled is not shown.
  if (enrolled) v.provider = trimmed(live.tray.tenant);
  const std::optional<Connection> network = network_of(live);
  // The agent's own words come first; blank ones count as absent and fall back to the fixed line.
  // The kind is stored separately and does not depend on which text was used.
  v.network = trimmed(live.tray.network_words);
  if (!v.network && network) v.network = std::string(network_lines[static_cast<std::size_t>(*network)]);
  v.network_kind = network;
  if (!enrolled) {
    v.enrolment = "Not enrolled";
  } else if (auto badge = trimmed(live.tray.badge)) {
    v.enrolment = std::move(badge);
  } else if (v.provider) {
    v.enrolment = fmt::format("Enrolled with {}", *v.provider);
  } else {
    v.enrolment = "Enrolled";
  }
}

void add_figures(PanelView& v, const LiveFile& live, Range range) {
  // In the captive state the index and band are held back, but the round trip below is still shown
  // if there are samples.
  if (live.state != StateWord::captive) {
    v.index = live.tray.index;
    // The band as written: a band word of a newer agent is passed on, and the page shows it
    // uncoloured.
    if (live.tray.band) v.band = OpenBand(*live.tray.band);
  }
  const Stats& internet = live.internet;
  // Without samples the percentiles describe nothing, so the latency fields stay empty instead of
  // showing figures.
  if (internet.count == 0) return;
  v.round_trip_ms = internet.p50;
  if (live_range(range)) v.now_latency = NowLatency{internet.p50, internet.p95, internet.jitter};
}

}  // namespace

double window_seconds(Range range) {
  static constexpr std::array<double, 4> seconds{300.0, 1800.0, 3600.0, 86400.0};
  return seconds[index_of(range)];
}

PanelView summarize(const SummaryInput& input, double now) {
  const std::optional<LiveFile>& live = input.live;
  const Age age = age_of(live, now);
  const bool enrolled = enrolled_of(live);
  const std::string_view label = range_labels[index_of(input.range)];

  PanelView v;
  v.platform = std::string(build::os);
  v.history_range = input.range;
  v.history_label = std::string(label);
  // Seconds per bucket: five minutes gives 300 / 5 = 60 buckets, and 24 hours gives 86400 / 60 =
  // 1440.
  v.bucket_seconds = live_range(input.range) ? 5 : 60;
  v.brand = input.brand;
  v.tz_offset_s = input.tz_offset_s;
  v.at = age.at;
  v.age_s = age.age;
  v.stale = age.stale;
  v.update_required = live && live->upload.too_old;
  v.chart = input.chart;
  v.chart_from = now - window_seconds(input.range);
  v.chart_to = now;
  v.chart_live = live_range(input.range);
  // Keeps the first three events in the order given; the minimum stops the range at the end of a
  // shorter list.
  v.events.assign(input.events.begin(), input.events.begin() + std::min<std::size_t>(input.events.size(), 3));
  if (!live) {
    v.state = StateWord::unknown;
  } else {
    // An empty state word is shown as starting, in step with the "Starting up" headline; unknown
    // is kept for having no snapshot at all.
    v.state = live->state.word().empty() ? OpenStateWord(StateWord::starting) : live->state;
  }
  v.headline = headline_of(live, age.stale);
  v.check = check_of(live, age.stale, now);
  v.chart_legend = legend_of(v.chart, live && live->vpn);
  if (!live) {
    v.notes.emplace_back("Nothing has been measured on this machine yet.");
    return v;
  }
  add_notes(v, *live, age.stale, enrolled, label);
  if (!age.stale) add_path_note(v, *live, now);
  // The server is named only while the snapshot itself shows a VPN, so a lookup answer that
  // outlives the tunnel is not shown.
  if (live->vpn && input.vpn_server) {
    v.notes.push_back(fmt::format("VPN server {}, as NetworkManager names it.", *input.vpn_server));
  }

  add_identity(v, *live, enrolled);
  if (!age.stale) add_figures(v, *live, input.range);
  // Built even from a stale snapshot: the last known path stays on the page, while the sparkline
  // and its marks below are left empty.
  Path path = path_of(*live, input.vpn_baseline);
  v.route = std::move(path.route);
  v.hops = std::move(path.hops);
  if (!age.stale) {
    Spark spark = spark_of(input.spark, input.recent_events);
    v.spark = std::move(spark.points);
    v.spark_marks = std::move(spark.marks);
  }
  v.pillars = pillars_of(input, *live, now);
  if (!age.stale) {
    // No link reads as a link of another kind: no Wi-Fi facts, no band flag.
    const wire::Link link = live->link.value_or(wire::Link::of_kind(platform::IfaceKind::other));
    v.link = link_of(link);
    v.band_flag = band_flag_of(link, input.band_change, now);
    v.own = own_of(*live, now);
  }
  return v;
}

}  // namespace tolvaran::panel::view
