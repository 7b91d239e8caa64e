/*
 * Pins the JSON text of a minute row in both directions, then the pieces that fill one: the load
 * tag, the pair counts, the observed map and the start of the minute. Two row builders are each
 * paired with a literal text, so a change of key order, null handling or number format must be
 * made in builder and text together. The reader tests mostly swap one fragment of the minimal text
 * through `minimal_with`, parse the result, and compare either the fields or the error message and
 * its place. The part tests call the helpers directly on small hand-made samples.
 */
#include "tolvaran/core/record/minute.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace json = tolvaran::json;
namespace minute = tolvaran::minute;
namespace wire = tolvaran::wire;
namespace vpn = tolvaran::vpn;
namespace load = tolvaran::load;
namespace platform = tolvaran::platform;
using tolvaran::OpenOutageLeg;
using tolvaran::OutageLeg;
using tolvaran::MinuteRow;
using tolvaran::Sample;
using tolvaran::Stats;

namespace {

// Every field holds a different number, so two swapped fields would show in the text. Whole values
// such as 14.0 and 11.0 check that a float keeps its `.0` when written.
Stats some_stats() {
  Stats s;
  s.count = 120;
  s.loss = 0.025;
  s.p50 = 12.34;
  s.p75 = 14.0;
  s.p95 = 20.5;
  s.jitter = 1.25;
  s.last = 11.0;
  s.max = 31.75;
  return s;
}

// Leaves percentiles, jitter, last and max unset, so they are written as null beside a loss of
// 1.0. That differs from a count of 0, where the loss is null too.
Stats all_lost(std::uint64_t n) {
  Stats s;
  s.count = n;
  s.loss = 1.0;
  return s;
}

// Must stay in step with `some_stats()`, field for field.
constexpr const char* stats_text =
    R"({"count":120,"loss":0.025,"p50":12.34,"p75":14.0,"p95":20.5,"jitter":1.25,"last":11.0,"max":31.75})";
// What a default `Stats` writes: the count is a plain 0 and the rest is null, with no key left
// out.
constexpr const char* empty_stats_text =
    R"({"count":0,"loss":null,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})";

// Sets just the time, the load and the link and leaves the rest at its defaults. The time is a
// whole minute: 28333334 times 60 is 1700000040.
MinuteRow minimal_row() {
  MinuteRow m;
  m.ts = 1700000040;
  m.load = load::Tag::idle;
  m.link = wire::Link::of_kind(platform::IfaceKind::other);
  return m;
}

// Shows the two ways a missing value is written. Keys such as `edge`, `lag_icmp` and `network`
// stay as null, while `wan`, `pairs`, `observed`, `traffic`, `vpn` and the drain keys vanish. An
// empty `instruments` list is still written. Tests cut and replace pieces of this text by exact
// match, so its spelling matters to them as well.
const std::string minimal_text = std::string(R"({"type":"minute","ts":1700000040,"local":)") + empty_stats_text +
                                 R"(,"edge":null,"internet":)" + empty_stats_text +
                                 R"(,"instruments":[],"lag_icmp":null,"lag_idle":null,"lag_loaded":null,)"
                                 R"("rx_bps":null,"tx_bps":null,"load":"idle","link":{"kind":"other"},)"
                                 R"("network":null,"metered":false})";

// Fills the optional parts of the row so that their keys appear, leaving a few inner values empty
// on purpose to check that those keys are dropped.
MinuteRow full_row() {
  MinuteRow m;
  m.ts = 1700000040;
  m.local = some_stats();
  m.edge = all_lost(3);
  m.internet = some_stats();
  m.wan = some_stats();
  m.pairs = minute::PairCounts{.count = 118, .router_lost = 2, .anchor_lost = 1};
  m.instruments = {"tcp-a", "quic-b"};
  minute::ObservedStats http;
  http.stats = some_stats();
  // `wait` goes in before `connect`, and `http-z` before `dns-a`, yet the expected text has both
  // pairs in ascending order: insertion order must not reach the output.
  http.phases["wait"] = all_lost(2);
  http.phases["connect"] = some_stats();
  m.observed["http-z"] = http;
  // Empty phases leave no `phases` key at all in the text of this entry.
  m.observed["dns-a"] = minute::ObservedStats{.stats = all_lost(4), .phases = {}};
  m.lag_icmp = 15.5;
  m.lag_idle = 12.0;
  m.lag_loaded = 48.25;
  m.drain_ms = 350.0;
  m.drain_settled = true;
  m.drain_source = "tcp-a";
  m.drain_unresolved = true;
  m.rx_bps = 125000.5;
  // A present zero has to come out as 0.0; treating it as absent would give null.
  m.tx_bps = 0.0;
  m.rx_pps = 90.0;
  m.tx_pps = 45.5;
  // The figures agree with each other: 5265 packets over 58.5 s are 90.0 a second, and 125000.5
  // times 58.5 is 7312529.25, close to the 7312529 bytes given, so the means here count bytes and
  // not bits. The two peaks set to nullopt are missing from the expected text instead of being
  // null.
  m.traffic = minute::MinuteTraffic{.span_s = 58.5,
                                    .rx_bytes = 7312529,
                                    .tx_bytes = 0,
                                    .rx_packets = 5265,
                                    .tx_packets = 2662,
                                    .rx_mean_bps = 125000.5,
                                    .tx_mean_bps = 0.0,
                                    .rx_peak_bps = 400000.0,
                                    .tx_peak_bps = std::nullopt,
                                    .rx_mean_pps = 90.0,
                                    .tx_mean_pps = 45.5,
                                    .rx_peak_pps = std::nullopt,
                                    .tx_peak_pps = 120.0};
  m.load = load::Tag::mixed;
  m.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  m.link.rssi_dbm = -58;
  m.link.band_mhz = 5500;
  m.link.phy = "802.11ax";
  wire::Network n;
  n.fingerprint = "ab12";
  n.kind = wire::NetworkKind::private_;
  n.gateway = "192.168.1.1";
  // The unset `colo` drops out of the nested object, which is written under the key `public` with
  // just `ip` and `country`.
  n.public_addr = wire::PublicAddr{.ip = "203.0.113.7", .country = "DE", .colo = std::nullopt};
  m.network = n;
  m.metered = true;
  m.tz_offset_s = -18000;
  m.vpn = wire::Vpn{.iface = "wg0",
                    .type = vpn::TunnelType::wireguard,
                    .scope = vpn::Scope::partial,
                    .via = {"tcp-a"},
                    .probed = 2,
                    .since = 1699999000};
  m.blocked = {wire::BlockedProbe{.leg = wire::BlockedLeg::internet, .instrument = "icmp-c", .reason = "sendto: Permission denied",
                                  .since = 1699990000}};
  m.captive = true;
  m.outage = OpenOutageLeg(OutageLeg::wan);
  return m;
}

// Phases sit inside the statistics object of their instrument, after `max`, and not beside it. The
// order of the keys is fixed here by hand, so a new field needs its place in this text as well as
// a value in `full_row()`.
const std::string full_text =
    std::string(R"({"type":"minute","ts":1700000040,"local":)") + stats_text +
    R"(,"edge":{"count":3,"loss":1.0,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})"
    R"(,"internet":)" + stats_text + R"(,"wan":)" + stats_text +
    R"(,"pairs":{"count":118,"router_lost":2,"anchor_lost":1},"instruments":["tcp-a","quic-b"],)"
    R"("observed":{"dns-a":{"count":4,"loss":1.0,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null},)"
    R"("http-z":{"count":120,"loss":0.025,"p50":12.34,"p75":14.0,"p95":20.5,"jitter":1.25,"last":11.0,"max":31.75,)"
    R"("phases":{"connect":)" + stats_text +
    R"(,"wait":{"count":2,"loss":1.0,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null}}}},)"
    R"("lag_icmp":15.5,"lag_idle":12.0,"lag_loaded":48.25,"drain_ms":350.0,"drain_settled":true,)"
    R"("drain_source":"tcp-a","drain_unresolved":true,"rx_bps":125000.5,"tx_bps":0.0,"rx_pps":90.0,"tx_pps":45.5,)"
    R"("traffic":{"span_s":58.5,"rx_bytes":7312529,"tx_bytes":0,"rx_packets":5265,"tx_packets":2662,)"
    R"("rx_mean_bps":125000.5,"tx_mean_bps":0.0,"rx_peak_bps":400000.0,"rx_mean_pps":90.0,"tx_mean_pps":45.5,)"
    R"("tx_peak_pps":120.0},"load":"mixed","link":{"kind":"wifi","rssi_dbm":-58,"band_mhz":5500,"phy":"802.11ax"},)"
    R"("network":{"fingerprint":"ab12","kind":"private","gateway":"192.168.1.1","public":{"ip":"203.0.113.7","country":"DE"}},)"
    R"("metered":true,"tz_offset_s":-18000,)"
    R"("vpn":{"iface":"wg0","type":"wireguard","scope":"partial","via":["tcp-a"],"probed":2,"since":1699999000},)"
    R"("blocked":[{"leg":"internet","instrument":"icmp-c","reason":"sendto: Permission denied","since":1699990000}],)"
    R"("captive":true,"outage":"wan"})";

// The minimal row's text with `from` replaced by `to` (`from` must occur once).
std::string minimal_with(const std::string& from, const std::string& to) {
  // Works on a copy, so cases don't affect each other.
  std::string t = minimal_text;
  auto at = t.find(from);
  // These checks record a failure without leaving the function. When nothing matches, the
  // `replace` below then throws `std::out_of_range`, because npos lies past the end of the text.
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(t.find(from, at + 1), std::string::npos) << from;
  t.replace(at, from.size(), to);
  return t;
}

}  // namespace

