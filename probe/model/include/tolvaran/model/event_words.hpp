// The journal's words: what an event records and how serious it is, as the history's `events`
// rows, the upload lines, the report file, the panel and the assistant carry them.
#pragma once

#include <cstdint>

#include "tolvaran/model/json.hpp"

namespace tolvaran::event_words {

// What a journal event records. The daemon and the agent's services write only these; a stored
// row may hold another word (a newer agent's), which every reader keeps as it is.
enum class EventKind : std::uint8_t {
  outage,
  disruption,
  gateway_quiet,
  icmp_quiet,
  no_route,
  dns_failing,
  captive,
  part_unreachable,
  vpn,
  tether,
  disassociate,
  associate,
  roam,
  band_change,
  channel_change,
  rate_drop,
  network_change,
  agent_update,
  away,
};
inline constexpr json::Words<EventKind, 19> event_kind_words{
    {"outage", "disruption", "gateway-quiet", "icmp-quiet", "no-route", "dns-failing", "captive", "part-unreachable",
     "vpn", "tether", "disassociate", "associate", "roam", "band-change", "channel-change", "rate-drop",
     "network-change", "agent-update", "away"},
    "a string"};
constexpr const auto& json_words(EventKind) { return event_kind_words; }

// An event kind as a stored row or a record holds it: a word of the table, or another kept.
using OpenEventKind = json::OpenWord<EventKind>;

// How serious a journal event is.
enum class Severity : std::uint8_t { critical, warn, info, ok };
inline constexpr json::Words<Severity, 4> severity_words{{"critical", "warn", "info", "ok"}, "a string"};
constexpr const auto& json_words(Severity) { return severity_words; }

// A severity as a stored row holds it; a NULL column reads as the empty word.
using OpenSeverity = json::OpenWord<Severity>;

// The leg of the path an event concerns. The daemon and the agent's services write `local` (this
// computer to the router), `wan` (past the router) and `tunnel` (the VPN tunnel). The readers
// also name the words a journal kept by another agent may hold: `isp` and `edge` (the provider's
// network up to its edge), `beyond` (past that edge) and `internet` (past the router).
enum class EventLeg : std::uint8_t { local, wan, tunnel, isp, beyond, edge, internet };
inline constexpr json::Words<EventLeg, 7> event_leg_words{
    {"local", "wan", "tunnel", "isp", "beyond", "edge", "internet"}, "a string"};
constexpr const auto& json_words(EventLeg) { return event_leg_words; }

// An event's leg as a stored row holds it: a word of the table, another word kept as it is, or
// the empty word of an event that concerns no leg (a NULL column reads as empty too).
using OpenEventLeg = json::OpenWord<EventLeg>;

// The words, for log lines and statements.
constexpr std::string_view word(EventKind k) { return event_kind_words.word(k); }
constexpr std::string_view word(Severity s) { return severity_words.word(s); }
constexpr std::string_view word(EventLeg l) { return event_leg_words.word(l); }

}  // namespace tolvaran::event_words

// Words every layer names unqualified.
namespace tolvaran {
using event_words::EventKind;
using event_words::event_kind_words;
using event_words::OpenEventKind;
using event_words::Severity;
using event_words::severity_words;
using event_words::OpenSeverity;
using event_words::EventLeg;
using event_words::event_leg_words;
using event_words::OpenEventLeg;
using event_words::json_words;
using event_words::word;
}  // namespace tolvaran
