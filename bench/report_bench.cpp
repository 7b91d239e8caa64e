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
#include "report_week.hpp"

namespace {

namespace fs = std::filesystem;
using tolvaran::bench_week::week;
namespace reportfile = tolvaran::reportfile;

constexpr std::int64_t kEnd = tolvaran::bench_week::end_ts;

reportfile::GatherArgs day() { return reportfile::GatherArgs{24, kEnd + 30, 3600, "0.1.81", "Tolvaran", std::nullopt}; }

void BM_Gather24h(benchmark::State& state) {
  const fs::path dir = week().dir();
  for (auto _ : state) {
    auto g = reportfile::gather(tolvaran::StateDir(dir), day());
    if (!g || g->minutes.size() != 1440) state.SkipWithError("the day did not gather");
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_Gather24h)->Unit(benchmark::kMillisecond);

void BM_Build24h(benchmark::State& state) {
  const auto gathered = reportfile::gather(tolvaran::StateDir(week().dir()), day());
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
    auto g = reportfile::gather(tolvaran::StateDir(dir), day());
    if (!g) state.SkipWithError("the day did not gather");
    const reportfile::Report r = reportfile::build(*g);
    if (!reportfile::validate(r)) state.SkipWithError("the report does not pass its checks");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GatherAndBuild24h)->Unit(benchmark::kMillisecond);

}  // namespace
