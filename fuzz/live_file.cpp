// The live snapshot `live.json`, read as the panel, the `live` and `doctor` commands and the
// reports read it: refused with a sentence, or a document that writes, reads back and writes the
// same bytes.
#include "support.hpp"
#include "tolvaran/core/live/live_file.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::live::LiveFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_reader(fuzz::text_of(data, size), &LiveFile::read, fuzz::own_writer);
  return 0;
}
