/*
 * Builds the status answer by joining the agent's live reading, the stored history and a report
 * into one JSON text. LiveReading::of decides once whether the reading is fresh, and that verdict
 * steers the rest: the sentences about the connection, the tray lines, the legs and the link come
 * only from a fresh reading, while the update line, the notices and the running version may also
 * come from a stale one. A live file or history that can't be opened becomes words in the answer.
 * A failed report or an answer over the cap ends the call with an error.
 */
#include "tolvaran/agent/mcp/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tolvaran/agent/mcp/report.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/report/words.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::mcp::tools {
namespace {

// How many of each list the answer carries.
constexpr std::size_t tray_lines_kept = 12;
// Counts entries read, not sentences written: a blank entry uses up one of the four.
constexpr std::size_t blocked_read = 4;
// Counts titles shown; empty titles are passed over without using a place.
constexpr std::size_t notices_kept = 5;

constexpr std::string_view no_live_reading =
    "No live reading: the agent is not running on this computer, or keeps its files somewhere else. What is here is "
    "from the history it kept while it ran.";
constexpr std::string_view timeless_reading = "The live reading carries no time, so it is not used.";

using live::LiveFile;

// A text that is not blank, untrimmed; nothing otherwise.
std::optional<std::string> nonblank(const std::optional<std::string>& text) {
  // Trimming serves only the test. The text goes back with its outer spaces, and callers put it
  // through one_line where it is shown.
  if (!text || utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

// Whole seconds of an age in seconds, rounded half away from zero.
std::int64_t rounded_seconds(double seconds) { return whole_seconds(std::round(seconds)); }

// The sentences of a fresh reading, in their order.
void situation(const live::Snapshot& live, const ToolContext& context, std::vector<std::string>& now) {
  // Describes the present, so it is to be called only with a fresh reading. Here `now` is the list
  // of sentences being added to, not a time.
  const LiveFile& file = live.file;
  const live::LiveTray& tray = file.tray;
  // Gives an empty text when the time is missing or not above zero, so the sentence then simply
  // ends without a "since" part.
  const auto since = [&](std::optional<double> t) { return since_text(context, t); };
  if (file.paused) now.emplace_back("Measuring is paused.");

  const OpenStateWord& state = file.state;
  // The state holds one word, so at most one of the four sentences up to "no network" is added.
  // The conditions after them are tested on their own and can add to it.
  if (state == StateWord::local_down) {
    now.push_back(fmt::format("The router is not answering{}.", since(tray.outage_since)));
  }
  if (state == StateWord::tunnel_down) {
    now.push_back(fmt::format("The VPN tunnel is silent while the router answers{}.", since(tray.outage_since)));
  }
  if (state == StateWord::wan_down) {
    now.push_back(fmt::format("The router answers and nothing past it does{}.", since(tray.outage_since)));
  }
  if (state == StateWord::no_route) now.emplace_back("This computer has no network.");

  // Either sign is enough. When only the state says so, captive_since is absent and the sentence
  // names no time.
  if (state == StateWord::captive || tray.captive_since) {
    now.push_back(fmt::format("A sign-in page is standing in for the internet{}.", since(tray.captive_since)));
  }
  if (tray.lookups_failing_since) {
    now.push_back(fmt::format("Name lookups are failing while the router and the internet answer{}.",
                              since(tray.lookups_failing_since)));
    // A copy, so that the interface name can be put on one line before the sentence and tips are
    // asked for, while the reading itself stays unchanged.
    if (std::optional<probe::dns_check::Finding> finding = tray.lookups_cause) {
      if (finding->interface) finding->interface = one_line(*finding->interface);
      now.push_back(fmt::format("{} ({}).", finding->sentence(), finding->resolver.text()));
      for (std::string& tip : finding->tip()) now.push_back(std::move(tip));
    }
  }
  if (tray.part_unreachable_since) {
    now.push_back(fmt::format("Part of the internet isn't answering{}: some destinations cannot be reached from this "
                              "network while others answer, so the fault is past the router.",
                              since(tray.part_unreachable_since)));
  }
  if (file.vpn) {
    // Needs an interface name to print. A VPN without one adds no sentence here, yet legs() still
    // words its rows for a VPN.
    if (auto iface = nonblank(file.vpn->sighting.iface)) {
      now.push_back(fmt::format("Measuring through a VPN ({}): past the router is the tunnel, not the provider.",
                                one_line(*iface)));
    }
  }
  if (file.route && file.route->network_kind == wire::NetworkKind::tether) {
    now.emplace_back("Measuring through a phone's hotspot: past the phone is its mobile network, not a home line.");
  }
  if (auto refused = nonblank(tray.router_blocked)) {
    now.push_back(fmt::format("This computer refuses the probe to its router: {}.", one_line(*refused)));
  }
  if (auto refused = nonblank(tray.internet_blocked)) {
    now.push_back(fmt::format("This computer refuses the probes to the internet, so the internet is not measured: {}.",
                              one_line(*refused)));
  }
  // The min keeps first() within the span when fewer than four entries exist; asking for more than
  // the span holds is undefined.
  const std::size_t read = std::min(file.blocked.size(), blocked_read);
  for (const live::LiveBlocked& entry : std::span(file.blocked).first(read)) {
    auto key = nonblank(entry.key);
    auto reason = nonblank(entry.reason);
    if (key && reason) {
      now.push_back(fmt::format("This computer refuses the {} probe: {}.", one_line(*key), one_line(*reason)));
    }
  }
  if (const std::optional<live::LiveOwnTraffic>& own = file.own_traffic;
      own && own->level != score::OwnLevel::quiet) {
    // Takes a pointer to the member so that one lambda can both ask whether the reading carried
    // that figure and fetch it. A figure that was not carried shows as "?" and not as the number
    // the struct happens to hold.
    const auto rate = [&](double live::LiveOwnTraffic::*member) {
      return live.has(&LiveFile::own_traffic, member) ? decimal_text(round_half_even(1, (*own).*member))
                                                     : std::string("?");
    };
    const bool window = live.has(&LiveFile::own_traffic, &live::LiveOwnTraffic::window_s);
    // The share is a fraction turned into a whole percentage: 0.634 becomes 63.4 and is shown as
    // 63%. Without a share that part is dropped, and without a window the sentence says 12 s.
    now.push_back(fmt::format(
        "This computer's own traffic is {} the line: {} Mbps down and {} Mbps up over the last {} s{}.",
        own->level == score::OwnLevel::most ? "most of" : "a good share of", rate(&live::LiveOwnTraffic::down_mbps),
        rate(&live::LiveOwnTraffic::up_mbps),
        window ? decimal_text(round_half_even(1, own->window_s)) : std::string("12"),
        own->down_share ? fmt::format(", {}% of the line's download", decimal_text(std::round(*own->down_share * 100.0)))
                        : std::string()));
  }
  if (auto unreachable = nonblank(tray.sink_unreachable)) now.push_back(one_line(*unreachable));
}

// "An update is available: …" when the reading's notice names a version newer than the agent's.
std::optional<std::string> update_line(const live::Snapshot& live) {
  const std::optional<update::UpdateNotice>& notice = live.file.update;
  auto running = nonblank(live.file.version.agent_version);
  // Only a result of 1 yields a line, so an equal or older version in the notice adds nothing, and
  // neither does a reading that does not say which version runs.
  if (!notice || !running || update::compare_versions(notice->latest, *running) != 1) return std::nullopt;
  return fmt::format("An update is available: {} (the agent runs {}).", one_line(notice->latest), one_line(*running));
}

// Gives four rows when the way past the router can be split at the provider's edge and three when
// it can't. The router row comes first and the whole trip last in both cases.
std::vector<LegAnswer> legs(const live::Snapshot& live) {
  const LiveFile& file = live.file;
  const bool tether = file.route && file.route->network_kind == wire::NetworkKind::tether;
  const bool vpn = file.vpn.has_value();
  const bool wifi = live.has(&LiveFile::link) && file.link.kind == platform::IfaceKind::wifi;

  std::vector<LegAnswer> rows;
  rows.push_back(leg_answer("router",
                            tether ? "this computer to the phone sharing its connection"
                            : wifi ? "this computer to the router, over Wi-Fi"
                                   : "this computer to the router, over a cable",
                            file.local));
  // Through a VPN or a phone's hotspot the split at the provider's edge is ignored even if the
  // reading has one, and a single past_router row stands in for the two.
  const std::optional<live::LiveEdgeLegs> edge = vpn || tether ? std::nullopt : file.edge_legs;
  if (edge) {
    rows.push_back(leg_answer("isp", "the router to the provider's edge", edge->isp));
    rows.push_back(leg_answer("beyond_isp", "the provider's edge to the internet", edge->beyond));
  } else {
    // With both a VPN and a hotspot, the VPN wording wins in this row, while the router row above
    // goes by the hotspot.
    rows.push_back(leg_answer("past_router",
                              vpn      ? "the router to the internet, through the VPN"
                              : tether ? "past the phone: its mobile network and the internet"
                                       : "the router to the internet: the provider and beyond",
                              file.wan));
  }
  rows.push_back(leg_answer("internet",
                            vpn ? "this computer to the internet, the whole trip, through the VPN"
                                : "this computer to the internet, the whole trip",
                            file.internet));
  return rows;
}

std::string reading_sentence(const std::optional<live::Snapshot>& live, const std::optional<std::string>& read_error,
                             const LiveReading& reading, double now) {
  // The order matters: the time can be read only once a snapshot exists, and an age can be given
  // only once the reading is known to carry a time. A read error is preferred to the general
  // sentence because it says what went wrong.
  if (!live) return read_error ? *read_error : std::string(no_live_reading);
  if (!live->has(&LiveFile::t)) return std::string(timeless_reading);
  const double t = live->file.t;
  // A reading stamped later than this clock gives a negative difference, which is held at zero, so
  // the age never shows as negative.
  const std::string age = reportfile::fmt_duration(rounded_seconds(std::max(now - t, 0.0)));
  if (reading.fresh) return fmt::format("Live: the agent wrote this reading {} ago.", age);
  return fmt::format(
      "Stale: the agent last wrote a reading {} ago and has probably stopped, so nothing here is the connection now.",
      age);
}

}  // namespace

// Keeps the pointer without owning it, so the snapshot must stay in place for as long as the
// result is used. A null snapshot or one without a time is never fresh, so a true `fresh` also
// means the pointer may be followed. A time ahead of `now` counts as age zero and therefore as
// fresh; an age of exactly live_fresh_s still passes.
LiveReading LiveReading::of(const live::Snapshot* snapshot, double now) {
  LiveReading r{snapshot, false};
  if (snapshot == nullptr || !snapshot->has(&LiveFile::t)) return r;
  const double t = snapshot->file.t;
  r.fresh = std::max(now - t, 0.0) <= reportfile::live_fresh_s;
  return r;
}

std::string since_text(const ToolContext& context, std::optional<double> t) {
  // Written as "not above zero" so that NaN is turned away together with zero and negative times;
  // a plain `*t <= 0.0` would let NaN through.
  if (!t || !(*t > 0.0)) return {};
  return fmt::format(", since {} ({})", time_text(context, whole_seconds(*t)),
                     reportfile::fmt_duration(rounded_seconds(std::max(context.now - *t, 0.0))));
}

namespace {

// Passed over: rows of nothing but white space and the block characters of a sparkline.
bool worth_showing(std::string_view text) {
  // The loop has no step of its own: utf8::next moves `at` past the character it reads. An empty
  // text is not worth showing, and one character outside the two passed-over kinds is enough to
  // show the whole row.
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = utf8::next(text, at);
    if (!utf8::is_space(c) && (c < 0x2581 || c > 0x2588)) return true;
  }
  return false;
}

}  // namespace

// Both arguments belong to the caller and carry the progress from call to call. `rest` moves past
// every line looked at, while `left` drops only for a line that is returned. Nothing comes back
// once the allowance is used up or the lines run out, which ends the caller's loop.
std::optional<std::string> next_tray_line(std::span<const std::string>& rest, std::size_t& left) {
  if (left == 0) return std::nullopt;
  while (!rest.empty()) {
    // The reference stays good after the span is advanced, because the span only views strings
    // held elsewhere.
    const std::string& item = rest.front();
    rest = rest.subspan(1);
    if (worth_showing(item)) {
      --left;
      return one_line(item);
    }
  }
  return std::nullopt;
}

LegAnswer leg_answer(std::string_view leg, std::string_view what, const Stats& stats) {
  LegAnswer a;
  a.leg = leg;
  a.what = what;
  a.probes = stats.count;
  // With no probes the figures stay unset, so the answer doesn't offer a latency or loss that
  // nothing measured. The leg, its description and the count of 0 are still given.
  if (stats.count == 0) return a;
  // Scales before rounding, so the decimals apply to the shown unit: a loss of 0.01234 times 100
  // is 1.234 and rounds to 1.23. The product is what gets tested, which also drops a value that
  // overflows when scaled.
  const auto rounded = [](unsigned decimals, std::optional<double> x, double scale = 1.0) -> std::optional<double> {
    if (!x || !std::isfinite(*x * scale)) return std::nullopt;
    return round_half_even(decimals, *x * scale);
  };
  a.p50_ms = rounded(1, stats.p50);
  a.p95_ms = rounded(1, stats.p95);
  a.loss_pct = rounded(2, stats.loss, 100.0);
  a.jitter_ms = rounded(1, stats.jitter);
  return a;
}

wifi::Signal signal_of(std::int32_t rssi_dbm) {
  const reportfile::Rules& rules = reportfile::words().rules;
  // The weaker limit has to be tested first. Both comparisons are strict, so a reading equal to
  // weak_dbm is no longer weak and one equal to fair_dbm is not called fair.
  if (rssi_dbm < rules.weak_dbm) return wifi::Signal::weak;
  if (rssi_dbm < rules.fair_dbm) return wifi::Signal::fair;
  return wifi::Signal::good;
}

std::optional<std::string_view> band_word(std::uint32_t mhz) {
  // Both ends of each range belong to it, and the ranges leave gaps. 5180 gives "5 GHz", 5955
  // gives "6 GHz", and 5910 lies between the two and gives nothing.
  if (mhz >= 2400 && mhz <= 2500) return "2.4 GHz";
  if (mhz >= 4900 && mhz <= 5899) return "5 GHz";
  if (mhz >= 5925 && mhz <= 7125) return "6 GHz";
  return std::nullopt;
}

LinkAnswer link_answer(const wire::Link& link) {
  LinkAnswer a;
  a.kind = link.kind;
  a.signal_dbm = link.rssi_dbm;
  // The signal word is judged only from a measured strength; without one both fields stay empty.
  // The band likewise stays empty for a frequency outside the known ranges.
  if (link.rssi_dbm) a.signal = signal_of(*link.rssi_dbm);
  if (link.band_mhz) a.band = band_word(*link.band_mhz);
  a.channel_width_mhz = link.width_mhz;
  a.send_rate_mbps = link.tx_rate_mbps;
  a.receive_rate_mbps = link.rx_rate_mbps;
  if (link.phy) a.standard = one_line(*link.phy);
  return a;
}

// link_answer copies the kind as it came, so its word is put on one line only here, at the moment
// of writing.
void LinkAnswer::write_kind(json::Writer& w, const wire::LinkKind& kind) { w.string(one_line(kind.word())); }

ToolResult status(const ToolContext& context, const json::Value&) {
  std::optional<live::Snapshot> live;
  std::optional<std::string> read_error;
  // An error leaves `live` empty and the call goes on; reading_sentence later puts the kept text
  // in the answer.
  if (auto read = reportfile::read_live_snapshot(context.state_dir); !read) {
    read_error = read.error().text();
  } else {
    live = std::move(*read);
  }
  // Points into `live`, so `live` must not be reassigned or moved from below this line.
  const LiveReading reading = LiveReading::of(live ? &*live : nullptr, context.now);

  std::vector<std::string> notes;
  std::optional<store::Store> opened;
  if (auto history = open_history(context.state_dir); !history) {
    notes.push_back(std::move(history.error()));
  } else {
    opened = std::move(*history);
  }
  store::Store* store = opened ? &*opened : nullptr;

  const std::int64_t now = whole_now(context.now);
  auto built = report_of(store, context, 1);
  if (!built) return std::unexpected(std::move(built.error()));
  const reportfile::Report& doc = *built;

  std::vector<std::string> situation_now;
  // A fresh reading implies that `live` holds a snapshot, which is why it is dereferenced without
  // another test.
  if (reading.fresh) situation(*live, context, situation_now);
  // Needs only a snapshot, not a fresh one, so the update line can stand alone in this list when
  // the reading is stale.
  if (live) {
    if (auto line = update_line(*live)) situation_now.push_back(std::move(*line));
  }

  KnownNetworks known;
  // A failure here costs only a note, and the empty table is used from then on. speed_checks ends
  // its call on the same failure.
  if (auto read = known_networks(store); !read) {
    notes.push_back(std::move(read.error()));
  } else {
    known = std::move(*read);
  }
  std::optional<std::string> fingerprint;
  if (reading.fresh && live->file.route) fingerprint = nonblank(live->file.route->fingerprint);
  // The history is asked only when a fresh reading gives no usable fingerprint, so the network the
  // computer is on now wins over the last one recorded.
  if (!fingerprint) fingerprint = newest_network(store);

  std::vector<std::string> tray;
  std::vector<LegAnswer> leg_rows;
  std::optional<LinkAnswer> link;
  if (reading.fresh) {
    std::span<const std::string> rest(live->file.tray.lines);
    // The limit counts shown lines: of 20 tray lines with 10 that are only a sparkline, the other
    // 10 all appear, under the limit of 12.
    std::size_t left = tray_lines_kept;
    while (auto line = next_tray_line(rest, left)) tray.push_back(std::move(*line));
    leg_rows = legs(*live);
    if (live->has(&LiveFile::link)) link = link_answer(live->file.link);
  }

  std::optional<NetworkAnswer> network;
  if (fingerprint) {
    // Stands when no fresh route is at hand, and also when the route names no network kind.
    wire::NetworkKind kind = wire::NetworkKind::private_;
    std::optional<std::string> route_kind;
    if (reading.fresh && live->file.route) {
      kind = live->file.route->network_kind.value_or(wire::NetworkKind::private_);
      // Asks whether the reading really carried the kind, so that a default in the struct isn't
      // reported as something measured.
      if (live->has(&LiveFile::route, &live::LiveRoute::kind)) {
        route_kind = std::string(platform::iface_kind_words.word(live->file.route->kind));
      }
    }
    // The same fingerprint is passed as the network to describe and as the current one, so the two
    // always match here.
    network = network_answer(known, *fingerprint, kind, fingerprint, context);
    if (route_kind) network->link = one_line(*route_kind);
  }

  std::vector<std::string> notices;
  if (live) {
    for (const std::string& title : live->file.notifications) {
      if (notices.size() == notices_kept) break;
      if (!title.empty()) notices.push_back(one_line(title));  // an item that was no text
    }
  }
  std::optional<std::string> running_agent;
  if (live) {
    if (auto version = nonblank(live->file.version.agent_version)) running_agent = one_line(*version);
  }

  StatusAnswer a;
  a.as_of = time_text(context, now);
  a.reading = reading_sentence(live, read_error, reading, context.now);
  a.headline = one_line(doc.now.headline);
  a.index = doc.now.index;
  a.band = doc.now.band;
  a.pillars = doc.now.pillars;
  a.tray = std::move(tray);
  a.now = std::move(situation_now);
  a.legs_last_30s = std::move(leg_rows);
  a.network = std::move(network);
  a.link = std::move(link);
  a.apps_last_hour = apps_answer(doc, context);
  // Gets the same fingerprint and freshness verdict as the network section, so both sections speak
  // of one network.
  a.speed = speed_answer(store, fingerprint, reading, context);
  a.last_speed_check = last_check_answer(store, reading, context);
  a.recent_notices = std::move(notices);
  a.service = service_sentence(store, reading, context);
  // Two versions that may differ: the one the last reading names, even if stale, and the one this
  // program was built as.
  a.versions = VersionsAnswer{std::move(running_agent), build::agent_version};
  a.notes = std::move(notes);
  std::string answer = json::to_string(a);
  // Measures the finished text as a whole. No list is shortened to make it fit, so an answer over
  // the cap is returned as an error.
  if (char_count(answer) > context.answer_cap) return std::unexpected(too_long_error(context.answer_cap));
  return answer;
}

}  // namespace tolvaran::mcp::tools
