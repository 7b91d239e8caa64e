// The dns probe: how long this computer's own name resolution takes, through the system's
// resolver, for a name no cache can hold. Every round makes a fresh name under the probe plan's
// zone, whose servers answer every name with an address from a documentation range; only such an
// answer is a reply. The zone rule itself is in dns.hpp.
#pragma once

#include <string>
#include <string_view>

namespace tolvaran::probe::dns {

// A fresh label: 16 lower-case hexadecimal digits of one 64-bit value from the system's strong
// random source.
std::string label();

// The label, ".", and the zone without its trailing dots.
std::string query_name(std::string_view label, std::string_view zone);

}  // namespace tolvaran::probe::dns
