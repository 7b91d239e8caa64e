/*
 * Serves the built-in VPN texts from one shared table and replaces placeholders in such texts.
 */
#include "tolvaran/core/record/vpn.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/model/log.hpp"

namespace tolvaran::vpn {

namespace {

constinit builtin::Table<VpnSpec> table{"vpn.json", "spec/vpn.json is valid: ", "tolvaran_core::vpn"};

}  // namespace

VpnSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<VpnSpec>(text, "spec/vpn.json is valid: ", "tolvaran_core::vpn");
}

const VpnSpec& strings() { return table.get(); }

int builtin_parse_count() { return table.parse_count(); }

std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  // An empty placeholder is found at every position without moving `at` on, so the loop below
  // would never end.
  if (placeholder.empty()) return std::string(text);
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(placeholder, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(value);
    // The search resumes in the source text, so a placeholder inside `value` is not replaced
    // again.
    at = hit + placeholder.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tolvaran::vpn
