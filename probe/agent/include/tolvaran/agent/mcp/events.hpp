// The `events` tool: the journal events of a period, newest first, with their local times, how
// long they lasted, the leg and network they concern and the agent's own sentence. At most 100
// are listed, chosen by a fixed priority; the counts by kind and by network cover every event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/model/event_words.hpp"

namespace tolvaran::mcp::tools {

// The kinds of event the tool knows, in the order its messages and schema name them, each with
// its listing class: a lower class is kept first when events must be left out.
struct ListedKind {
  EventKind kind;
  int priority = 2;
};
inline constexpr ListedKind event_kinds[] = {
    {EventKind::outage, 0},         {EventKind::disruption, 0},
    {EventKind::gateway_quiet, 3},  {EventKind::icmp_quiet, 3},
    {EventKind::disassociate, 2},   {EventKind::associate, 2},
    {EventKind::roam, 2},           {EventKind::band_change, 2},
    {EventKind::channel_change, 2}, {EventKind::rate_drop, 3},
    {EventKind::network_change, 2}, {EventKind::vpn, 2},
    {EventKind::tether, 2},         {EventKind::captive, 2},
    {EventKind::dns_failing, 1},    {EventKind::part_unreachable, 1},
    {EventKind::no_route, 1},       {EventKind::away, 2},
    {EventKind::agent_update, 2},
};

// The class of a stored kind; 2 for a kind the table does not hold.
int event_priority(const OpenEventKind& kind);

// One listed event; absent members are left out.
struct EventAnswer {
  std::string start;
  std::optional<std::string> end;
  std::optional<std::string> lasted;
  OpenEventKind kind;  // the stored words, on one line
  std::optional<std::string_view> leg;
  std::optional<std::string> network;
  OpenSeverity severity;
  std::optional<std::string> detail;
  std::optional<std::string_view> open;

  static constexpr auto json_fields() {
    using T = EventAnswer;
    return json::fields<T>("struct EventAnswer", json::field("start", &T::start), json::omit_if_none("end", &T::end),
                           json::omit_if_none("lasted", &T::lasted), json::field("kind", &T::kind),
                           json::omit_if_none("leg", &T::leg), json::omit_if_none("network", &T::network),
                           json::field("severity", &T::severity), json::omit_if_none("detail", &T::detail),
                           json::omit_if_none("open", &T::open));
  }
  friend bool operator==(const EventAnswer&, const EventAnswer&) = default;
};

struct EventsAnswer {
  std::string from;
  std::string to;
  std::vector<std::string> notes;
  std::uint64_t found = 0;
  std::map<std::string, std::uint64_t> by_kind;  // ascending byte order of the kind
  std::vector<NetworkAnswer> networks;
  std::vector<EventAnswer> events;  // newest first
  std::optional<std::string> left_out;  // set as the answer is written

  // Empty lists and an absent left-out sentence are left out.
  static constexpr auto json_fields() {
    using T = EventsAnswer;
    return json::fields<T>("struct EventsAnswer", json::field("from", &T::from), json::field("to", &T::to),
                           json::omit_if_default("notes", &T::notes), json::field("found", &T::found),
                           json::omit_if_default("by_kind", &T::by_kind), json::omit_if_default("networks", &T::networks),
                           json::field("events", &T::events), json::omit_if_none("left_out", &T::left_out));
  }
};

ToolResult events(const ToolContext& context, const json::Value& arguments);

// The answer with only the first `kept` listed events and `left_out` as its left-out sentence;
// nothing when it cannot be written.
std::optional<std::string> write_events_answer(const EventsAnswer& answer, std::size_t kept,
                                               const std::optional<std::string>& left_out);

}  // namespace tolvaran::mcp::tools
