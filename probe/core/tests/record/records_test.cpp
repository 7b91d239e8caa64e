/*
 * Fixes the exact JSON of event records and test records, and the rules by which a test record is
 * read back. A failed check with hardly any values and a full one with every key serve as the two
 * ends for the writing and round-trip tests. The reader cases then build small variations around
 * one shared piece of text and compare the start of the error.
 */
#include "tolvaran/core/record/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using tolvaran::EventKind;
using tolvaran::EventLeg;
using tolvaran::Severity;
using tolvaran::wire::EventRecord;
using tolvaran::wire::Network;
using tolvaran::wire::NetworkKind;
using tolvaran::wire::TestRecord;

namespace {

// Has to stand above `net_json`, which is built from it: variables at this level are set up in the
// order they are written.
const std::string fp(64, 'a');

Network net() {
  Network n;
  n.fingerprint = fp;
  n.kind = NetworkKind::private_;
  return n;
}

// Leaves all the figures and timings unset, to show how a check without results is written.
TestRecord failed_check() {
  TestRecord t;
  t.kind = tolvaran::wire::TestKind::content;
  t.ts = 1700000000;
  t.engine = std::string(tolvaran::wire::default_engine());
  t.ok = false;
  t.network = net();
  return t;
}

// Gives every optional key a value, so `failure` is set although `ok` is true. The 0 in `awake_s`
// checks that zero is written and not taken for absent.
TestRecord full_check() {
  TestRecord t = failed_check();
  t.ok = true;
  t.down_mbps = 512.3;
  t.up_mbps = 40.0;
  t.ping_idle = 12.5;
  t.ping_loaded = 48.25;
  t.jitter = 3.0;
  t.bytes = 123456789;
  t.network.gateway = "192.168.1.1";
  t.dns_ms = 4.2;
  t.connect_ms = 10.0;
  t.tls_ms = 20.5;
  t.wait_ms = 30.1;
  t.ttfb_ms = 61.0;
  t.vpn = "wg0";
  t.quiet_s = 3600;
  t.awake_s = 0;
  t.asked = true;
  t.failure = "up:timeout";
  t.band_mhz = 2437;
  return t;
}

// The text of `net()`, whose unset gateway leaves no key behind.
const std::string net_json = R"({"fingerprint":")" + fp + R"(","kind":"private"})";

}  // namespace

TEST(Records, DefaultEngine) { EXPECT_EQ(tolvaran::wire::default_engine(), "cloudflare"); }

// An event still open writes `ended_ts` as null instead of dropping the key. The severity `ok`
// comes from `away` itself, as the caller passes none.
TEST(Records, AwayRecordIsExact) {
  EXPECT_EQ(EventRecord::away(10, 20, "sleep", "d").to_json(),
            R"({"type":"event","kind":"away","ts":10,"ended_ts":20,"severity":"ok","detail":"d","reason":"sleep"})");
  EXPECT_EQ(EventRecord::away(10, std::nullopt, "unknown", "").to_json(),
            R"({"type":"event","kind":"away","ts":10,"ended_ts":null,"severity":"ok","detail":"","reason":"unknown"})");
}

TEST(Records, EventRecordWritesLegOnlyWhenGiven) {
  EXPECT_EQ(EventRecord::make(EventKind::outage, EventLeg::local, 100, 160, Severity::critical, "router unreachable")
                .to_json(),
            R"({"type":"event","kind":"outage","leg":"local","ts":100,"ended_ts":160,"severity":"critical",)"
            R"("detail":"router unreachable"})");
  // The empty leg removes the key altogether. Quote and newline are escaped, so the record stays
  // on one line; inside the raw string `\n` is a backslash and a letter.
  EXPECT_EQ(EventRecord::make(EventKind::captive, {}, -1, std::nullopt, Severity::warn, "a \"quoted\"\nline").to_json(),
            R"({"type":"event","kind":"captive","ts":-1,"ended_ts":null,"severity":"warn",)"
            R"("detail":"a \"quoted\"\nline"})");
}

// Figures from `down_mbps` to `bytes` are written as null when unset, whereas timings, `vpn`,
// `asked`, `failure` and the rest after `network` are left out.
TEST(Records, FailedCheckWritesNullFiguresAndNoPhases) {
  EXPECT_EQ(failed_check().to_json(),
            R"({"type":"test","kind":"content","ts":1700000000,"engine":"cloudflare","down_mbps":null,)"
            R"("up_mbps":null,"ping_idle":null,"ping_loaded":null,"jitter":null,"bytes":null,"ok":false,)"
            R"("network":)" + net_json + "}");
}

TEST(Records, FullCheckWritesEveryKeyInOrder) {
  const std::string want =
      R"({"type":"test","kind":"content","ts":1700000000,"engine":"cloudflare","down_mbps":512.3,)"
      R"("up_mbps":40.0,"ping_idle":12.5,"ping_loaded":48.25,"jitter":3.0,"bytes":123456789,"ok":true,)"
      R"("network":{"fingerprint":")" + fp + R"(","kind":"private","gateway":"192.168.1.1"},)"
      R"("dns_ms":4.2,"connect_ms":10.0,"tls_ms":20.5,"wait_ms":30.1,"ttfb_ms":61.0,"vpn":"wg0",)"
      R"("quiet_s":3600,"awake_s":0,"asked":true,"failure":"up:timeout","band_mhz":2437})";
  EXPECT_EQ(full_check().to_json(), want);
}

