#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/series.hpp"

namespace {

using tolvaran::Sample;
using tolvaran::Series;

void BM_FormatF64(benchmark::State& state) {
  double x = 1700000000.123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvaran::json::format_f64(x));
    x += 0.001;
  }
}
BENCHMARK(BM_FormatF64);

void BM_RoundHalfEven(benchmark::State& state) {
  const auto decimals = static_cast<unsigned>(state.range(0));
  double x = 12.345678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvaran::round_half_even(decimals, x));
    x += 0.0137;
  }
}
BENCHMARK(BM_RoundHalfEven)->Arg(0)->Arg(2)->Arg(3);

// A shared series as the agent keeps it: one attempt every 500 ms over its whole 1830-second
// window (3660 samples), replies around 20 ms with one loss in fifty.
constexpr double kStart = 1700000000.0;
constexpr int kFull = 3660;

Series full_series() {
  std::mt19937_64 rng(42);
  std::gamma_distribution<double> rtt(4.0, 5.0);
  Series s(Series::shared_window_s);
  for (int i = 0; i < kFull; ++i) {
    Sample sample;
    sample.at = kStart + 0.5 * (i + 1);
    if (rng() % 50 != 0) sample.rtt = rtt(rng);
    s.add(sample);
  }
  return s;
}

void BM_SeriesSinceFullWindow(benchmark::State& state) {
  const Series s = full_series();
  const double now = kStart + 0.5 * kFull;
  for (auto _ : state) {
    auto window = s.since(Series::shared_window_s, now);
    benchmark::DoNotOptimize(window.data());
    if (window.size() != static_cast<std::size_t>(kFull)) state.SkipWithError("window lost samples");
  }
  state.SetItemsProcessed(state.iterations() * kFull);
}
BENCHMARK(BM_SeriesSinceFullWindow);

void BM_SeriesSinceLast30s(benchmark::State& state) {
  const Series s = full_series();
  const double now = kStart + 0.5 * kFull;
  for (auto _ : state) {
    auto window = s.since(30.0, now);
    benchmark::DoNotOptimize(window.data());
  }
}
BENCHMARK(BM_SeriesSinceLast30s);

void BM_SeriesStats3660(benchmark::State& state) {
  const Series s = full_series();
  const std::vector<Sample> samples(s.samples().begin(), s.samples().end());
  for (auto _ : state) {
    auto stats = Series::stats(samples);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * kFull);
}
BENCHMARK(BM_SeriesStats3660);

void BM_SeriesAddInOrder(benchmark::State& state) {
  Series s = full_series();
  double at = kStart + 0.5 * kFull;
  for (auto _ : state) {
    at += 0.5;
    s.add(Sample{20.0, at, false});
  }
}
BENCHMARK(BM_SeriesAddInOrder);

// A week of minutes (10080) into the three verdict bases, then the verdicts of every profile:
// what a report over the full history costs.
void BM_AppsWeek(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::gamma_distribution<double> p95(4.0, 8.0);
  const tolvaran::load::Tag loads[] = {tolvaran::load::Tag::idle, tolvaran::load::Tag::loaded,
                                       tolvaran::load::Tag::mixed, tolvaran::load::Tag::check};
  std::vector<tolvaran::apps::MinuteFigures> week(10080);
  for (auto& m : week) {
    m.internet_p95_ms = p95(rng);
    m.internet_loss = (rng() % 100 == 0) ? 0.02 : 0.0;
    m.local_p95_ms = 2.0;
    m.far_p95_ms = *m.internet_p95_ms - 2.0;
    m.load = loads[rng() % 4];
    m.state = tolvaran::StateWord::ok;
  }
  (void)tolvaran::apps::spec();
  for (auto _ : state) {
    const auto measured = tolvaran::apps::measure(week, 87.2, 21.0, true);
    auto verdicts = tolvaran::apps::verdicts(measured);
    benchmark::DoNotOptimize(verdicts.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(week.size()));
}
BENCHMARK(BM_AppsWeek);

}  // namespace
