// The agent's part of the verdict rulebook (spec/verdict.json), read as the built-in rulebook is.
#include "support.hpp"
#include "tolvaran/core/record/verdict.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::verdict::VerdictSpec;

TOLVARAN_FUZZ_TARGET(verdict_spec) {
  const std::string_view text = fuzz::text_of(data, size);
  auto spec = VerdictSpec::read(text);
  if (!spec) {
    fuzz::check_refusal(text, spec.error());
    return 0;
  }
  fuzz::check_round_trip(*spec, &VerdictSpec::read, fuzz::compact);
  return 0;
}
