/*
 * Makes names for DNS questions by putting a random label in front of a zone.
 */
#include "tolvaran/core/probe/dns_lookup.hpp"

#include <cstdint>

#include "tolvaran/core/probe/dns_common.hpp"

namespace tolvaran::probe::dns {

std::string label() {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t v = dns_common::strong_random();
  std::string out(16, '0');
  // Filling from the last digit backwards keeps leading zeros, so a label is always 16 digits
  // long.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    v >>= 4;
  }
  return out;
}

std::string query_name(std::string_view label, std::string_view zone) {
  while (zone.ends_with('.')) zone.remove_suffix(1);
  std::string out(label);
  out += '.';
  out += zone;
  return out;
}

}  // namespace tolvaran::probe::dns
