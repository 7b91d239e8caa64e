// The leave outcome (leave-result.json) with the sink's answer inside it, read as the command
// line and the panel read it.
//
// Beyond the two oracles: a sink answer that reads as removed carries one of the five reasons,
// and only the sink's refusal and an unreached sink count as not confirmed.
#include <array>

#include "support.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/leave.hpp"

namespace fuzz = tolvaran::fuzz;
namespace leave = tolvaran::leave;
using leave::SinkAnswer;

namespace {

// The answer's own refusal of an object other than {"removed": reason}.
constexpr std::array<std::string_view, 1> answer_sentence_starts{"a sink answer object holds the one key `removed`"};

}  // namespace

TOLVARAN_FUZZ_TARGET(leave_outcome) {
  if (size > tolvaran::statefile::state_json_cap) return 0;  // a reader takes no more
  auto outcome =
      fuzz::check_reader(fuzz::text_of(data, size), &leave::Outcome::read, fuzz::own_writer, answer_sentence_starts);
  if (!outcome || !outcome->answer) return 0;
  const SinkAnswer& answer = *outcome->answer;
  const bool refused = answer.kind == SinkAnswer::Kind::not_recognised || answer.kind == SinkAnswer::Kind::unreached;
  if (answer.confirmed() == refused) fuzz::fail("a sink answer counted against its kind");
  if (answer.kind != SinkAnswer::Kind::removed && answer.reason != leave::RemovalReason{}) {
    fuzz::fail("a sink answer that is a word carries a removal reason");
  }
  return 0;
}
