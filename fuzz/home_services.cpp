// The brand's home services as the panel reads TOLVARAN_BRAND_HOME_SERVICES: refused with a
// sentence, or a list that writes, reads back and writes the same bytes; the usable entries are
// always some of the list's, in its order.
#include <algorithm>

#include "support.hpp"
#include "tolvaran/panel/main/home_services.hpp"

namespace fuzz = tolvaran::fuzz;
namespace panel = tolvaran::panel;

TOLVARAN_FUZZ_START(home_services) {
  fuzz::silence_log();
  return 0;
}

TOLVARAN_FUZZ_TARGET(home_services) {
  const std::string text(fuzz::text_of(data, size));
  const auto list = fuzz::check_reader(text, &panel::read_home_services, fuzz::compact);
  const auto usable = panel::usable_home_services(text);
  if (!list) {
    if (!usable.empty()) fuzz::fail("a list that does not read gives entries");
    return 0;
  }
  auto from = list->begin();
  for (const panel::HomeServiceView& entry : usable) {
    from = std::find(from, list->end(), entry);
    if (from == list->end()) fuzz::fail("a usable entry is not one of the list's, in order");
    ++from;
  }
  return 0;
}
