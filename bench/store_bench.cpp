// The history queries the agent, the panel and the reports run most, over a full week of
// history: 10080 minutes, a speed check every two hours and the journal events of a bumpy week.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/store/store.hpp"
#include "support/test_files.hpp"
#include "week.hpp"

namespace {

using tolvaran::EventLeg;
using tolvaran::MinuteRow;
using tolvaran::OpenEventKind;
using tolvaran::Severity;
using tolvaran::bench_week::stats_of;
using tolvaran::Store;
using tolvaran::TestRecord;

constexpr std::int64_t kEnd = tolvaran::bench_week::end_ts;
constexpr std::int64_t kWeekMinutes = tolvaran::bench_week::week_minutes;
constexpr double kAt = kEnd + 30.0;
const std::string kHome(64, 'a');
const std::string kOffice(64, 'b');

// A minute as the agent builds it: every leg, a few observed instruments with their phases, the
// Wi-Fi link, the network with its public address and the minute's own traffic.
MinuteRow minute_at(std::mt19937_64& rng, std::int64_t ts, const std::string& network) {
  MinuteRow m;
  m.ts = ts;
  m.local = stats_of(rng, 2.0);
  m.edge = stats_of(rng, 8.0);
  m.internet = stats_of(rng, 18.0);
  m.wan = stats_of(rng, 16.0);
  m.pairs = tolvaran::PairCounts{.count = 118, .router_lost = 0, .anchor_lost = 1};
  m.instruments = {"icmp-anchor", "tcp-a", "quic-b", "dns-system", "http-z"};
  for (const char* key : {"dns-system", "http-z", "quic-b", "tcp-a"}) {
    tolvaran::ObservedStats o;
    o.stats = stats_of(rng, 20.0);
    if (std::string(key) == "http-z") {
      o.phases["connect"] = stats_of(rng, 10.0);
      o.phases["tls"] = stats_of(rng, 12.0);
      o.phases["wait"] = stats_of(rng, 25.0);
    }
    m.observed[key] = o;
  }
  m.lag_icmp = 21.5;
  m.lag_idle = 20.0;
  m.lag_loaded = 48.25;
  m.rx_bps = 125000.5;
  m.tx_bps = 4000.0;
  m.rx_pps = 90.0;
  m.tx_pps = 45.5;
  m.traffic = tolvaran::MinuteTraffic{.span_s = 58.5,
                                      .rx_bytes = 7312529,
                                      .tx_bytes = 234000,
                                      .rx_packets = 5265,
                                      .tx_packets = 2662,
                                      .rx_mean_bps = 125000.5,
                                      .tx_mean_bps = 4000.0,
                                      .rx_peak_bps = 400000.0,
                                      .tx_peak_bps = std::nullopt,
                                      .rx_mean_pps = 90.0,
                                      .tx_mean_pps = 45.5,
                                      .rx_peak_pps = std::nullopt,
                                      .tx_peak_pps = 120.0};
  m.load = tolvaran::load::Tag::idle;
  m.link = tolvaran::wire::Link::of_kind(tolvaran::platform::IfaceKind::wifi);
  m.link.rssi_dbm = -58;
  m.link.noise_dbm = -92;
  m.link.band_mhz = 5500;
  m.link.width_mhz = 80;
  m.link.tx_rate_mbps = 866;
  m.link.phy = "802.11ax";
  tolvaran::wire::Network n;
  n.fingerprint = network;
  n.gateway = "192.168.1.1";
  n.public_addr = tolvaran::wire::PublicAddr{.ip = "203.0.113.7", .country = "DE", .colo = "FRA"};
  m.network = n;
  m.tz_offset_s = 3600;
  // One minute in two hundred behind a sign-in page.
  m.captive = rng() % 200 == 0;
  return m;
}

// history.db with a week in it, made once for every benchmark and removed at exit.
class Week {
 public:
  Week() {
    auto s = Store::open(tolvaran::StateDir(dir_.path()) / tolvaran::StateDir::history);
    if (!s) std::abort();
    store_ = std::make_unique<Store>(std::move(*s));
    fill();
  }
  ~Week() { store_.reset(); }  // closed before its folder goes
  Store& store() { return *store_; }

