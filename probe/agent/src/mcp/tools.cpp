/*
 * Declares the MCP tools the agent offers and the JSON Schema of their arguments. A row of
 * `tool_table` joins a name, a title, a description, a function that builds the schema, the
 * handler and a flag that is false only for the tool that acts. The argument structs describe
 * their own JSON through `json_fields`; `schema` wraps one in an object and turns it into a
 * `json::Value`. A new argument touches its struct, the handler that reads it and the prose that
 * names it.
 */
#include "tolvaran/agent/mcp/tools.hpp"

#include "tolvaran/agent/mcp/events.hpp"
#include "tolvaran/agent/mcp/history.hpp"
#include "tolvaran/agent/mcp/report.hpp"
#include "tolvaran/agent/mcp/run_speed_check.hpp"
#include "tolvaran/agent/mcp/speed_checks.hpp"
#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/model/record_value.hpp"


#include <array>
#include <optional>
#include <vector>
#include <string>
#include <utility>

namespace tolvaran::mcp::tools {
namespace {

// ---- the shapes of the input schemas ----

// An argument: its type and what it means, the words it may be, and its default when it has one.
template <class Choice = std::string_view, class Default = bool>
struct Property {
  std::string_view type;
  std::string_view description;
  // Left out of the JSON when empty, so free text such as `span` carries no `enum`.
  std::vector<Choice> choices;
  // Optional, so that a default of false, as on `include_figures`, is written while having no
  // default writes nothing.
  std::optional<Default> default_value;

  static constexpr auto json_fields() {
    using T = Property;
    return json::fields<T>("struct Property", json::field("type", &T::type),
                           json::field("description", &T::description), json::omit_if_default("enum", &T::choices),
                           json::omit_if_none("default", &T::default_value));
  }
};

// The items of a list argument: words from a table.
struct WordItem {
  std::string_view type = "string";
  // Owned strings, unlike the views elsewhere, since the words are collected at run time in
  // `events_schema`.
  std::vector<std::string> choices;

  static constexpr auto json_fields() {
    using T = WordItem;
    return json::fields<T>("struct WordItem", json::field("type", &T::type), json::field("enum", &T::choices));
  }
};

struct ListProperty {
  std::string_view type = "array";
  std::string_view description;
  // The allowed words sit on the items, because they limit each element and not the array as a
  // whole.
  WordItem items;

  static constexpr auto json_fields() {
    using T = ListProperty;
    return json::fields<T>("struct ListProperty", json::field("type", &T::type),
                           json::field("description", &T::description), json::field("items", &T::items));
  }
};

// The arguments of a period.
struct PeriodArguments {
  // No default in the schema, because the tools that share these arguments differ: the events text
  // says 24 hours and the speed checks text 7 days.
  Property<> span{"string",
                  "How long a period: back from now, or on from `from`. A number and a unit, m, h or d, such as "
                  "\"90m\", \"24h\" or \"7d\".",
                  {},
                  std::nullopt};
  Property<> from{"string",
                  "Its start, ISO 8601 such as \"2026-10-05T14:00\": this computer's clock unless it carries an "
                  "offset.",
                  {},
                  std::nullopt};
  Property<> to{"string", "Its end, written the same way; now when left out.", {}, std::nullopt};

  static constexpr auto json_fields() {
    using T = PeriodArguments;
    return json::fields<T>("struct PeriodArguments", json::field("span", &T::span), json::field("from", &T::from),
                           json::field("to", &T::to));
  }
};

struct HistoryArguments {
  PeriodArguments period;
  // By the history description the automatic choice stops at 1 hour, so 3h, 6h and 1d come only by
  // asking.
  Property<> bucket{"string",
                    "How long each row is; chosen from the period when left out.",
                    {"1m", "5m", "10m", "15m", "30m", "1h", "3h", "6h", "1d"},
                    std::nullopt};

  static constexpr auto json_fields() {
    using T = HistoryArguments;
    // Flattening puts `span`, `from` and `to` beside `bucket`. Nested in an object of their own
    // they would be out of reach of `parse_period`, which looks for them at the top level.
    return json::fields<T>("struct HistoryArguments", json::flatten(&T::period), json::field("bucket", &T::bucket));
  }
};

struct EventsArguments {
  PeriodArguments period;
  ListProperty kinds;

  static constexpr auto json_fields() {
    using T = EventsArguments;
    return json::fields<T>("struct EventsArguments", json::flatten(&T::period), json::field("kinds", &T::kinds));
  }
};

struct ReportArguments {
  // Choices and default are integers here, so the JSON holds the numbers 1, 6 and 24 and not
  // strings. The default has to be one of the choices.
  Property<std::int64_t, std::int64_t> hours{"integer", "How many hours back from now: 1, 6 or 24.", {1, 6, 24}, 1};
  Property<> include_figures{"boolean", "Add the figures behind the sentences.", {}, false};