// Compares whole strings, so even a reordered key or a changed number format fails here although
// the JSON would mean the same.
TEST(MinuteRowJson, GoldenBytes) {
  EXPECT_EQ(minimal_row().to_json(), minimal_text);
  EXPECT_EQ(full_row().to_json(), full_text);
}

// Comparing the rows catches a field the reader drops or alters; comparing the texts catches a
// value that changes its written form on the second pass.
TEST(MinuteRowJson, WriteReadWriteIsByteIdentical) {
  for (const MinuteRow& row : {minimal_row(), full_row()}) {
    const std::string text = row.to_json();
    auto back = MinuteRow::read(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, row);
    EXPECT_EQ(back->to_json(), text);
  }
}

TEST(MinuteRowJson, AbsentValuesReadBackAsTheirDefaults) {
  // No observed, blocked or captive keys: an empty map, an empty list and false.
  auto m = MinuteRow::read(minimal_text);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_TRUE(m->observed.empty());
  EXPECT_TRUE(m->blocked.empty());
  EXPECT_FALSE(m->captive);
  EXPECT_FALSE(m->edge.has_value());
  EXPECT_FALSE(m->network.has_value());

  // A document without the null-written keys reads the same as one with them null.
  std::string bare = minimal_text;
  // Each fragment carries one comma of its own, a trailing one for most keys and a leading one for
  // `network`, so the text left after each cut is still valid JSON.
  for (const char* k : {R"("edge":null,)", R"("lag_icmp":null,)", R"("lag_idle":null,)", R"("lag_loaded":null,)",
                        R"("rx_bps":null,)", R"("tx_bps":null,)", R"(,"network":null)"}) {
    bare.erase(bare.find(k), std::string_view(k).size());
  }
  auto b = MinuteRow::read(bare);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // Compares the whole row, so a missing key and a null one must agree in every compared field and
  // not just in the ones checked above.
  EXPECT_EQ(*b, *m);

  // Null for an optional key left out by the writer is absent too.
  auto wan_null = MinuteRow::read(minimal_with(R"("instruments":[])", R"("wan":null,"instruments":[],"vpn":null)"));
  ASSERT_TRUE(wan_null.has_value()) << wan_null.error().text();
  EXPECT_FALSE(wan_null->wan.has_value());
  EXPECT_FALSE(wan_null->vpn.has_value());
}

