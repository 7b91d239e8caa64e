// The speed-check failure words (spec/check-failures.json), read as the built-in table is.
#include "support.hpp"
#include "tolvaran/model/figures.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::figures::CheckFailures;

TOLVARAN_FUZZ_TARGET(check_failures) {
  fuzz::check_reader(fuzz::text_of(data, size), &CheckFailures::read, fuzz::compact);
  return 0;
}
