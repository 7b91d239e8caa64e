// tray-anchor.json as the panel reads it: refused with a sentence, or an anchor that writes,
// reads back and writes the same bytes.
#include "support.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/panel/window/rect.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::panel::anchor::Anchor;

TOLVARAN_FUZZ_TARGET(tray_anchor) {
  if (size > tolvaran::StateDir::tray_anchor.cap) return 0;  // the panel reads no more
  fuzz::check_reader(fuzz::text_of(data, size), &Anchor::read, fuzz::own_writer);
  return 0;
}