TEST(MinuteRowJson, ReaderEdges) {
  // A drain_unresolved of false is never written but reads as a present false.
  auto f = MinuteRow::read(minimal_with(R"("rx_bps":null)", R"("drain_unresolved":false,"rx_bps":null)"));
  ASSERT_TRUE(f.has_value());
  // Compared with an optional holding false, because testing the optional alone would only tell
  // whether a value is present.
  EXPECT_EQ(f->drain_unresolved, std::optional<bool>(false));

  // A negative minute is read.
  auto neg = MinuteRow::read(minimal_with(R"("ts":1700000040)", R"("ts":-60)"));
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->ts, -60);

  // An unknown key is skipped whatever its value; the type is taken without checking.
  auto extra = MinuteRow::read(
      minimal_with(R"("type":"minute")", R"("type":"other","later":[{"a":[1,{"b":null}]}],"more":{"x":1,"x":2})"));
  // The skipped `more` object names `x` twice without an error: repeats inside an unknown value
  // are not looked at.
  ASSERT_TRUE(extra.has_value()) << extra.error().text();
  EXPECT_EQ(extra->type, "other");

  // Keys in any order, white space around the object.
  auto reordered = MinuteRow::read(
      std::string(" \n") +
      R"({"metered":false,"network":null,"link":{"kind":"other"},"load":"idle","instruments":[],)"
      R"("internet":{},"local":{"count":5,"loss":0.2},"ts":120,"type":"minute"})" + "\n");
  // Statistics may be partial: `internet` is an empty object and `local` has two of its eight
  // keys, and both read.
  ASSERT_TRUE(reordered.has_value()) << reordered.error().text();
  EXPECT_EQ(reordered->local.count, 5u);
  EXPECT_EQ(reordered->local.loss, 0.2);

  // In the observed and phases maps a repeated key keeps the later value.
  auto later = MinuteRow::read(minimal_with(
      R"("instruments":[])",
      R"("instruments":[],"observed":{"b":{"count":1},"a":{"count":2,"phases":{"tls":{"count":3},"tls":{"count":4}}},"b":{"count":9}})"));
  ASSERT_TRUE(later.has_value()) << later.error().text();
  // This leniency holds for map entries, here `b` going from 1 to 9 and `tls` from 3 to 4. A
  // repeated field of a struct, such as `phases` itself, is refused, as the refusal cases show.
  ASSERT_EQ(later->observed.size(), 2u);
  EXPECT_EQ(later->observed.at("b").stats.count, 9u);
  EXPECT_EQ(later->observed.at("a").phases.at("tls").count, 4u);
  // ... and is written back in ascending key order.
  EXPECT_NE(later->to_json().find(R"("observed":{"a":{"count":2,)"), std::string::npos);
}

