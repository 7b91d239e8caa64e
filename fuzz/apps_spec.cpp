// The per-app verdicts table (spec/apps.json), read as the built-in table is.
#include "support.hpp"
#include "tolvaran/model/apps.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::apps::AppsSpec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_reader(fuzz::text_of(data, size), &AppsSpec::read, fuzz::compact);
  return 0;
}
