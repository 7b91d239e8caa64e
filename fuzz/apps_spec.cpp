// The per-app verdicts table (spec/apps.json), read as the built-in table is.
#include "support.hpp"
#include "tolvaran/model/apps.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::apps::AppsSpec;

TOLVARAN_FUZZ_TARGET(apps_spec) {
  fuzz::check_reader(fuzz::text_of(data, size), &AppsSpec::read, fuzz::compact);
  return 0;
}
