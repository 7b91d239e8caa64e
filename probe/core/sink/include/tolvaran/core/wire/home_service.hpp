// Which of a brand's home services Connect may offer, one rule for the agent and the panel.
#pragma once

#include <string_view>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/wire/weburl.hpp"

namespace tolvaran::weburl {

// A listed service is offered when its region is not blank and its address is a home service's.
inline bool usable_home_service(std::string_view region, std::string_view url) {
  return !utf8::trim(region).empty() && home_service(url).has_value();
}

}  // namespace tolvaran::weburl
