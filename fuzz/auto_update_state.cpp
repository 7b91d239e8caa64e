// The automatic-update state the daemon keeps in meta `auto_update_state`: refused with a
// sentence, or a state that writes, reads back and writes the same bytes.
#include "support.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::autoupdate::State;

TOLVARAN_FUZZ_TARGET(auto_update_state) {
  fuzz::check_reader(fuzz::text_of(data, size), &State::read, fuzz::own_writer);
  return 0;
}
