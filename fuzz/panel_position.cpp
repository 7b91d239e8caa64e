// panel-position.json as the panel reads it: refused with a sentence, or a position that writes,
// reads back and writes the same bytes.
#include "support.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/panel/window/rect.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::panel::anchor::Saved;

TOLVARAN_FUZZ_TARGET(panel_position) {
  if (size > tolvaran::StateDir::panel_position.cap) return 0;  // the panel reads no more
  fuzz::check_reader(fuzz::text_of(data, size), &Saved::read, fuzz::own_writer);
  return 0;
}
