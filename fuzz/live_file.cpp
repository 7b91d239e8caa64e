// The live snapshot `live.json`, read strictly, as the panel reads it (every key the agent may
// leave out defaulted) and as the commands, the reports and the assistant read it (each member
// that does not read dropped): the first two refuse with a sentence or give a document that
// writes, reads back and writes the same bytes; a text the strict reader takes, the panel's reader
// and the lenient one take to the same record; and the lenient one takes any JSON document to a
// record that the strict reader reads back to the same record and bytes, and that it reads itself
// back to the same record.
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

  auto value = tolvaran::json::parse(text);
  if (!value) return 0;
  const tolvaran::live::Snapshot lenient = tolvaran::live::Snapshot::read(*value);
  if (strict && !(lenient.file == *strict)) fuzz::fail("the lenient reader reads a snapshot as another record");
  const std::string written = lenient.file.to_json();
  auto back = LiveFile::read(written);
  if (!back) fuzz::fail("the strict reader refuses what the lenient reading writes", back.error().text());
  if (!(*back == lenient.file)) fuzz::fail("the lenient reading's record reads back as another record", written);
  if (back->to_json() != written) fuzz::fail("the lenient reading's record writes other bytes the second time", written);
  auto again = tolvaran::json::parse(written);
  if (!again) fuzz::fail("the lenient reading's record writes text that is not JSON", written);
  if (!(tolvaran::live::Snapshot::read(*again).file == lenient.file)) {
    fuzz::fail("the lenient reading reads its own record's bytes as another record", written);
  }
  return 0;
}
