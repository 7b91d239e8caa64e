// The update ask's answer (update-answer.json), read as the command line reads it while it waits.
#include "support.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/updateask.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::updateask::Answer;

TOLVARAN_FUZZ_TARGET(update_answer) {
  if (size > tolvaran::statefile::state_json_cap) return 0;  // a reader takes no more
  fuzz::check_reader(fuzz::text_of(data, size), &Answer::read, fuzz::own_writer);
  return 0;
}
