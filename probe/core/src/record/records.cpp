// Test and event records: their JSON writers, and the test record's reader.
#include "tolvaran/core/record/records.hpp"

#include <cstddef>

namespace tolvaran::wire {

std::string_view default_engine() { return "cloudflare"; }

// ---- TestRecord ----

void TestRecord::write_json(json::Writer& w) const {
  // The keys are written in a fixed order, and from_json reads the same names. A key added on one
  // side has to be added on the other, or the value is lost on a round trip.
  w.begin_object();
  w.field("type", type);
  w.field("kind", kind);
  w.field("ts", ts);
  w.field("engine", engine);
  w.field("down_mbps", down_mbps);
  w.field("up_mbps", up_mbps);
  w.field("ping_idle", ping_idle);
  w.field("ping_loaded", ping_loaded);
  w.field("jitter", jitter);
  w.field("bytes", bytes);
  w.field("ok", ok);
  w.field("network", network);
  w.field_if("dns_ms", dns_ms);
  w.field_if("connect_ms", connect_ms);
  w.field_if("tls_ms", tls_ms);
  w.field_if("wait_ms", wait_ms);
  w.field_if("ttfb_ms", ttfb_ms);
  w.field_if("vpn", vpn);
  w.field_if("quiet_s", quiet_s);
  w.field_if("awake_s", awake_s);
  // Written only when true, so a record without the key stands for a test that was not asked for;
  // the reader takes the absence through `defaulted`.
  if (asked) w.field("asked", true);
  w.field_if("failure", failure);
  w.field_if("band_mhz", band_mhz);
  w.end_object();
}

std::string TestRecord::to_json() const { return json::to_string(*this); }

// The key calls below hand back nothing, so a missing or mistyped key shows only when finish() is
// asked. Until then `t` may be partly filled and must not leave this function.
json::Result<TestRecord> TestRecord::from_json(const json::Value& v) {
  json::ObjectReader r(v, "struct TestRecord");
  TestRecord t;
  r.required("type", t.type);
  r.required("kind", t.kind);
  r.required("ts", t.ts);
  r.required("engine", t.engine);
  r.optional("down_mbps", t.down_mbps);
  r.optional("up_mbps", t.up_mbps);
  r.optional("ping_idle", t.ping_idle);
  r.optional("ping_loaded", t.ping_loaded);
  r.optional("jitter", t.jitter);
  r.optional("bytes", t.bytes);
  r.required("ok", t.ok);
  r.required("network", t.network);
  r.optional("dns_ms", t.dns_ms);
  r.optional("connect_ms", t.connect_ms);
  r.optional("tls_ms", t.tls_ms);
  r.optional("wait_ms", t.wait_ms);
  r.optional("ttfb_ms", t.ttfb_ms);
  r.optional("vpn", t.vpn);
  r.optional("quiet_s", t.quiet_s);
  r.optional("awake_s", t.awake_s);
  // Unlike the other optional keys, a null here is refused: it must be true or false.
  r.defaulted("asked", t.asked);
  r.optional("failure", t.failure);
  r.optional("band_mhz", t.band_mhz);
  // Has to come after the last key call, since it is the one place where a failed read turns into
  // an error.
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return t;
}

json::Result<TestRecord> TestRecord::parse(std::string_view s) { return json::read<TestRecord>(s); }

// ---- EventRecord ----

EventRecord EventRecord::make(std::string kind, std::string leg, std::int64_t ts, std::optional<std::int64_t> ended_ts,
                              std::string severity, std::string detail) {
  // `type` and `reason` are not set here: they keep the defaults of the struct, and a caller that
  // has a reason adds it afterwards, as away() does.
  EventRecord e;
  e.kind = std::move(kind);
  e.leg = std::move(leg);
  e.ts = ts;
  e.ended_ts = ended_ts;
  e.severity = std::move(severity);
  e.detail = std::move(detail);
  return e;
}

EventRecord EventRecord::away(std::int64_t ts, std::optional<std::int64_t> ended_ts, std::string reason,
                              std::string detail) {
  // The empty leg makes write_json leave the "leg" key out, and the severity is fixed at "ok", so
  // an absence is never recorded with a graver one.
  EventRecord e = make("away", "", ts, ended_ts, "ok", std::move(detail));
  e.reason = std::move(reason);
  return e;
}

void EventRecord::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("type", type);
  w.field("kind", kind);
  if (!leg.empty()) w.field("leg", leg);
  w.field("ts", ts);
  // Passed on even when the event has no end yet, unlike `leg` and `reason`, which have their own
  // conditions.
  w.field("ended_ts", ended_ts);
  w.field("severity", severity);
  w.field("detail", detail);
  w.field_if("reason", reason);
  w.end_object();
}

std::string EventRecord::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::wire
