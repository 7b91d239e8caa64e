// The speed-check failure words (spec/check-failures.json), read as the built-in table is.
#include "support.hpp"
#include "tolvaran/model/figures.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::figures::CheckFailures;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_reader(fuzz::text_of(data, size), &CheckFailures::read, fuzz::compact);
  return 0;
}
