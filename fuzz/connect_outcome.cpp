// The connect outcome (connect-result.json), read as the panel reads it while it waits; its
// `open` and `message` may also be null.
#include "support.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/connect.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::connect::Outcome;

TOLVARAN_FUZZ_TARGET(connect_outcome) {
  if (size > tolvaran::statefile::state_json_cap) return 0;  // a reader takes no more
  fuzz::check_reader(fuzz::text_of(data, size), &Outcome::read, fuzz::own_writer);
  return 0;
}
