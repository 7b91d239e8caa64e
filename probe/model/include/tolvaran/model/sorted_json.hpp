// JSON written with every object's members in ascending byte order of their keys (a key written
// twice keeps its last value): pretty for a person, compact for a peer.
#pragma once

#include <string>

#include "tolvaran/model/json.hpp"

namespace tolvaran::json {

// A copy of `value` with the members of every object in that order.
json::Value sorted(const json::Value& value);

// Two-space indent, one member per line, no final line feed.
std::string pretty_sorted(const json::Value& value);
// No spaces and no line breaks.
std::string compact_sorted(const json::Value& value);

}  // namespace tolvaran::json
