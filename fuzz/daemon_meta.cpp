// The small records the daemon keeps between runs, read as its restore reads them: the departure
// file, the desktop-notice switches, the blocked-probe notices shown and the networks found to
// be one. The first byte picks the reader; the rest is the text.
#include "support.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"

namespace fuzz = tolvaran::fuzz;
namespace dm = tolvaran::daemon_meta;

TOLVARAN_FUZZ_TARGET(daemon_meta) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto departed = fuzz::check_reader(text, &dm::Departed::read, fuzz::own_writer);
      if (departed && tolvaran::away::reason(departed->kind()) != departed->why) {
        fuzz::fail("a departure reads with a reason word of another kind", departed->why);
      }
      break;
    }
    case 1:
      fuzz::check_reader(text, &dm::NoticeSettings::read, fuzz::own_writer);
      break;
    case 2:
      fuzz::check_reader(text, &dm::Told::read_list, &dm::Told::list_to_json);
      break;
    default:
      fuzz::check_reader(text, &dm::SameNetwork::read, fuzz::own_writer);
      break;
  }
  return 0;
}
