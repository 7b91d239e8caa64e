// The update notice the daemon keeps in meta `update_notice` and writes as live.json's `update`:
// refused with a sentence, or a notice that writes, reads back and writes the same bytes.
#include "support.hpp"
#include "tolvaran/core/wire/update_notice.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::update::UpdateNotice;

TOLVARAN_FUZZ_TARGET(update_notice) {
  fuzz::check_reader(fuzz::text_of(data, size), &UpdateNotice::read, fuzz::own_writer);
  return 0;
}
