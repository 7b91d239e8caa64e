// The updater's verdict in update-result.json (an object, or an array of the five members):
// refused with a sentence, or a verdict that writes, reads back and writes the same bytes; the
// running agent's correction of it never fails either.
#include "support.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::update_result::UpdateResult;

TOLVARAN_FUZZ_TARGET(update_result) {
  auto result = fuzz::check_reader(fuzz::text_of(data, size), &UpdateResult::read, fuzz::own_writer);
  if (result) {
    const UpdateResult corrected = tolvaran::autoupdate::correct_result(*result, 1700000042);
    if (corrected.message && result->message && !tolvaran::utf8::valid(*corrected.message) &&
        tolvaran::utf8::valid(*result->message)) {
      fuzz::fail("a corrected message is not UTF-8", *corrected.message);
    }
  }
  return 0;
}
