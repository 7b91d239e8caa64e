// The main of the benchmarks that read the history as the programs do: the heap set up as every
// program's start sets it, so their figures are the programs' own.
#include <benchmark/benchmark.h>

#include "tolvaran/base/heap.hpp"

int main(int argc, char** argv) {
  tolvaran::heap::keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
