// The recent-points file (recent.json), read as the panel and the report builder read it.
#include "support.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/recent.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::recent::RecentFile;

TOLVARAN_FUZZ_TARGET(recent_file) {
  if (size > tolvaran::StateDir::recent.cap) return 0;  // a reader takes no more
  fuzz::check_reader(fuzz::text_of(data, size), &RecentFile::read, fuzz::own_writer);
  return 0;
}