// Each case is a text that is wrong in one way, with the exact message and the stretch of text in
// which the reported place must fall.
TEST(MinuteRowJson, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;
    // Where the reader places the fault: at the end of this part of the text (or just after
    // it); empty when the fault has no place (a missing key).
    std::string near = {};
  };
  // The call with `replace(0, 17, "{")` cuts the 17 characters of `{"type":"minute",`, so `type`
  // and `metered` are both missing and `type` is the one named. Null is refused for `observed`,
  // `blocked` and `captive`, though `wan` and `vpn` accept it: a key whose default is empty or
  // false is left out, not nulled. The offset 2147483648 is one above the largest i32.
  const Case cases[] = {
      {minimal_with(R"("ts":1700000040)", R"("ts":1700000040,"ts":1700000100)"),
       "duplicate field `ts`", R"("ts":1700000100)"},
      {minimal_with(std::string(R"("local":)") + empty_stats_text + ",", ""), "missing field `local`"},
      // Of several missing keys, the first in declared order.
      {minimal_with(R"("metered":false)", R"("x":0)").replace(0, 17, "{"), "missing field `type`"},
      {minimal_with(R"("ts":1700000040)", R"("ts":60.0)"),
       "invalid type: floating point `60.0`, expected i64", R"("ts":60.0)"},
      {minimal_with(R"("instruments":[])", R"("instruments":[],"observed":null)"),
       "invalid type: null, expected a map", R"("observed":null)"},
      {minimal_with(R"("instruments":[])", R"("instruments":[],"observed":{},"observed":{})"),
       "duplicate field `observed`", R"(,"observed":{})"},
      {minimal_with(R"("instruments":[])", R"("instruments":[],"observed":{"a":{"phases":{},"phases":{}}})"),
       "duplicate field `phases`", R"(,"phases":{})"},
      {minimal_with(R"("metered":false)", R"("metered":false,"blocked":null)"),
       "invalid type: null, expected a sequence", R"("blocked":null)"},
      {minimal_with(R"("metered":false)", R"("metered":false,"captive":null)"),
       "invalid type: null, expected a boolean", R"("captive":null)"},
      {minimal_with(R"("metered":false)", R"("metered":null)"), "invalid type: null, expected a boolean",
       R"("metered":null)"},
      {minimal_with(R"("load":"idle")", R"("load":null)"), "invalid type: null, expected a string", R"("load":null)"},
      {minimal_with(R"("metered":false)", R"("metered":false,"tz_offset_s":2147483648)"),
       "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {minimal_with(R"("metered":false)", R"("metered":false,"vpn":{"iface":"tun0","type":"Tun","scope":"full","via":[],"probed":1,"since":0})"),
       "unknown variant `Tun`, expected one of `wireguard`, `tailscale`, `tun`, `ppp`, `tunnel`", R"("Tun")"},
      {minimal_with(R"("instruments":[])", R"("instruments":[],"pairs":{"count":1,"router_lost":0})"),
       "missing field `anchor_lost`"},
      {minimal_text + "x", "trailing characters", "}x"},
      {"[1]", "invalid type: sequence, expected struct MinuteRow", "["},
  };
  for (const Case& c : cases) {
    auto r = MinuteRow::read(c.text);
    // An assert, because the lines below read the error, which exists only when reading failed.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    const json::Pos pos = r.error().pos;
    EXPECT_EQ(pos.known(), !c.near.empty()) << c.text;
    if (!c.near.empty()) {
      // Searches from the back so that a repeated key is found at its second use: `,"observed":{}`
      // stands twice in its case, and the fault lies at the later one.
      const std::size_t at = c.text.rfind(c.near);
      ASSERT_NE(at, std::string::npos) << c.near;
      EXPECT_EQ(pos.line, 1u);
      // `at` counts from 0, so the window runs from the first character of `near` to one past its
      // last. For `[1]` with `near` set to `[`, `at` is 0 and columns 1 and 2 both pass.
      EXPECT_GE(pos.column, at + 1) << c.text;
      EXPECT_LE(pos.column, at + c.near.size() + 1) << c.text;
      // `message` holds the bare reason, and `text()` adds the place to it when the place is
      // known.
      EXPECT_EQ(r.error().text(), fmt::format("{} at line 1 column {}", c.message, pos.column));
    }
  }

  // The type error carries the place also in a text over several lines.
  auto pretty = MinuteRow::read("{\n  \"type\": \"minute\",\n  \"ts\": 60.0\n}");
  ASSERT_FALSE(pretty.has_value());
  // This text also lacks most required keys, but the bad value is reported, since it is met before
  // the reader can tell which keys are missing.
  EXPECT_EQ(pretty.error().message, "invalid type: floating point `60.0`, expected i64");
  EXPECT_TRUE(pretty.error().pos.known());
  EXPECT_GE(pretty.error().pos.line, 3u);
}

