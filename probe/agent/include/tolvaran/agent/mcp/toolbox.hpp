// What the tools share: a text argument, the period of `span`, `from` and `to`, local time texts,
// the read-only history, the networks numbered as the history numbers them, texts made safe for
// an answer, and an answer kept under the cap by leaving out its oldest items.
//
// Every operation runs inside one tools/call and takes "now", the offset and the cap from its
// ToolContext; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::mcp {

// The window a tool reports on: [from, to) in Unix seconds, and the sentences that say how the
// asked window was changed to fit what is kept, in the order they were added.
struct Period {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::vector<std::string> notes;
  friend bool operator==(const Period&, const Period&) = default;
};

// The history keeps seven days.
inline constexpr std::int64_t kept_seconds = 604800;
// The default lengths of the tools' periods.
inline constexpr std::int64_t day_seconds = 86400;
inline constexpr std::int64_t week_seconds = 604800;

// The text of argument `key`: nothing when absent or null, the error "`key` must be a string."
// for any other kind of value.
std::expected<std::optional<std::string>, std::string> arg_text(const json::Value& arguments, std::string_view key);

// The period of the call's `span`, `from` and `to`, with `default_len` seconds when no span is
// given; moved inside the seven kept days up to now, with a note for each move.
std::expected<Period, std::string> parse_period(const json::Value& arguments, const ToolContext& context,
                                                std::int64_t default_len);

// The call's time in whole seconds, rounded down and held to the signed 64-bit range; not a
// number counts as 0.
std::int64_t whole_now(double now);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" at the call's offset.
std::string time_text(const ToolContext& context, std::int64_t unix_seconds);

// A text from a file or the store made safe for an answer: control characters as spaces, trimmed,
// at most 300 characters then "…".
std::string one_line(std::string_view text);

// The sentence for items left out to keep an answer under the cap; nothing when none were.
std::optional<std::string> left_out_note(std::size_t kept, std::size_t total, std::string_view noun,
                                         std::size_t cap);

// A figure for an answer: rounded to 1 decimal, ties to even; nothing when absent or not finite.
std::optional<double> one_decimal(std::optional<double> x);

// The shortest decimal text that reads back as the same number, never with an exponent and
// without a ".0" for a whole one: 12.3, 40.
std::string decimal_text(double x);

// The number of Unicode characters of UTF-8 text.
std::size_t char_count(std::string_view text);

// The answer that keeps the newest items that fit under the cap. `render(k, note)` writes the
// answer with only the newest k of `total` items and `note` as its left-out sentence; nothing
// when it cannot be written. The answer with every item when it fits; otherwise the largest k
// found by halving; the cap error when not even none fit.
using Render = std::function<std::optional<std::string>(std::size_t kept, const std::optional<std::string>& note)>;
ToolResult fit_answer(std::size_t total, std::string_view noun, std::size_t cap, const Render& render);

// The two errors every tool may give about its answer.
std::string too_long_error(std::size_t cap);
inline constexpr std::string_view unwritable_error = "The answer could not be written.";

// One network kept in the history, as every tool numbers it.
struct KnownNetwork {
  std::string id;  // "n7"
  std::optional<std::string> public_ip;
  std::optional<std::string> country;  // only with public_ip
  std::int64_t first = 0;
  std::int64_t last = 0;
  friend bool operator==(const KnownNetwork&, const KnownNetwork&) = default;
};
// By fingerprint, in byte order.
using KnownNetworks = std::map<std::string, KnownNetwork, std::less<>>;

// A network as the tools show it; members written in this order, absent ones left out.
struct NetworkAnswer {
  std::string id;
  wire::NetworkKind kind = wire::NetworkKind::private_;  // written as its phrase ("a router", …)
  std::optional<std::string> link;
  std::optional<std::uint32_t> minutes;
  std::optional<std::uint64_t> checks;
  std::optional<std::uint64_t> events;
  std::optional<std::string> first_seen;
  std::optional<std::string> last_seen;
  std::optional<std::string> public_address;
  std::optional<std::string> country;
  bool current = false;  // written only when true

  // The kind as its phrase (`kind_phrase`).
  static void write_kind(json::Writer& w, const wire::NetworkKind& kind);
  static constexpr auto json_fields() {
    using T = NetworkAnswer;
    return json::fields<T>("struct NetworkAnswer", json::field("id", &T::id),
                           json::field("kind", &T::kind).write_with(&write_kind), json::omit_if_none("link", &T::link),
                           json::omit_if_none("minutes", &T::minutes), json::omit_if_none("checks", &T::checks),
                           json::omit_if_none("events", &T::events), json::omit_if_none("first_seen", &T::first_seen),
                           json::omit_if_none("last_seen", &T::last_seen),
                           json::omit_if_none("public_address", &T::public_address),
                           json::omit_if_none("country", &T::country), json::omit_if_default("current", &T::current));
  }
  friend bool operator==(const NetworkAnswer&, const NetworkAnswer&) = default;
};

// "a router", "a phone's hotspot", "a router with a public address".
std::string_view kind_phrase(wire::NetworkKind kind);

// The first two parts of a public address then "…" ("203.0.…", "2001:db8:…"); "…" for a text
// that is no address.
std::string short_address(std::string_view text);

NetworkAnswer network_answer(const KnownNetworks& known, std::string_view fingerprint, wire::NetworkKind kind,
                             const std::optional<std::string>& current, const ToolContext& context);
NetworkAnswer network_answer_of_entry(const reportfile::NetworkEntry& entry, const KnownNetworks& known,
                                      const std::optional<std::string>& current, const ToolContext& context);

namespace tools {

// The history read-only for one call: nothing when there is none yet, or the tools' sentence.
std::expected<std::optional<store::Store>, std::string> open_history(const StateDir& state_dir);

// The fingerprint of the newest minute's network; nothing without a store, a minute, its
// network, or when the read fails.
std::optional<std::string> newest_network(store::Store* history);

// The kept networks by fingerprint; empty without a store.
std::expected<KnownNetworks, std::string> known_networks(store::Store* history);

// A failed read of the history: logs the store's words as a warning and gives the tools'
// sentence.
std::string history_read_failed(const store::StoreError& error);

}  // namespace tools

}  // namespace tolvaran::mcp
