// The bundle's `Contents/Info.plist`, as `bundle --info-plist` prints it for the packaging step.
#pragma once

#include <string>
#include <string_view>

#include "tolvaran/agent/config/brand.hpp"

namespace tolvaran::appbundle {

// `text` for an XML element's content or attribute: "&" becomes "&amp;" (first), "<" "&lt;",
// ">" "&gt;" and a double quote "&quot;"; apostrophes stay as they are.
std::string xml_escape(std::string_view text);

// The property list of the brand's bundle: identifier, name, version and the usage texts.
std::string info_plist_text(const brand::BrandPack& pack);

}  // namespace tolvaran::appbundle
