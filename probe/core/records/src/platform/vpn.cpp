/*
 * Serves the VPN spec from one shared table for vpn.json, and reads a spec from given text too.
 */
#include "tolvaran/core/platform/vpn.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::vpn {

namespace {

// Constant initialisation means another file's static initialiser can call strings() without
// finding the table unbuilt.
constinit builtin::Table<VpnSpec> table{"vpn.json", "spec/vpn.json is valid: ", "tolvaran_core::vpn"};

}  // namespace

VpnSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<VpnSpec>(text, "spec/vpn.json is valid: ", "tolvaran_core::vpn");
}

const VpnSpec& strings() { return table.get(); }

int builtin_parse_count() { return table.parse_count(); }

json::Result<VpnSpec> VpnSpec::read(std::string_view text) { return json::read<VpnSpec>(text); }

}  // namespace tolvaran::vpn
