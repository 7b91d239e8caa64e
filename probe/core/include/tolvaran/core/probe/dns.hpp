// The DNS lookup probe's rules shared with the probe plan: which zones a dns instrument may name.
#pragma once

#include <optional>
#include <string_view>

namespace tolvaran::probe::dns {

// None when `zone` may be a dns instrument's zone, else the reason it may not. Trailing dots
// are removed first; then, in this order: an IP address is no zone, a zone is 1 to 236 bytes,
// has at least two labels, and each label is 1 to 63 bytes of ASCII letters, digits and
// hyphens, not starting or ending with a hyphen.
std::optional<std::string_view> valid_zone(std::string_view zone);

}  // namespace tolvaran::probe::dns