// JSON has no form for NaN or infinity, so both become null and read back as absent. The final
// check compares texts, because the row read back no longer equals the one written; its text
// equals the minimal one, where the same two keys are null.
TEST(MinuteRowJson, NonFiniteFiguresAreWrittenAsNull) {
  MinuteRow m = minimal_row();
  m.lag_loaded = std::nan("");
  m.rx_bps = std::numeric_limits<double>::infinity();
  const std::string text = m.to_json();
  EXPECT_NE(text.find(R"("lag_loaded":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("rx_bps":null)"), std::string::npos);
  auto back = MinuteRow::read(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->lag_loaded.has_value());
  EXPECT_FALSE(back->rx_bps.has_value());
  EXPECT_EQ(back->to_json(), minimal_text);
}

TEST(MinuteParts, LoadTag) {
  auto samples = [](int n, int loaded) {
    std::vector<Sample> v(static_cast<std::size_t>(n));
    // Marks the first `loaded` samples and leaves the rest unmarked, so a case is described by two
    // counts alone.
    for (int i = 0; i < loaded; ++i) v[static_cast<std::size_t>(i)].loaded = true;
    return v;
  };
  struct Case {
    int n, k;
    const char* tag;
  };
  // A share of loaded samples alone can't explain these tags: 10 of 30 is mixed while 4 of 5 is
  // idle. With 30 samples the change from idle to mixed comes between 9 and 10. A minute with
  // every sample loaded is loaded however short, down to 1 of 1, but one without samples is idle.
  const Case cases[] = {{0, 0, "idle"},    {5, 4, "idle"},     {5, 5, "loaded"}, {30, 9, "idle"},
                        {30, 10, "mixed"}, {30, 30, "loaded"}, {1, 1, "loaded"}, {12, 11, "mixed"}};
  for (const Case& c : cases) {
    EXPECT_EQ(load::tag_words.word(minute::load_tag(samples(c.n, c.k))), c.tag) << c.n << " " << c.k;
  }
}