  static constexpr auto json_fields() {
    using T = ReportArguments;
    return json::fields<T>("struct ReportArguments", json::field("hours", &T::hours),
                           json::field("include_figures", &T::include_figures));
  }
};

// A tool that takes no arguments.
struct NoArguments {
  static constexpr auto json_fields() { return json::fields<NoArguments>("struct NoArguments"); }
};

// An object of exactly these arguments.
template <class Arguments>
struct Schema {
  std::string_view type = "object";
  Arguments properties;
  // False tells a client that an unlisted name is not accepted, where JSON Schema would otherwise
  // allow it. Nothing is marked required, so each argument may be left out, which matches
  // `arg_text` giving an empty optional for an absent key.
  bool additional_properties = false;

  static constexpr auto json_fields() {
    using T = Schema;
    return json::fields<T>("struct Schema", json::field("type", &T::type), json::field("properties", &T::properties),
                           json::field("additionalProperties", &T::additional_properties));
  }
};

template <class Arguments>
json::Value schema(Arguments arguments) {
  return json::to_value(Schema<Arguments>{"object", std::move(arguments), false});
}

// The pieces of these texts are joined with no gap, so each one but the last must end in its own
// space. An assistant picks a tool by this prose: "Start here" sends it to this one first, and the
// names in backquotes have to match the answer's fields.
constexpr std::string_view status_description =
    "What Tolvaran on this computer says about the internet connection right now, as its tray and panel "
    "show it: the quality index (0 to 100) and its band, the verdict sentence and the three pillars "
    "behind the index; each leg's latency and loss over the last 30 seconds (this computer to the router "
    "over Wi-Fi or a cable, past the router, the provider's edge when it is measured, the whole trip); "
    "the network it is on (`network`, its id in every answer) and the Wi-Fi link; whether video calls, "
    "gaming, browsing and streaming work over the last hour, with the reason when one cannot be answered "
    "yet (`report` with `include_figures` gives them over 6 or 24 hours); `speed`, the Speed figure now "
    "with the checks it was taken from, the rule that chose it and this network's own normal it is "
    "judged against; the latest speed check on any network; anything going on now (an outage, a VPN, a "
    "phone's hotspot, a sign-in page, failing name lookups, this computer's own traffic filling the "
    "line, an update); recent desktop notices; whether this computer reports to a Tolvaran service or "
    "measures on its own; and how fresh the reading is. Start here.";

// Spells out how a bucket is formed, so a change to the arithmetic or the columns needs a change
// here. By its rule, minutes with medians of 20, 22 and 90 ms give a p50 of 22, while 95th
// percentiles of 40, 50 and 120 give a p95 of 70.
constexpr std::string_view history_description =
    "Each leg's latency, loss and jitter over a past period, in time buckets chosen from its length so "
    "the answer stays small (1 minute up to 1 hour), with this computer's own traffic and the network it "
    "was on. Each of `rows` follows `columns`: `start` is when its bucket begins, `minutes` how many "
    "were measured in it, `router_*` is this computer to its router (the Wi-Fi or the cable), "
    "`past_router_*` the router to the internet (the provider and beyond), `isp_*` and `beyond_isp_*` "
    "that split at the provider's edge when it is measured, `internet_*` the whole trip, `own_down_mbps` "
    "and `own_up_mbps` this computer's own traffic (its speed checks included), `network` the network it "
    "was on, by its id in every answer (`networks` lists each, with when the history first and last "
    "measured it). A bucket's p50 is the median of its minutes' medians, p95 the mean of their 95th "
    "percentiles, loss the mean of their loss, jitter the median of their jitter. A bucket with nothing "
    "measured is left out, never zero, and `coverage` lists when nothing was measured (asleep, switched "
    "off). Give `span` back from now, or `from` and `to`; the agent keeps 7 days.";

// The kinds are listed by hand here but come from `event_kinds` in the schema, so a new kind has
// to be described here as well. The cap of 100, the order of dropping and the default of 24 hours
// appear only in this prose, not in the schema.
constexpr std::string_view events_description =
    "What happened to the connection over a period (the last 24 hours unless asked, at most 7 days), "
    "newest first, each with its local times, how long it lasted, the network it happened on (its id in "
    "every answer; `networks` lists each with how many events it had) and the agent's own sentence. At "
    "most 100 are listed: past that, outages and disruptions are kept first, then failed name lookups "
    "and part of the internet not answering, rate drops and quiet probes are left out first, and `notes` "
    "says what was left out. Kinds: outage (the router unreachable, or nothing past it answering), "
    "disruption (a brief interruption), gateway-quiet and icmp-quiet (probes went quiet while traffic "
    "still flowed, so not an outage), disassociate and associate (the Wi-Fi dropped and came back), roam "
    "(another access point), band-change, channel-change, rate-drop (the Wi-Fi's transmit rate fell), "
    "network-change (a different network), vpn and tether (measured through a VPN or a phone's hotspot), "
    "captive (a sign-in page stood in for the internet), dns-failing (name lookups failed while the "
    "internet answered), part-unreachable (every destination of one network the agent asks stopped "
    "answering while another network answered: part of the internet, not this computer's line), no-route "
    "(off Wi-Fi, this computer had no route to a router, as when a cable is pulled: nothing was measured "
    "and nothing is charged for it), away (the agent was not measuring: asleep or stopped, so on no "
    "known network), agent-update. Filter with `kinds`. This computer's own traffic is not an event: "
    "`history` has it per bucket and `status` says when it fills the line now.";

// `typical` is a lower middle, so with an even count the smaller of the two central checks is
// meant: of 40, 50, 60 and 70 Mbps it is 50, not an average of 55.
constexpr std::string_view speed_checks_description =
    "The speed checks this computer ran over a period (the last 7 days unless asked), newest first and "
    "at most 100: download and upload in Mbps, latency idle and while the check loaded the line, the "
    "network it ran on (its id in every answer), whether it ran through a VPN or because the person "
    "asked for it, and for a check that failed, why. `typical` is the lower middle of the passed checks "
    "on the network with the most of them, outside any VPN, over the whole period; the Speed figure now "
    "is in `status`. The agent checks about once an hour by default, never over this computer's own "
    "traffic, and a check describes only the network it ran on.";

constexpr std::string_view report_description =
    "Tolvaran's own reading of the last 1, 6 or 24 hours: the summary of the report file a provider's "
    "support desk reads. `fault` says where the problem was (none, unknown, home-wifi, home-network, "
    "router, past-router, isp, beyond-isp, spread, phone, tunnel, machine), then a sentence for the "
    "customer, a headline for the support desk, the evidence, what the provider should check, what to "
    "ask the customer and the caveats. `include_figures` adds the numbers behind the sentences. Nothing "
    "is saved or sent.";

// States the cost and the wait up front, because calling this tool fills the line. The 45 second
// wait and the 2 minute reuse are promises to the caller and have to stay in step with the
// handler.
constexpr std::string_view run_speed_check_description =
    "Ask Tolvaran on this computer to run a speed check now, as the panel's \"Run a speed check\" does, "
    "and wait up to 45 seconds for its result: download and upload in Mbps, and latency idle and while "
    "the check loaded the line. A check moves tens of megabytes over several seconds and fills the line "
    "while it runs, so run one when the person asks for a fresh measurement, not to answer what `status` "
    "or `speed_checks` already holds. The agent runs it only when it can (measuring, on a network with "
    "no outage, not a phone's hotspot or a metered connection) and the answer says why not; within 2 "
    "minutes of a check, that check is given instead of a new one. The only tool that acts; every other "
    "one only reads.";

// The size is written out: an extra row fails to compile, but a missing one leaves an empty `Tool`
// at the end. Schemas are given as functions and built when called; `status` and `run_speed_check`
// share the empty one.
const std::array<Tool, 6> tool_table = {{
    {"status", "Connection now", status_description, empty_schema, status, true},
    {"history", "Latency and loss over time", history_description, history_schema, history, true},
    {"events", "What happened", events_description, events_schema, events, true},
    {"speed_checks", "Speed checks", speed_checks_description, speed_checks_schema, speed_checks, true},
    {"report", "Support report summary", report_description, report_schema, report, true},
    {"run_speed_check", "Run a speed check", run_speed_check_description, empty_schema, run_speed_check, false},
}};

}  // namespace

// A view onto a table with static storage, so the caller owns nothing and may keep it for the
// whole run.
std::span<const Tool> table() { return tool_table; }

json::Value empty_schema() { return schema(NoArguments{}); }

// Gives the bare properties, without the object that `speed_checks_schema` puts around the same
// arguments.
json::Value period_properties() { return json::to_value(PeriodArguments{}); }

json::Value history_schema() { return schema(HistoryArguments{}); }

json::Value events_schema() {
  EventsArguments arguments;
  arguments.kinds.description = "Only these kinds; every kind when left out.";
  // Taken from the table, so a kind added to `event_kinds` becomes an allowed word here by itself.
  for (const ListedKind& k : event_kinds) arguments.kinds.items.choices.emplace_back(word(k.kind));
  return schema(std::move(arguments));
}

json::Value speed_checks_schema() { return schema(PeriodArguments{}); }

json::Value report_schema() { return schema(ReportArguments{}); }

}  // namespace tolvaran::mcp::tools
