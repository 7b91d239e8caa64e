// The live snapshot `live.json`, read as the `live` and `doctor` commands and the reports read it
// (strictly) and as the panel reads it (every key the agent may leave out defaulted): each
// refuses with a sentence or gives a document that writes, reads back and writes the same bytes,
// and a text the strict reader takes, the panel's reader takes to the same record.
#include "support.hpp"
#include "tolvaran/core/live/live_file.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::live::LiveFile;

TOLVARAN_FUZZ_TARGET(live_file) {
  const std::string_view text = fuzz::text_of(data, size);
  auto strict = fuzz::check_reader(text, &LiveFile::read, fuzz::own_writer);
  auto defaulted = fuzz::check_reader(text, &LiveFile::read_defaulted, fuzz::own_writer);
  if (strict && !defaulted) fuzz::fail("the panel's reader refuses a snapshot the strict one takes", defaulted.error().text());
  if (strict && !(*defaulted == *strict)) fuzz::fail("the panel's reader reads a snapshot as another record");
  return 0;
}
