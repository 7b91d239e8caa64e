// Two of the three upload lines: the test record of one speed ("content") check and the event
// record of one journal entry. Both are written as compact JSON objects with their keys in a
// fixed order; the test record is also stored in history.db and read back from there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/model/event_words.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::wire {

// The name of the one speed-test engine the agent has: "cloudflare".
std::string_view default_engine();

// What a check measured. The agent runs one kind; a stored or queued record of another kind is
// read and kept with its word.
enum class TestKind : std::uint8_t { content };
inline constexpr json::Words<TestKind, 1> test_kind_words{{"content"}, "a string"};
constexpr const auto& json_words(TestKind) { return test_kind_words; }
using OpenTestKind = json::OpenWord<TestKind>;

// One speed or content check the agent ran, passed or failed.
struct TestRecord {
  std::string type = "test";
  OpenTestKind kind;
  std::int64_t ts = 0;
  std::string engine;
  // Written as null when absent.
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  std::optional<double> ping_idle;
  std::optional<double> ping_loaded;
  std::optional<double> jitter;
  std::optional<std::uint64_t> bytes;
  bool ok = false;
  Network network;
  // Left out when absent.
  std::optional<double> dns_ms;
  std::optional<double> connect_ms;
  std::optional<double> tls_ms;
  std::optional<double> wait_ms;
  std::optional<double> ttfb_ms;
  std::optional<std::string> vpn;
  std::optional<std::uint32_t> quiet_s;
  std::optional<std::uint32_t> awake_s;
  bool asked = false;  // left out when false
  std::optional<std::string> failure;
  std::optional<std::uint32_t> band_mhz;

  static constexpr auto json_fields() {
    using T = TestRecord;
    return json::fields<T>(
        "struct TestRecord", json::field("type", &T::type), json::field("kind", &T::kind), json::field("ts", &T::ts),
        json::field("engine", &T::engine), json::null_if_none("down_mbps", &T::down_mbps),
        json::null_if_none("up_mbps", &T::up_mbps), json::null_if_none("ping_idle", &T::ping_idle),
        json::null_if_none("ping_loaded", &T::ping_loaded), json::null_if_none("jitter", &T::jitter),
        json::null_if_none("bytes", &T::bytes), json::field("ok", &T::ok), json::field("network", &T::network),
        json::omit_if_none("dns_ms", &T::dns_ms), json::omit_if_none("connect_ms", &T::connect_ms),
        json::omit_if_none("tls_ms", &T::tls_ms), json::omit_if_none("wait_ms", &T::wait_ms),
        json::omit_if_none("ttfb_ms", &T::ttfb_ms), json::omit_if_none("vpn", &T::vpn),
        json::omit_if_none("quiet_s", &T::quiet_s), json::omit_if_none("awake_s", &T::awake_s),
        // Unlike the other optional keys, a null here is refused: it must be true or false.
        json::omit_if_default("asked", &T::asked), json::omit_if_none("failure", &T::failure),
        json::omit_if_none("band_mhz", &T::band_mhz));
  }
  // The compact JSON text: the stored row and the upload line.
  std::string to_json() const;
  static json::Result<TestRecord> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  // Reads one stored or queued text.
  static json::Result<TestRecord> read(std::string_view text);
  friend bool operator==(const TestRecord&, const TestRecord&) = default;
};

// One journal entry as the sink receives it: a closed event, or an absence of the agent.
// It is only ever written, never read back.
struct EventRecord {
  std::string type = "event";
  OpenEventKind kind;  // a stored row's word, known or not
  OpenEventLeg leg;    // left out when empty
  std::int64_t ts = 0;
  std::optional<std::int64_t> ended_ts;  // null while the event is open
  OpenSeverity severity;
  std::string detail;
  std::optional<std::string> reason;  // away records only

  // A closed (or open) journal event, from the values of its stored row.
  static EventRecord make(OpenEventKind kind, OpenEventLeg leg, std::int64_t ts, std::optional<std::int64_t> ended_ts,
                          OpenSeverity severity, std::string detail);
  // An absence of the agent: kind "away", severity "ok", no leg. Reasons: "sleep", "shutdown",
  // "agent-stop", "unknown".
  static EventRecord away(std::int64_t ts, std::optional<std::int64_t> ended_ts, std::string reason,
                          std::string detail);

  static constexpr auto json_fields() {
    using T = EventRecord;
    return json::fields<T>("struct EventRecord", json::field("type", &T::type), json::field("kind", &T::kind),
                           json::omit_if_default("leg", &T::leg), json::field("ts", &T::ts),
                           json::null_if_none("ended_ts", &T::ended_ts), json::field("severity", &T::severity),
                           json::field("detail", &T::detail), json::omit_if_none("reason", &T::reason));
  }
  std::string to_json() const;
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

}  // namespace tolvaran::wire

namespace tolvaran {
using wire::EventRecord;
using wire::TestRecord;
}  // namespace tolvaran
