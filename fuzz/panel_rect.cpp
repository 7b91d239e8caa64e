// The status item's rectangle as the panel reads it (an object of up to four numbers or an array
// of at most four): refused with a sentence, or a rectangle that writes, reads back and writes
// the same bytes.
#include "support.hpp"
#include "tolvaran/panel/window/rect.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::panel::Rect;

TOLVARAN_FUZZ_TARGET(panel_rect) {
  if (size > 16384) return 0;  // the panel reads no more of tray-anchor.json
  fuzz::check_reader(fuzz::text_of(data, size), &Rect::read, fuzz::own_writer);
  return 0;
}
