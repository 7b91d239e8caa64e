// The DNS check's words: the lookups/causes section of the verdict rulebook (spec/verdict.json),
// read as the built-in rulebook is.
#include "support.hpp"
#include "tolvaran/core/probe/dns_check.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::probe::dns_check::WordsSpec;

TOLVARAN_FUZZ_TARGET(verdict_words) {
  const std::string_view text = fuzz::text_of(data, size);
  auto spec = WordsSpec::read(text);
  if (!spec) {
    fuzz::check_refusal(text, spec.error());
    return 0;
  }
  fuzz::check_round_trip(*spec, &WordsSpec::read, fuzz::compact);
  return 0;
}
