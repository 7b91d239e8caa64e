/*
 * Compares version strings by their first three numbers, so "v1.2.3-beta" and "1.2.3" count as
 * equal.
 */
#include "tolvaran/agent/update/notice.hpp"

#include <charconv>

#include "tolvaran/model/utf8.hpp"

namespace tolvaran::update {

namespace {

// An unsigned decimal number made only of digits; anything else counts 0.
std::uint64_t part_value(std::string_view part) {
  if (part.empty()) return 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A number too large for 64 bits counts 0 as well.
  if (err != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

Version parse_version(std::string_view text) {
  text = utf8::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  for (std::uint64_t& out : parts) {
    const std::size_t dot = text.find('.');
    out = part_value(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto order = parse_version(a) <=> parse_version(b);
  if (order > 0) return 1;
  if (order < 0) return -1;
  return 0;
}

}  // namespace tolvaran::update