TEST(Records, TestRecordRoundTrips) {
  for (const TestRecord& t : {failed_check(), full_check()}) {
    const std::string text = t.to_json();
    auto back = TestRecord::read(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->to_json(), text);
  }
}

TEST(Records, NonFiniteFiguresAreNull) {
  TestRecord t = failed_check();
  t.down_mbps = std::numeric_limits<double>::quiet_NaN();
  t.dns_ms = std::numeric_limits<double>::infinity();
  const std::string text = t.to_json();
  EXPECT_NE(text.find(R"("down_mbps":null,)"), std::string::npos) << text;
  // An infinite `dns_ms` leaves a null key, unlike an unset one, which has no key; both read back
  // as absent.
  EXPECT_NE(text.find(R"("dns_ms":null)"), std::string::npos) << text;
  // And it reads back as absent.
  auto back = TestRecord::read(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->down_mbps);
  EXPECT_FALSE(back->dns_ms);
}

TEST(Records, BrokenUtf8IsReplacedSoTheLineStaysReadable) {
  TestRecord t = failed_check();
  t.failure = std::string("down:\xFF") + "x\xC3";
  auto back = TestRecord::read(t.to_json());
  ASSERT_TRUE(back) << back.error().text();
  // Each broken byte becomes the three bytes EF BF BD of the replacement character. FF is never
  // valid in UTF-8, and the final C3 opens a two-byte sequence that the text ends before
  // completing. The `x` between them is kept.
  EXPECT_EQ(*back->failure, "down:\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(EventRecord::make(EventKind::roam, EventLeg::local, 1, 2, Severity::info, "caf\xE9").to_json(),
            R"({"type":"event","kind":"roam","leg":"local","ts":1,"ended_ts":2,"severity":"info",)"
            "\"detail\":\"caf\xEF\xBF\xBD\"}");
}

TEST(Records, TestRecordReader) {
  // Leaves out `type` and the outer braces, so a case can omit `type`, change it or repeat a key
  // from here.
  const std::string base = R"("kind":"content","ts":5,"engine":"cloudflare","ok":true,"network":)" + net_json;
  struct Case {
    std::string text;
    std::string error;  // empty when the text reads
  };
  // A whole number is accepted for a float field, as in `"down_mbps":7`, but not the reverse:
  // `5.0` is refused for `ts` even though it has no fraction. Null passes for the optional figures
  // but not for `asked`, which is a plain boolean.
  const Case cases[] = {
      {"{" + base + R"(,"type":"test"})", ""},
      // `type` is required but not compared.
      {"{" + base + R"(,"type":"minute"})", ""},
      {"{" + base + R"(,"type":"test","extra":[1,{"a":2}]})", ""},
      {"{" + base + R"(,"type":"test","down_mbps":null,"vpn":null,"band_mhz":null,"quiet_s":null})", ""},
      {"{" + base + R"(,"type":"test","asked":false})", ""},
      {"{" + base + R"(,"type":"test","down_mbps":7})", ""},
      {"{" + base + "}", "missing field `type`"},
      {R"({"type":"test","kind":"content","ts":5,"ok":true,"network":)" + net_json + "}",
       "missing field `engine`"},
      {R"({"type":"test","kind":"content","ts":5,"engine":"cloudflare","ok":true})", "missing field `network`"},
      {"{" + base + R"(,"type":"test","asked":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"type":"test","kind":"again"})", "duplicate field `kind`"},
      {"{" + base + R"(,"type":"test","band_mhz":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"type":"test","bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"test","kind":"content","ts":5.0,"engine":"e","ok":true,"network":)" + net_json + "}",
       "invalid type: floating point `5.0`, expected i64"},
      {"[1]", "invalid type: sequence, expected struct TestRecord"},
      {"{" + base + R"(,"type":"test"} x)", "trailing characters"},
  };
  EXPECT_FALSE(TestRecord::read(""));
  for (const Case& c : cases) {
    auto r = TestRecord::read(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so `error()` is not called on a
      // record that was read.
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, because `text()` can add the place of the fault after the
      // message.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.text << " gave: " << r.error().text();
    }
  }
}

TEST(Records, ReaderKeepsValues) {
  // The two large numbers are the highest u64 and u32. Reading `bytes` by way of a double would
  // round it up to 2 to the power of 64, which no longer fits.
  auto r = TestRecord::read(R"({"type":"test","kind":"content","ts":-3,"engine":"x","ok":false,"network":)" +
                             net_json + R"(,"bytes":18446744073709551615,"awake_s":4294967295,"asked":true})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ts, -3);
  EXPECT_EQ(r->engine, "x");
  EXPECT_EQ(r->bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->awake_s, 4294967295u);
  EXPECT_TRUE(r->asked);
  EXPECT_FALSE(r->quiet_s);
  EXPECT_EQ(r->network, net());
}
