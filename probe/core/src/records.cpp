// Test and event records: their JSON writers, and the test record's reader.
#include "tolvaran/core/records.hpp"

#include <cstddef>

namespace tolvaran::wire {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(at);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  if (at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = b(at + 1);
  if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
  if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
  if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

// The text as valid UTF-8, each byte that starts no valid sequence replaced by U+FFFD. A line
// with broken UTF-8 would be refused by every JSON reader, the sink's and our own history
// readers alike, so such a record could never be read back or sent.
std::string text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> opt_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return text(*s);
}

}  // namespace

std::string_view default_engine() { return "cloudflare"; }

// ---- TestRecord ----

void TestRecord::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("type", text(type));
  w.field("kind", text(kind));
  w.field("ts", ts);
  w.field("engine", text(engine));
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
  w.field_if("vpn", opt_text(vpn));
  w.field_if("quiet_s", quiet_s);
  w.field_if("awake_s", awake_s);
  if (asked) w.field("asked", true);
  w.field_if("failure", opt_text(failure));
  w.field_if("band_mhz", band_mhz);
  w.end_object();
}

std::string TestRecord::to_json() const { return json::to_string(*this); }

json::Result<TestRecord> TestRecord::from_json(const json::Value& v) {
  json::ObjectReader r(v, "struct TestRecord");
  if (!r.is_object()) return std::unexpected(*r.finish());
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
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return t;
}

json::Result<TestRecord> TestRecord::parse(std::string_view s) { return json::read<TestRecord>(s); }

// ---- EventRecord ----

EventRecord EventRecord::make(std::string kind, std::string leg, std::int64_t ts, std::optional<std::int64_t> ended_ts,
                              std::string severity, std::string detail) {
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
  EventRecord e = make("away", "", ts, ended_ts, "ok", std::move(detail));
  e.reason = std::move(reason);
  return e;
}

void EventRecord::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("type", text(type));
  w.field("kind", text(kind));
  if (!leg.empty()) w.field("leg", text(leg));
  w.field("ts", ts);
  w.field("ended_ts", ended_ts);
  w.field("severity", text(severity));
  w.field("detail", text(detail));
  w.field_if("reason", opt_text(reason));
  w.end_object();
}

std::string EventRecord::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::wire
