// The brand's home services as the agent hands them to the panel in TOLVARAN_BRAND_HOME_SERVICES:
// where a person without a link or code can sign in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/paths.hpp"

namespace tolvaran::panel {

// One JSON array of objects with the texts `region` and `url` and an optional list of texts
// `zones`; other keys are skipped. A key given twice, a missing or mistyped value or trailing text
// refuses the whole list.
json::Result<std::vector<HomeServiceView>> read_home_services(std::string_view text);

// The entries a person can be sent to, in their order and as written: those whose region is not
// blank and whose url is a home service's address. A list that does not read is logged once and
// gives none; no text gives none without a word.
std::vector<HomeServiceView> usable_home_services(const std::optional<std::string>& text);

}  // namespace tolvaran::panel
