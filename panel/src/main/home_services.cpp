/*
 * Turns the brand's home services text into the entries Connect can offer, where absent or
 * unreadable text gives an empty list instead of an error.
 */
#include "tolvaran/panel/main/home_services.hpp"

#include "tolvaran/base/log.hpp"
#include "tolvaran/core/wire/home_service.hpp"

namespace tolvaran::panel {

json::Result<std::vector<HomeServiceView>> read_home_services(std::string_view text) {
  return json::read<std::vector<HomeServiceView>>(text);
}

std::vector<HomeServiceView> usable_home_services(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = read_home_services(*text);
  if (!list) {
    log::get("tolvaran_panel::connect")
        ->warn("panel: the brand's home services did not read ({}); Connect takes a link or code only",
               list.error().text());
    return {};
  }
  std::vector<HomeServiceView> usable;
  for (HomeServiceView& entry : *list) {
    // Each entry is judged alone, so one that is refused is dropped and the others keep their
    // order.
    if (weburl::usable_home_service(entry.region, entry.url)) usable.push_back(std::move(entry));
  }
  return usable;
}

}  // namespace tolvaran::panel
