// Drawing the tray's mark: a menu row's small mark, the status item's 36 px icon, redrawn on
// every change of the mark (goal: below 5 ms, a small share of the tray's one-second turn), and
// the largest application icon with its PNG encoding (a 2048 × 2048 canvas).
#include <benchmark/benchmark.h>

#include "tolvaran/agent/tray/icon.hpp"
#include "tolvaran/agent/tray/png.hpp"

namespace {

using namespace tolvaran;

void BM_DrawMark(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(icon::draw_mark(tray::TrayMark::scored(94, true), size, false));
}
BENCHMARK(BM_DrawMark)->Arg(16)->Arg(36)->Arg(72)->Unit(benchmark::kMicrosecond);

void BM_AppIcon1024(benchmark::State& state) {
  for (auto _ : state) {
    const auto rgba = icon::draw_app_icon(1024);
    benchmark::DoNotOptimize(png::encode_rgba(rgba, 1024));
  }
}
BENCHMARK(BM_AppIcon1024)->Unit(benchmark::kMillisecond);

}  // namespace
