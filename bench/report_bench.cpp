// A 24-hour report from a week of history: gathering the window from history.db (the store's
// reads and the strict reader of every row) and building the report from what was gathered (the
// figures, the verdict and the sentences), apart and together.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/report/build.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/store/store.hpp"
#include "support/test_files.hpp"
#include "week.hpp"

namespace {

namespace fs = std::filesystem;
using tolvaran::MinuteRow;
using tolvaran::bench_week::stats_of;
using tolvaran::Store;
using tolvaran::TestRecord;
namespace reportfile = tolvaran::reportfile;

constexpr std::int64_t kEnd = tolvaran::bench_week::end_ts;
constexpr std::int64_t kWeekMinutes = tolvaran::bench_week::week_minutes;
const std::string kHome(64, 'a');

MinuteRow minute_at(std::mt19937_64& rng, std::int64_t ts) {
  MinuteRow m;
  m.ts = ts;
  m.local = stats_of(rng, 2.0);
  m.edge = stats_of(rng, 8.0);
  m.internet = stats_of(rng, 18.0);
  m.instruments = {"icmp-anchor", "tcp-a", "quic-b", "dns-system", "http-z"};
  for (const char* key : {"dns-system", "http-z", "quic-b", "tcp-a"}) {
    tolvaran::ObservedStats o;
    o.stats = stats_of(rng, 20.0);
    m.observed[key] = o;
  }
  m.load = rng() % 3 == 0 ? tolvaran::load::Tag::loaded : tolvaran::load::Tag::idle;
  m.link = tolvaran::wire::Link::of_kind(tolvaran::platform::IfaceKind::wifi);
  m.link.rssi_dbm = -50 - static_cast<std::int32_t>(rng() % 30);
  m.link.band_mhz = 5500;
  m.link.tx_rate_mbps = 866;
  tolvaran::wire::Network n;
  n.fingerprint = kHome;
  n.gateway = "192.168.1.1";
  n.public_addr = tolvaran::wire::PublicAddr{.ip = "203.0.113.7", .country = "DE", .colo = "FRA"};
  m.network = n;
  return m;
}

// A state directory whose history.db holds a week: a minute every minute, a speed check every two
// hours and a journal event every 40 minutes. Made once, removed at exit.
class Week {
 public:
  Week() {
    auto s = Store::open(tolvaran::StateDir(dir_.path()) / tolvaran::StateDir::history);
    if (!s) std::abort();
    std::mt19937_64 rng(7);
    for (std::int64_t i = kWeekMinutes - 1; i >= 0; --i) {
      if (!s->put_minute(minute_at(rng, kEnd - i * 60))) std::abort();
    }
    for (std::int64_t ts = kEnd - 7 * 86400 + 600, k = 0; ts <= kEnd; ts += 7200, ++k) {
      TestRecord t;
      t.kind = "content";
      t.ts = ts;
      t.engine = "cloudflare";
      t.down_mbps = 250.0 + static_cast<double>(k % 17);
      t.up_mbps = 40.0;
      t.ok = true;
      t.network.fingerprint = kHome;
      t.band_mhz = 5500;
      if (!s->put_test(t)) std::abort();
    }
    const char* kinds[] = {"outage", "disruption", "roam", "band-change", "disassociate"};
    const char* legs[] = {"local", "wan", "isp", "beyond"};
    for (std::int64_t ts = kEnd - 7 * 86400 + 300, k = 0; ts < kEnd; ts += 2400, ++k) {
      auto id = s->open_event(ts, kinds[k % 5], "warn", legs[k % 4], "bench");
      if (!id || !s->close_event(*id, ts + 30 + (k % 11) * 20)) std::abort();
    }
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  tolvaran::test_support::TempDir dir_{"tolvaran-report-bench"};
};

Week& week() {
  static Week w;
  return w;
}

reportfile::GatherArgs day() { return reportfile::GatherArgs{24, kEnd + 30, 3600, "0.1.81", "Tolvaran", std::nullopt}; }

void BM_Gather24h(benchmark::State& state) {
  const fs::path dir = week().dir();
  for (auto _ : state) {
    auto g = reportfile::gather(dir, day());
    if (!g || g->minutes.size() != 1440) state.SkipWithError("the day did not gather");
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_Gather24h)->Unit(benchmark::kMillisecond);

void BM_Build24h(benchmark::State& state) {
  const auto gathered = reportfile::gather(week().dir(), day());
  if (!gathered) {
    state.SkipWithError("the day did not gather");
    return;
  }
  for (auto _ : state) {
    const reportfile::Report r = reportfile::build(*gathered);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Build24h)->Unit(benchmark::kMillisecond);

void BM_GatherAndBuild24h(benchmark::State& state) {
  const fs::path dir = week().dir();
  for (auto _ : state) {
    auto g = reportfile::gather(dir, day());
    if (!g) state.SkipWithError("the day did not gather");
    const reportfile::Report r = reportfile::build(*g);
    if (!reportfile::validate(r)) state.SkipWithError("the report does not pass its checks");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GatherAndBuild24h)->Unit(benchmark::kMillisecond);

}  // namespace
