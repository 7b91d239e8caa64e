// The records of the upload: the sink's answer to a batch and the envelope line that opens every
// batch (read back by the sink and by tests). The first byte picks the reader (byte % 2: '0' the
// answer, '1' the envelope); the rest is the text.
//
// Beyond the two oracles: a plan in the answer is judged by its rules as the client judges it.
#include <array>

#include "support.hpp"
#include "tolvaran/core/wire/ingest.hpp"

namespace fuzz = tolvaran::fuzz;
namespace wire = tolvaran::wire;

namespace {

using Reader = void (*)(std::string_view);

constexpr std::array<Reader, 2> readers{
    [](std::string_view text) {
      auto r = fuzz::check_reader(text, &wire::IngestResponse::read, fuzz::own_writer, fuzz::plan_sentence_starts);
      if (!r || !r->probe_config) return;
      fuzz::check_judged(r->probe_config->validate());
    },
    [](std::string_view text) { fuzz::check_reader(text, fuzz::read_as<wire::Envelope>, fuzz::own_writer); },
};

}  // namespace

// A plan's instrument of a kind this agent does not know is skipped with a warning: written
// nowhere, still formatted.
TOLVARAN_FUZZ_START(ingest) {
  fuzz::silence_log();
  return 0;
}

TOLVARAN_FUZZ_TARGET(ingest) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
