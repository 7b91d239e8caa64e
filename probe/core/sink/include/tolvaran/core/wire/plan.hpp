// The probe plan and the upload limits that the sink hands out in its enrolment and ingest
// answers: their JSON form, a reader lenient enough that a newer sink can add instrument kinds,
// the fixed rules a plan must pass before anything runs it, the probes a second it costs, and
// the built-in plan that runs until the sink sends one.
//
// A plan is written compactly, keys in the order of the field lists below; an instrument leaves
// out an empty target, an absent port, sni or path, and `observed` when false. The readers skip
// unknown keys and refuse a key given twice; a key that may be absent keeps its default when
// absent, and only `port`, `sni` and `path` take null as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvaran/core/record/records.hpp"
#include "tolvaran/model/bench.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::wire {

// The public resolver address the built-in plan measures against; the daemon puts the
// configured anchor in its place.
inline constexpr std::string_view DEFAULT_ANCHOR = "1.1.1.1";

// The router leg: whether the router is probed with ICMP.
struct GatewayCfg {
  bool icmp = true;

  static constexpr auto json_fields() {
    return json::fields<GatewayCfg>("struct GatewayCfg", json::defaulted("icmp", &GatewayCfg::icmp));
  }
  static json::Result<GatewayCfg> from_json(const json::Value& v);
  friend bool operator==(const GatewayCfg&, const GatewayCfg&) = default;
};

// The speed check. Every key may be absent; an absent `content_check` is this default record.
struct ContentCheckCfg {
  bool enabled = true;
  std::uint64_t interval_min = 60;
  std::string engine{default_engine()};  // records.hpp: "cloudflare"
  double sustain_target_s = 1.5;

  static constexpr auto json_fields() {
    using T = ContentCheckCfg;
    return json::fields<T>("struct ContentCheckCfg", json::defaulted("enabled", &T::enabled),
                           json::defaulted("interval_min", &T::interval_min), json::defaulted("engine", &T::engine),
                           json::defaulted("sustain_target_s", &T::sustain_target_s));
  }
  static json::Result<ContentCheckCfg> from_json(const json::Value& v);
  friend bool operator==(const ContentCheckCfg&, const ContentCheckCfg&) = default;
};

// Enabled, every 60 minutes, "cloudflare", 1.5 s.
ContentCheckCfg default_content_check();

// One instrument of the edge or internet leg.
struct InstrumentCfg {
  std::string key;      // unique within the plan
  bench::Kind kind;
  std::string target;   // host name or address; the zone for dns; empty for dns-common
  std::optional<std::uint16_t> port;  // tcp and quic only, and then 443
  std::optional<std::string> sni;     // the TLS server name to present
  std::optional<std::string> path;    // http only
  bool observed = false;  // measured on its own, not a member of the internet pool

  static constexpr auto json_fields() {
    using T = InstrumentCfg;
    return json::fields<T>("struct InstrumentCfg", json::field("key", &T::key), json::field("kind", &T::kind),
                           json::omit_if_default("target", &T::target), json::omit_if_none("port", &T::port),
                           json::omit_if_none("sni", &T::sni), json::omit_if_none("path", &T::path),
                           json::omit_if_default("observed", &T::observed));
  }
  static json::Result<InstrumentCfg> from_json(const json::Value& v);
  friend bool operator==(const InstrumentCfg&, const InstrumentCfg&) = default;
};

// One entry of an instrument list as it is read: a whole instrument, or else an object naming
// some kind (any other keys ignored). Neither is the error "data did not match any variant of
// untagged enum WireInstrument".
struct WireInstrument {
  struct Unknown {
    std::string kind;
  };
  std::variant<InstrumentCfg, Unknown> value;

  static json::Result<WireInstrument> from_json(const json::Value& v);
};

// Reads an `edge` or `internet` list entry by entry, in order. An instrument without a target
// (dns-common aside) and an entry naming a known kind that is otherwise malformed make the plan
// unreadable; an entry of a kind this agent does not know is skipped with a warning.
json::Result<std::vector<InstrumentCfg>> lenient_instruments(const json::Value& list);

// The probe plan.
struct ProbeConfig {
  std::uint64_t version = 0;  // set by the sink
  std::uint64_t probe_interval_ms = 500;
  GatewayCfg gateway;
  std::vector<InstrumentCfg> edge;
  std::vector<InstrumentCfg> internet;
  ContentCheckCfg content_check;
  std::uint64_t upload_interval_s = 60;

  static constexpr std::size_t max_internet = 10;
  static constexpr std::size_t max_edge = 4;
  static constexpr unsigned max_probes_per_second = 40;

  static std::optional<json::Error> read_edge(const json::Value* v, std::vector<InstrumentCfg>& out);
  static std::optional<json::Error> read_internet(const json::Value* v, std::vector<InstrumentCfg>& out);

  static constexpr auto json_fields() {
    using T = ProbeConfig;
    return json::fields<T>("struct ProbeConfig", json::field("version", &T::version),
                           json::defaulted("probe_interval_ms", &T::probe_interval_ms),
                           json::defaulted("gateway", &T::gateway), json::defaulted("edge", &T::edge).read_with(read_edge),
                           json::field("internet", &T::internet).read_with(read_internet),
                           json::defaulted("content_check", &T::content_check),
                           json::defaulted("upload_interval_s", &T::upload_interval_s));
  }
  static json::Result<ProbeConfig> from_json(const json::Value& v);
  static json::Result<ProbeConfig> read(std::string_view text);
  // Compact.
  std::string to_json() const;

  // The built-in plan: version 0, 500 ms, the router's ICMP probe, no edge, four internet
  // instruments against public resolvers (`icmp-anchor` and `tcp-anchor` on DEFAULT_ANCHOR),
  // the default content check, uploads every 60 s.
  static ProbeConfig default_plan();

  // The first rule the plan breaks, as a sentence for the log and the person.
  std::expected<void, std::string> validate() const;

  // The probes a second the plan costs with every instrument seated: the router at the probe
  // rate r = 1000 / probe_interval_ms (1 when the interval is 0), then per instrument icmp r,
  // tcp 1, quic 1, dns 0.2, http 1/60, dns-common 0.1.
  double probes_per_second() const;

  friend bool operator==(const ProbeConfig&, const ProbeConfig&) = default;
};

// How the agent uploads: seconds between passes, lines per batch, bytes per body.
struct UploadLimits {
  std::uint64_t interval_s = 60;
  std::uint64_t max_lines = 2000;
  std::uint64_t max_body_bytes = 1048576;

  static constexpr auto json_fields() {
    using T = UploadLimits;
    return json::fields<T>("struct UploadLimits", json::defaulted("interval_s", &T::interval_s),
                           json::defaulted("max_lines", &T::max_lines),
                           json::defaulted("max_body_bytes", &T::max_body_bytes));
  }
  static json::Result<UploadLimits> from_json(const json::Value& v);
  static json::Result<UploadLimits> read(std::string_view text);
  std::string to_json() const;

  // interval_s in 10..=3600, max_lines in 1..=10000, max_body_bytes in 65536..=8388608.
  std::expected<void, std::string> validate() const;

  friend bool operator==(const UploadLimits&, const UploadLimits&) = default;
};

}  // namespace tolvaran::wire