TEST(MinuteParts, PairCounts) {
  const Sample answered[] = {{.rtt = 1.5, .at = 1, .loaded = false}, {.rtt = 2.0, .at = 2, .loaded = false}};
  const Sample router_lost[] = {{.rtt = 30.0, .at = 3, .loaded = false}, {.rtt = std::nullopt, .at = 4, .loaded = false}};
  // No samples at all give no counts, not a set of zeros; one non-empty side is enough for a
  // result.
  EXPECT_FALSE(minute::PairCounts::of({}, {}).has_value());
  // The total is the size of both lists, 2 + 2 = 4, and `router_lost` is the size of the second,
  // 2. `anchor_lost` is 1 for the one sample that has no `rtt`.
  EXPECT_EQ(minute::PairCounts::of(answered, router_lost),
            (minute::PairCounts{.count = 4, .router_lost = 2, .anchor_lost = 1}));
  EXPECT_EQ(minute::PairCounts::of({}, router_lost), (minute::PairCounts{.count = 2, .router_lost = 2, .anchor_lost = 1}));
  EXPECT_EQ(minute::PairCounts::of(answered, {}), (minute::PairCounts{.count = 2, .router_lost = 0, .anchor_lost = 0}));
}

TEST(MinuteParts, ObservedMap) {
  // The order of the samples matters: the steps 10 to 30 and 30 to 20 are 20 and 10, so the jitter
  // is 15. Sorted samples would give steps of 10 and a jitter of 10. The median is 20 either way.
  const std::vector<Sample> fast = {{.rtt = 10.0, .at = 1, .loaded = false}, {.rtt = 30.0, .at = 2, .loaded = false},
                                    {.rtt = 20.0, .at = 3, .loaded = false}};
  const std::vector<Sample> lost = {{.rtt = std::nullopt, .at = 1, .loaded = false}};
  // `z-http` comes twice, and its first entry names the phase `tls` twice, so repeats are covered
  // on both levels.
  const minute::ObservedSamples given[] = {
      {.key = "z-http", .samples = fast, .phases = {{"tls", lost}, {"connect", fast}, {"tls", fast}}},
      {.key = "a-dns", .samples = lost, .phases = {}},
      {.key = "z-http", .samples = lost, .phases = {{"wait", fast}}},
  };
  auto map = minute::observed_map(given);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a-dns");
  EXPECT_EQ(map.at("a-dns").stats.loss, 1.0);
  // The later z-http entry replaced the first one whole.
  EXPECT_EQ(map.at("z-http").stats.count, 1u);
  // `tls` and `connect` from the first entry are gone: the two entries are not merged phase by
  // phase.
  ASSERT_EQ(map.at("z-http").phases.size(), 1u);
  EXPECT_EQ(map.at("z-http").phases.at("wait").p50, 20.0);

  // Keys are ordered by their bytes: a UTF-8 key sorts after every ASCII one.
  const minute::ObservedSamples mixed[] = {{.key = "\u00e9-icmp", .samples = {}, .phases = {}},
                                           {.key = "z-tcp", .samples = {}, .phases = {}}};
  MinuteRow row;
  row.observed = minute::observed_map(mixed);
  const std::string text = row.to_json();
  // In UTF-8 the accented key starts with byte 0xC3, above the 0x7A of `z`. Comparing bytes as
  // signed values would put it first. The search also relies on the writer leaving the letter
  // unescaped.
  EXPECT_LT(text.find("\"z-tcp\""), text.find("\"\u00e9-icmp\""));

  // Within one instrument, a phase named twice keeps the later samples.
  auto one = given[0].stats();
  EXPECT_EQ(one.stats.p50, 20.0);
  EXPECT_EQ(one.stats.jitter, 15.0);
  // The lost `tls` samples came first and would give a count of 1 and a loss of 1.0; the later
  // ones give 3 and 0.0.
  EXPECT_EQ(one.phases.at("tls").count, 3u);
  EXPECT_EQ(one.phases.at("tls").loss, 0.0);
}

TEST(MinuteParts, MinuteStart) {
  struct Case {
    double wall;
    std::int64_t start;
  };
  // Rounding goes down to a multiple of 60, also below zero: -61 gives -120, while -60 is already
  // a start and stays. NaN gives 0. A huge time is held at the largest int64, which is 7 above a
  // multiple of 60, hence the `- 7`.
  const Case cases[] = {
      {1700000099.9, 1700000040},
      {1700000040.0, 1700000040},
      {59.999, 0},
      {-0.5, 0},  // cut toward zero first
      {-1.0, -60},
      {-60.0, -60},
      {-61.0, -120},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max() - 7},
  };
  for (const Case& c : cases) EXPECT_EQ(minute::minute_start(c.wall), c.start) << c.wall;
  // Only divisibility is checked at the low end. The smallest int64 is not a multiple of 60, and
  // the next multiple below it doesn't fit the type, so rounding down as above is impossible
  // there.
  EXPECT_EQ(minute::minute_start(-1e300) % 60, 0);
}
