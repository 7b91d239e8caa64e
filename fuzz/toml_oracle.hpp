// What the fuzz targets of the TOML readers (the brand pack, config.toml) share: the refusal
// oracle and the writer of the round trip.
//
// A refusal is valid UTF-8 and either one of the record sentences or a syntax error at its
// place; a record read is written back as TOML by the TOML library's own
// formatter, reads back to an equal record and writes the very same bytes again.
#pragma once

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "support.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::fuzz {

inline constexpr std::array<std::string_view, 3> toml_record_sentence_starts{
    "missing field `",
    "invalid type for `",
    "invalid value for `",
};

inline void check_toml_refusal(const std::string& message) {
  if (message.empty()) fail("an empty refusal");
  if (!utf8::valid(message)) fail("a refusal is not valid UTF-8", message);
  if (std::ranges::any_of(toml_record_sentence_starts, [&](std::string_view s) { return message.starts_with(s); })) {
    return;
  }
  // Every other refusal is a syntax error, which names its place.
  if (message.find(" at line ") == std::string::npos) fail("a syntax error without its place", message);
}

// Every string as a plain quoted one with escapes: the library's multi-line forms lose a string's
// leading line feed, which TOML drops after an opening delimiter.
inline std::string toml_text(const toml::table& table) {
  std::ostringstream out;
  out << toml::toml_formatter(table, toml::format_flags::none);
  return out.str();
}

}  // namespace tolvaran::fuzz
