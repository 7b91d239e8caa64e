// The VPN words table (spec/vpn.json), read as the built-in table is.
#include "support.hpp"
#include "tolvaran/core/platform/vpn.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::vpn::VpnSpec;

TOLVARAN_FUZZ_TARGET(vpn_spec) {
  const std::string_view text = fuzz::text_of(data, size);
  auto spec = VpnSpec::read(text);
  if (!spec) {
    fuzz::check_refusal(text, spec.error());
    return 0;
  }
  fuzz::check_round_trip(*spec, &VpnSpec::read, fuzz::compact);
  return 0;
}
