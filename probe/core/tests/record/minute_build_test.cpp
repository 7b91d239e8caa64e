/*
 * Checks how a minute's raw inputs are folded into one row, and how that row is written, read back
 * and viewed. The helpers build sample lists around one fixed minute; full_inputs fills every part
 * for the golden text, while bare_inputs is the smallest base that the table of cases changes one
 * thing at a time. Each built text is also read back and written again, so the writer and the
 * reader have to change together. The last tests look at what other code derives from a finished
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/traffic.hpp"
#include "tolvaran/core/record/wifi.hpp"

namespace minute = tolvaran::minute;
namespace wire = tolvaran::wire;
namespace vpn = tolvaran::vpn;
namespace platform = tolvaran::platform;
using tolvaran::OutageLeg;
using tolvaran::CheckWindow;
using tolvaran::MinuteInputs;
using tolvaran::MinuteRow;
using tolvaran::Sample;
using tolvaran::Stats;

namespace {

// A multiple of 60, so a row built at any time from T up to T + 60 carries T as its timestamp.
constexpr double T = 1700000040.0;  // the minute's start
// Stands for the missing time of a lost probe. The declared type lets it go wherever a time is
// expected.
constexpr std::optional<double> lost = std::nullopt;

// Takes the time first, while Sample itself starts with the round trip.
Sample at(double t, std::optional<double> rtt, bool loaded = false) { return Sample{rtt, t, loaded}; }

// n samples of `rtt`, one a second from `from`.
std::vector<Sample> run(int n, double from, std::optional<double> rtt, bool loaded = false) {
  // The last sample lies at from + n - 1, so run(10, T - 209, ...) ends at T - 200. A count of 0
  // gives an empty list.
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) out.push_back(at(from + i, rtt, loaded));
  return out;
}

// Appends without sorting; the caller passes the earlier list first to keep the samples in time
// order.
std::vector<Sample> join(std::vector<Sample> a, const std::vector<Sample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A line idle at 20 ms, loaded until T − 200, then back to normal `back_after` s later.
std::vector<Sample> drained_after(double back_after) {
  // The last loaded sample lies at T - 200, and the drain time counts from there. The 60 ms reply
  // half a second later is still slow, and the 20 ms one ends the drain, so 0.75 gives 750 ms.
  // back_after has to exceed 0.5, or the samples are no longer in time order.
  return join(join(run(10, T - 230, 20.0), run(10, T - 209, 80.0, true)),
              {at(T - 199.5, 60.0), at(T - 200 + back_after, 20.0)});
}

// The number goes into both the name and the time, so two probes with different numbers never
// compare equal. That makes a lost or swapped entry visible.
wire::BlockedProbe blocked(int i) {
  return wire::BlockedProbe{.leg = wire::BlockedLeg::internet, .instrument = "tcp-" + std::to_string(i), .reason = "refused",
                            .since = 1699990000 + i};
}

// A minute as the daemon hands it over: every part of the row filled.
MinuteInputs full_inputs() {
  MinuteInputs in;
  // 35.5 s into the minute; the row is still stamped with its start, T.
  in.now = T + 35.5;
  // One loss in four gives the loss of 0.25, and the percentiles come from the three replies that
  // remain.
  in.local_samples = {at(T + 1, 1.0), at(T + 2, 2.0), at(T + 3, lost), at(T + 4, 3.0)};
  in.edge_samples = {{at(T + 1, 4.0), at(T + 2, 6.0)}};
  // The count and percentiles are taken over both instruments together: 10, 12 and 20 give a p50
  // of 12. The jitter is not: the step of 2 in the first list and the 0 of a single sample average
  // to 1.0, whereas steps of 2 and 8 across the joined list would give 5.0.
  in.internet_samples = {{at(T + 5, 10.0, true), at(T + 6, 12.0, true)}, {at(T + 7, 20.0, true)}};
  in.instruments = {"tcp-a", "quic-b"};
  // The lists match `instruments` by position, so 1.25 s belongs to tcp-a and 0.75 s to quic-b.
  // The row reports the shorter drain under its own name, 750 ms from quic-b.
  in.load_samples = {drained_after(1.25), drained_after(0.75)};
  in.icmp_samples = {at(T + 5, 10.0), at(T + 6, 12.0)};
  // Eleven replies and one loss make the "wan" leg: 12 samples with a loss of 1/12.
  in.pairs = join(run(11, T + 1, 8.0), {at(T + 20, lost)});
  // The 30 ms here stays out of the "wan" figures, whose maximum is 8. It counts only in "pairs",
  // as the 13th pair and the one with a lost router echo; the lost anchor comes from the list
  // above.
  in.lost_pairs = std::vector<Sample>{at(T + 21, 30.0)};
  in.observed = {{.key = "http-z",
                  .samples = {at(T + 1, 40.0), at(T + 2, 44.0)},
                  .phases = {{"connect", {at(T + 1, 5.0)}}, {"tls", {at(T + 1, 9.0)}}, {"wait", {at(T + 1, 20.0)}}}}};
  in.check_windows = {{.start = T - 400, .end = T - 200}};  // ended before the minute's samples
  in.rx_bps = 2500.5;
  // A rate of zero and a missing rate differ in the text: tx_bps is written as 0.0, while tx_pps
  // below has no key at all.
  in.tx_bps = 0.0;
  in.rx_pps = 3.0;
  in.tx_pps = std::nullopt;
  std::vector<tolvaran::traffic::CounterSample> readings;
  // 61 readings span 60 s. The counters rise by 10 bytes and one packet a second, which gives 600
  // bytes, 60 packets and a mean equal to the peak.
  for (int i = 0; i <= 60; ++i) {
    const auto k = static_cast<std::uint64_t>(i);
    readings.push_back({.t = T + i, .counters = {.rx_bytes = 10 * k, .tx_bytes = 0, .rx_packets = k, .tx_packets = 0}});
  }
  in.traffic = tolvaran::traffic::summarise(readings);
  tolvaran::platform::WifiReading reading;
  reading.rssi_dbm = -58;
  reading.band_mhz = 5180;
  // Written as 867: the link keeps whole megabits, rounded and not cut.
  reading.tx_rate_mbps = 866.5;
  in.link = tolvaran::wifi::link_of(reading);
  // A network without a public address leaves that key out of the text.
  in.network = wire::Network{.fingerprint = "ab12", .kind = wire::NetworkKind::private_, .gateway = "192.168.1.1",
                             .public_addr = std::nullopt};
  in.vpn = wire::Vpn{.iface = "wg0", .type = vpn::TunnelType::wireguard, .scope = vpn::Scope::partial,
                     .via = {"tcp-a"}, .probed = 2, .since = 1699999000};
  in.blocked = {blocked(1)};
  in.outage = OutageLeg::wan;
  in.tz_offset_s = 3600;
  in.metered = true;
  in.captive = true;
  return in;
}

// The bytes of full_inputs() in the fixed order of the keys. A new or moved key changes this text,
// and so does a number printed in another form.
const std::string full_text =
    R"({"type":"minute","ts":1700000040,)"
    R"("local":{"count":4,"loss":0.25,"p50":2.0,"p75":3.0,"p95":3.0,"jitter":1.0,"last":3.0,"max":3.0},)"
    R"("edge":{"count":2,"loss":0.0,"p50":5.0,"p75":6.0,"p95":6.0,"jitter":2.0,"last":6.0,"max":6.0},)"
    R"("internet":{"count":3,"loss":0.0,"p50":12.0,"p75":20.0,"p95":20.0,"jitter":1.0,"last":20.0,"max":20.0},)"
    R"("wan":{"count":12,"loss":0.08333333333333333,"p50":8.0,"p75":8.0,"p95":8.0,"jitter":0.0,"last":8.0,"max":8.0},)"
    R"("pairs":{"count":13,"router_lost":1,"anchor_lost":1},"instruments":["tcp-a","quic-b"],)"
    R"("observed":{"http-z":{"count":2,"loss":0.0,"p50":42.0,"p75":44.0,"p95":44.0,"jitter":4.0,"last":44.0,"max":44.0,)"
    R"("phases":{"connect":{"count":1,"loss":0.0,"p50":5.0,"p75":5.0,"p95":5.0,"jitter":0.0,"last":5.0,"max":5.0},)"
    R"("tls":{"count":1,"loss":0.0,"p50":9.0,"p75":9.0,"p95":9.0,"jitter":0.0,"last":9.0,"max":9.0},)"
    R"("wait":{"count":1,"loss":0.0,"p50":20.0,"p75":20.0,"p95":20.0,"jitter":0.0,"last":20.0,"max":20.0}}}},)"
    R"("lag_icmp":15.0,"lag_idle":30.9,"lag_loaded":80.0,)"
    R"("drain_ms":750.0,"drain_settled":true,"drain_source":"quic-b",)"
    R"("rx_bps":2500.5,"tx_bps":0.0,"rx_pps":3.0,)"
    R"("traffic":{"span_s":60.0,"rx_bytes":600,"tx_bytes":0,"rx_packets":60,"tx_packets":0,"rx_mean_bps":10.0,)"
    R"("tx_mean_bps":0.0,"rx_peak_bps":10.0,"tx_peak_bps":0.0,"rx_mean_pps":1.0,"tx_mean_pps":0.0,"rx_peak_pps":1.0,)"
    R"("tx_peak_pps":0.0},"load":"loaded","link":{"kind":"wifi","rssi_dbm":-58,"band_mhz":5180,"tx_rate_mbps":867},)"
    R"("network":{"fingerprint":"ab12","kind":"private","gateway":"192.168.1.1"},"metered":true,"tz_offset_s":3600,)"
    R"("vpn":{"iface":"wg0","type":"wireguard","scope":"partial","via":["tcp-a"],"probed":2,"since":1699999000},)"
    R"("blocked":[{"leg":"internet","instrument":"tcp-1","reason":"refused","since":1699990001}],)"
    R"("captive":true,"outage":"wan"})";

// A traffic summary over `span` with one mean set; the others 0.
minute::MinuteTraffic traffic_of(double span, double minute::MinuteTraffic::*mean, double value) {
  // The pointer to a member lets one helper put a value, including one that is not finite, into
  // any of the means.
  minute::MinuteTraffic t;
  t.span_s = span;
  t.*mean = value;
  return t;
}

// The fewest inputs a row is built from: one router sample.
MinuteInputs bare_inputs() {
  MinuteInputs in;
  in.now = T;
  in.local_samples = {at(T, 1.0)};
  in.link = wire::Link::of_kind(platform::IfaceKind::other);
  return in;
}

}  // namespace

TEST(MinuteBuild, GoldenBytesReadBackEqual) {
  const MinuteRow row = MinuteRow::build(full_inputs());
  // Three checks in a row: the text matches the golden one, reading it gives an equal row, and
  // writing that row again gives the same bytes. The last catches a reader that drops something
  // the comparison of rows would not see.
  const std::string text = row.to_json();
  EXPECT_EQ(text, full_text);
  auto back = MinuteRow::read(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, row);
  EXPECT_EQ(back->to_json(), text);
}

TEST(MinuteBuild, FieldsFromTheInputs) {
  struct Case {
    const char* name;
    void (*change)(MinuteInputs&);
    std::vector<std::string> present;  // parts of the row's text
    std::vector<std::string> absent;
  };
  // Each row names one change to the bare inputs and pieces of text that must or must not follow.
  // The load is judged over all internet samples at once: 10 loaded and 1 idle give "mixed",
  // although the first instrument alone would be fully loaded. In the traffic rows, one value that
  // is not finite, be it a mean or the span, drops the whole "traffic" object and not just that
  // key.
  const Case cases[] = {
      {"no edge lists", [](MinuteInputs&) {}, {R"("edge":null)"}, {}},
      {"edge lists that are all empty", [](MinuteInputs& in) { in.edge_samples = {{}, {}}; },
       {R"("edge":{"count":0,"loss":null,)"}, {}},
      {"no paired probe", [](MinuteInputs&) {}, {}, {R"("wan")", R"("pairs")"}},
      {"4 pair samples: the leg holds only the count",
       [](MinuteInputs& in) { in.pairs = run(4, T, 8.0); },
       {R"("wan":{"count":4,"loss":null,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})",
        R"("pairs":{"count":4,"router_lost":0,"anchor_lost":0})"},
       {}},
      {"a paired probe without pairs", [](MinuteInputs& in) { in.pairs = std::vector<Sample>{}; },
       {R"("wan":{"count":0,)"}, {R"("pairs")"}},
      {"only router echoes lost", [](MinuteInputs& in) {
         // An empty but present list means a paired probe is running, unlike the unset one of the
         // bare inputs. Both entries of lost_pairs count as lost router echoes, and the one
         // without a time is a lost anchor as well: count 2, router_lost 2, anchor_lost 1.
         in.pairs = std::vector<Sample>{};
         in.lost_pairs = std::vector<Sample>{at(T, lost), at(T + 1, 9.0)};
       },
       {R"("pairs":{"count":2,"router_lost":2,"anchor_lost":1})"}, {}},
      {"a sample at a check window's end, none loaded",
       [](MinuteInputs& in) {
         // The first window ended long before the samples. The second one covers T + 1 and ends
         // exactly on the sample at T + 2, so the minute reads as a check even though neither
         // sample is marked as loaded.
         in.internet_samples = {{at(T + 1, 10.0)}, {at(T + 2, 10.0)}};
         in.check_windows = {{.start = T - 100, .end = T - 50}, {.start = T - 10, .end = T + 2}};
       },
       {R"("load":"check")"}, {}},
      {"a sample at a check window's start",
       [](MinuteInputs& in) {
         // The only sample falls on the very start of the window, so the start has to count as
         // inside.
         in.internet_samples = {{at(T + 1, 10.0)}};
         in.check_windows = {{.start = T + 1, .end = T + 9}};
       },
       {R"("load":"check")"}, {}},
      {"samples outside every check window",
       [](MinuteInputs& in) {
         // The sample lies half a second before one window and half a second after the other. With
         // no check to account for it, its own loaded mark decides.
         in.internet_samples = {{at(T + 1, 10.0, true)}};
         in.check_windows = {{.start = T + 1.5, .end = T + 9}, {.start = T - 9, .end = T + 0.5}};
       },
       {R"("load":"loaded")"}, {}},
      {"the load of all internet samples together",
       [](MinuteInputs& in) { in.internet_samples = {run(5, T, 10.0, true), join(run(5, T, 10.0, true), run(1, T, 9.0))}; },
       {R"("load":"mixed")"}, {}},
      {"no internet samples", [](MinuteInputs&) {}, {R"("load":"idle")"}, {}},
      {"an ICMP instrument that lost everything",
       [](MinuteInputs& in) { in.icmp_samples = run(3, T, lost); }, {R"("lag_icmp":1500.0)"}, {}},
      {"no ICMP samples", [](MinuteInputs&) {}, {R"("lag_icmp":null)"}, {}},
      {"the drain of an instrument past the named ones",
       [](MinuteInputs& in) {
         // The quicker drain belongs to the second list, which has no name here. The drain is then
         // left out altogether; the 1250 ms of tcp-a is not used in its place. The idle and loaded
         // lag stay, as they need no name.
         in.instruments = {"tcp-a"};
         in.load_samples = {drained_after(1.25), drained_after(0.75)};
       },
       {R"("lag_idle":30.9,"lag_loaded":80.0,"rx_bps")"},
       {R"("drain_ms")", R"("drain_settled")", R"("drain_source")", R"("drain_unresolved")"}},
      {"an unresolved drain has no time",
       [](MinuteInputs& in) {
         // quic-b answers in 21 ms only half a second after the load, with no slow reply in
         // between to time a drain by. It is still chosen over the settled 1250 ms of tcp-a, and
         // the row says so with drain_unresolved instead of a time.
         in.instruments = {"tcp-a", "quic-b"};
         // The first reply after the load is already back to normal.
         in.load_samples = {drained_after(1.25), join(run(10, T - 230, 20.0), run(10, T - 209, 80.0, true))};
         in.load_samples[1].push_back(at(T - 199.5, 21.0));
       },
       {R"("drain_source":"quic-b","drain_unresolved":true)"}, {R"("drain_ms")", R"("drain_settled")"}},
      {"a traffic summary", [](MinuteInputs& in) { in.traffic = traffic_of(60.0, &minute::MinuteTraffic::rx_mean_bps, 10.0); },
       {R"("traffic":{"span_s":60.0,)", R"("rx_mean_bps":10.0,)"}, {}},
      {"a traffic mean that is not a number",
       [](MinuteInputs& in) { in.traffic = traffic_of(60.0, &minute::MinuteTraffic::rx_mean_bps, std::nan("")); },
       {}, {R"("traffic")"}},
      {"a traffic mean that is endless",
       [](MinuteInputs& in) { in.traffic = traffic_of(60.0, &minute::MinuteTraffic::tx_mean_pps, -INFINITY); },
       {}, {R"("traffic")"}},
      {"a traffic span that is endless",
       [](MinuteInputs& in) { in.traffic = traffic_of(INFINITY, &minute::MinuteTraffic::rx_mean_bps, 0.0); },
       {}, {R"("traffic")"}},
  };
  for (const Case& c : cases) {
    // Fresh inputs for each case, because build takes them over by move and a change must not leak
    // into the next row.
    MinuteInputs in = bare_inputs();
    c.change(in);
    const MinuteRow row = MinuteRow::build(std::move(in));
    const std::string text = row.to_json();
    // Searching for pieces keeps a case independent of the keys it is not about. The case name is
    // printed with the piece, since many rows look for similar text.
    for (const std::string& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part;
    for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": " << part;
    auto back = MinuteRow::read(text);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
    // Compares the texts, not the rows, so what counts is that nothing written is lost or altered
    // on the way back.
    EXPECT_EQ(back->to_json(), text) << c.name;
  }
}

TEST(MinuteBuild, KeepsTheFirstSixteenBlockedProbes) {
  MinuteInputs in = bare_inputs();
  // Four more than a row may hold. Numbers 0 to 15 stay in their order, and 16 to 19 are dropped
  // without failing the build.
  for (int i = 0; i < 20; ++i) in.blocked.push_back(blocked(i));
  const MinuteRow row = MinuteRow::build(std::move(in));
  ASSERT_EQ(row.blocked.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(row.blocked[static_cast<std::size_t>(i)], blocked(i));
}

TEST(MinuteBuild, MinuteOfTheBuildTime) {
  MinuteInputs in = bare_inputs();
  in.now = 119.9;
  EXPECT_EQ(MinuteRow::build(std::move(in)).ts, 60);
  in = bare_inputs();
  // The minute is rounded down, not towards zero: -30 belongs to the minute that starts at -60,
  // while cutting the quotient would give 0. In the same way 119.9 gives 60 and not 120.
  in.now = -30.0;
  EXPECT_EQ(MinuteRow::build(std::move(in)).ts, -60);
}

TEST(MinuteRowViews, FarLeg) {
  // A row with a "wan" gives it unchanged, even one that holds only a count.
  MinuteInputs with_pairs = bare_inputs();
  // Four pairs are too few for percentiles, so "wan" holds a count and nothing else. The view must
  // return it as it is and not fall back on the internet samples, although those would give full
  // figures.
  with_pairs.pairs = run(4, T, 8.0);
  with_pairs.internet_samples = {run(3, T, 30.0)};
  const MinuteRow counted = MinuteRow::build(std::move(with_pairs));
  EXPECT_EQ(counted.far_leg(), Stats{.count = 4});

  // Without it: the internet leg less the local one.
  MinuteInputs without = bare_inputs();
  // With no paired probe the local median is taken off the internet one: 30.5 - 2.0 = 28.5. The
  // count of 3 is that of a single leg, not a sum of both.
  without.local_samples = run(3, T, 2.0);
  without.internet_samples = {run(3, T, 30.5)};
  const Stats far = MinuteRow::build(std::move(without)).far_leg();
  EXPECT_EQ(far.count, 3u);
  EXPECT_EQ(far.p50, 28.5);
  EXPECT_EQ(far.loss, 0.0);
}

TEST(MinuteRowViews, LossMinute) {
  MinuteInputs in = bare_inputs();
  // The last second of the minute, so the timestamp still has to come out as T.
  in.now = T + 59;
  // Two pairs plus one entry in lost_pairs give a count of 3. That entry has no time either, so it
  // counts as a lost router echo and as a lost anchor.
  in.pairs = run(2, T, 8.0);
  in.lost_pairs = std::vector<Sample>{at(T, lost)};
  const MinuteRow no_network = MinuteRow::build(std::move(in));
  const auto m = no_network.loss_minute();
  EXPECT_EQ(m.ts, static_cast<std::int64_t>(T));
  EXPECT_FALSE(m.network.has_value());
  EXPECT_EQ(m.pairs, (minute::PairCounts{.count = 3, .router_lost = 1, .anchor_lost = 1}));

  // Changes a finished row directly, which shows that the view reads the row's own fields and
  // needs nothing from the inputs. Of the network only the fingerprint is passed on.
  MinuteRow on_network = no_network;
  on_network.network = wire::Network{.fingerprint = "ab12", .kind = wire::NetworkKind::private_,
                                     .gateway = std::nullopt, .public_addr = std::nullopt};
  // A row without pairs gives a loss minute without them, not one with zero counts, so a minute
  // that was not measured cannot be taken for one without loss.
  on_network.pairs.reset();
  const auto n = on_network.loss_minute();
  EXPECT_EQ(n.network, "ab12");
  EXPECT_FALSE(n.pairs.has_value());
}
