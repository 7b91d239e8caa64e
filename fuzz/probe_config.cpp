// The probe plan and the upload limits, as the enrolment and ingest answers carry them. The first
// byte picks the reader (byte % 2: '0' the plan, '1' the upload limits); the rest is the text.
//
// Beyond the two oracles: the rules a record must pass before it runs (`validate`) judge every
// record the reader gives, each refusal a sentence in valid UTF-8.
#include <array>

#include "support.hpp"
#include "tolvaran/core/wire/plan.hpp"

namespace fuzz = tolvaran::fuzz;
namespace wire = tolvaran::wire;

namespace {

using Reader = void (*)(std::string_view);

constexpr std::array<Reader, 2> readers{
    [](std::string_view text) {
      auto plan = fuzz::check_reader(text, &wire::ProbeConfig::read, fuzz::own_writer,
                                     fuzz::plan_sentence_starts);
      if (plan) {
        fuzz::check_judged(plan->validate());
        (void)plan->probes_per_second();
      }
    },
    [](std::string_view text) {
      auto limits = fuzz::check_reader(text, &wire::UploadLimits::read,
                                       fuzz::own_writer);
      if (limits) fuzz::check_judged(limits->validate());
    },
};

}  // namespace

// An instrument of a kind this agent does not know is skipped with a warning: written nowhere,
// still formatted.
TOLVARAN_FUZZ_START(probe_config) {
  fuzz::silence_log();
  return 0;
}

TOLVARAN_FUZZ_TARGET(probe_config) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
