// The cancel of a sign-in (connect-cancel.json), read as the daemon reads it in place.
#include "support.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/connect.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::connect::Cancel;

TOLVARAN_FUZZ_TARGET(connect_cancel) {
  if (size > tolvaran::statefile::state_json_cap) return 0;  // a reader takes no more
  fuzz::check_reader(fuzz::text_of(data, size), &Cancel::read, fuzz::own_writer);
  return 0;
}