 private:
  void fill() {
    std::mt19937_64 rng(11);
    // The office network for an afternoon on two weekdays; a few minutes missing every day.
    for (std::int64_t i = kWeekMinutes - 1; i >= 0; --i) {
      const std::int64_t ts = kEnd - i * 60;
      const std::int64_t minute_of_day = (ts / 60) % 1440;
      if (minute_of_day >= 180 && minute_of_day < 186) continue;
      const bool office = (i / 1440 == 2 || i / 1440 == 4) && minute_of_day >= 780 && minute_of_day < 1020;
      if (!store_->put_minute(minute_at(rng, ts, office ? kOffice : kHome))) std::abort();
    }
    // A content check every two hours on the network of its minute; every sixth through a tunnel.
    for (std::int64_t ts = kEnd - 7 * 86400 + 600, k = 0; ts <= kEnd; ts += 7200, ++k) {
      TestRecord t;
      t.kind = tolvaran::wire::TestKind::content;
      t.ts = ts;
      t.engine = "cloudflare";
      t.down_mbps = 250.0 + static_cast<double>(k % 17);
      t.up_mbps = 40.0;
      t.ping_idle = 18.0;
      t.ping_loaded = 60.0;
      t.jitter = 2.0;
      t.bytes = 250'000'000;
      t.ok = k % 25 != 0;
      t.network.fingerprint = kHome;
      if (k % 6 == 0) t.vpn = "utun3";
      t.band_mhz = 5500;
      if (!store_->put_test(t)) std::abort();
    }
    // The journal of a bumpy week: outages and disruptions every few hours, band changes, VPN
    // sessions and Wi-Fi changes in between.
    const char* kinds[] = {"outage", "disruption", "disruption", "band-change", "vpn", "wifi-roam", "dns-failing"};
    for (std::int64_t ts = kEnd - 7 * 86400 + 300, k = 0; ts < kEnd; ts += 2400, ++k) {
      const char* kind = kinds[k % 7];
      auto id =
          store_->open_event(ts, OpenEventKind(kind), Severity::warn, EventLeg::wan,
                             "the provider's edge stopped answering");
      if (!id || !store_->close_event(*id, ts + 30 + (k % 11) * 20)) std::abort();
    }
  }

  tolvaran::test_support::TempDir dir_{"tolvaran-store-bench"};
  std::unique_ptr<Store> store_;
};

Week& week() {
  static Week w;
  return w;
}

void BM_Reliability(benchmark::State& state) {
  Store& s = week().store();
  for (auto _ : state) {
    auto figure = s.reliability(kAt);
    if (!figure || !figure->score) state.SkipWithError("no reliability figure");
    benchmark::DoNotOptimize(figure);
  }
}
BENCHMARK(BM_Reliability)->Unit(benchmark::kMillisecond);

void BM_MinutesSince24h(benchmark::State& state) {
  Store& s = week().store();
  for (auto _ : state) {
    auto minutes = s.minutes_since(kEnd - 86400);
    if (!minutes || minutes->size() < 1400) state.SkipWithError("a day of minutes did not read");
    benchmark::DoNotOptimize(minutes);
  }
  state.SetItemsProcessed(state.iterations() * 1440);
}
BENCHMARK(BM_MinutesSince24h)->Unit(benchmark::kMillisecond);

// The share of the day's read that is the strict reader itself: one stored minute's text.
void BM_MinuteRowRead(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const std::string text = minute_at(rng, kEnd, kHome).to_json();
  for (auto _ : state) {
    auto row = MinuteRow::read(text);
    if (!row) state.SkipWithError("the minute did not read");
    benchmark::DoNotOptimize(row);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MinuteRowRead)->Unit(benchmark::kMicrosecond);

void BM_SpeedHistory(benchmark::State& state) {
  Store& s = week().store();
  for (auto _ : state) {
    auto history = s.speed_history(kHome, std::nullopt, kAt);
    if (!history || history->empty()) state.SkipWithError("no speed history");
    benchmark::DoNotOptimize(history);
  }
}
BENCHMARK(BM_SpeedHistory)->Unit(benchmark::kMicrosecond);

void BM_RoundTripsSince24h(benchmark::State& state) {
  Store& s = week().store();
  for (auto _ : state) {
    auto trips = s.round_trips_since(kEnd - 86400);
    benchmark::DoNotOptimize(trips);
  }
}
BENCHMARK(BM_RoundTripsSince24h)->Unit(benchmark::kMicrosecond);

// The write the agent makes every minute: the row, its network number and its upload line in one
// transaction.
void BM_PutMinute(benchmark::State& state) {
  Store& s = week().store();
  std::mt19937_64 rng(5);
  std::int64_t ts = kEnd + 60;
  const MinuteRow row = minute_at(rng, ts, kHome);
  for (auto _ : state) {
    MinuteRow m = row;
    m.ts = ts;  // overwrites the same few rows, so the other figures see the same week
    if (!s.put_minute(m)) state.SkipWithError("the minute was not stored");
    ts = ts == kEnd + 600 ? kEnd + 60 : ts + 60;
  }
}
BENCHMARK(BM_PutMinute)->Unit(benchmark::kMicrosecond);

}  // namespace
