// The panel's notice switches, `panel-notices.json`: refused with a sentence, or a file that
// writes, reads back and writes the same bytes.
#include "support.hpp"
#include "tolvaran/agent/daemon/notices.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::agent::notices::PanelNotices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_reader(fuzz::text_of(data, size), &PanelNotices::read, fuzz::own_writer);
  return 0;
}
