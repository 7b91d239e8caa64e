// The top-level dictionary of a property list, in the XML, binary or older text form: each key
// with its value when that value is a string. A key given twice in any dictionary, a top level
// that is not a dictionary, or anything but white space and comments after the top-level value
// is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaran::updater {

struct PlistDict {
  // In document order; the value is absent when it is not a string.
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
};

std::expected<PlistDict, std::string> read_plist_dict(std::string_view bytes);

}  // namespace tolvaran::updater
