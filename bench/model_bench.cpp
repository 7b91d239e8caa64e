#include <benchmark/benchmark.h>

#include "tolvaran/model/json.hpp"

namespace {

void BM_FormatF64(benchmark::State& state) {
  double x = 1700000000.123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvaran::json::format_f64(x));
    x += 0.001;
  }
}
BENCHMARK(BM_FormatF64);

}  // namespace
