// The dns-common probe's names table (spec/dns-common.json), read as the built-in table is.
#include "support.hpp"
#include "tolvaran/core/probe/dns_common.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::probe::dns_common::NamesSpec;

TOLVARAN_FUZZ_TARGET(dns_names) {
  const std::string_view text = fuzz::text_of(data, size);
  auto spec = NamesSpec::read(text);
  if (!spec) {
    fuzz::check_refusal(text, spec.error());
    return 0;
  }
  fuzz::check_round_trip(*spec, &NamesSpec::read, fuzz::compact);
  return 0;
}
