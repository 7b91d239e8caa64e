// The records of the exchanges beside the upload: the enrolment answer, the pairing poll's answer,
// the leave answer, and the enrolment request with its platform (read back by the sink and by
// tests). The first byte picks the reader (byte % 5: 'A' the enrolment answer, 'B' the pairing
// answer, 'C' the leave answer, 'D' the enrolment request, 'E' the platform); the rest is the text.
//
// Beyond the two oracles: an enrolment answer's plan and limits are judged by their rules as the
// client judges them, and a pairing answer becomes what the poll gives: an approved code is in
// normal form (it normalises to itself), and every other answer is waiting, cancelled or an error
// with a sentence in valid UTF-8.
#include <array>
#include <variant>

#include "support.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"
#include "tolvaran/core/wire/exchanges.hpp"

namespace fuzz = tolvaran::fuzz;
namespace wire = tolvaran::wire;

namespace {

void enrol_response(std::string_view text) {
  auto r = fuzz::check_reader(text, &wire::EnrolResponse::read, fuzz::own_writer, fuzz::plan_sentence_starts);
  if (!r) return;
  fuzz::check_judged(r->probe_config.validate());
  fuzz::check_judged(r->upload.validate());
}

void pair_response(std::string_view text) {
  auto r = fuzz::check_reader(text, &wire::PairResponse::read, fuzz::own_writer);
  if (!r) return;
  auto answer = wire::PairAnswer::from_response(*r);
  if (!answer) {
    const std::string sentence = answer.error().text();
    if (sentence.empty() || !tolvaran::utf8::valid(sentence)) {
      fuzz::fail("a pairing answer's error is no sentence", sentence);
    }
    return;
  }
  if (const auto* approved = std::get_if<wire::PairAnswer::Approved>(&answer->value)) {
    if (r->state != "approved") fuzz::fail("a pairing answer is approved in another state", r->state.word());
    auto again = tolvaran::enrolcode::normalise(approved->code);
    if (!again || *again != approved->code) fuzz::fail("an approved code is not in normal form", approved->code);
  } else if (r->state != (std::holds_alternative<wire::PairAnswer::Waiting>(answer->value) ? "waiting" : "cancelled")) {
    fuzz::fail("a pairing answer is taken for another state", r->state.word());
  }
}

using Reader = void (*)(std::string_view);

constexpr std::array<Reader, 5> readers{
    enrol_response,
    pair_response,
    [](std::string_view text) { fuzz::check_reader(text, &wire::LeaveResponse::read, fuzz::compact); },
    [](std::string_view text) { fuzz::check_reader(text, fuzz::read_as<wire::EnrolRequest>, fuzz::own_writer); },
    [](std::string_view text) { fuzz::check_reader(text, fuzz::read_as<wire::Platform>, fuzz::compact); },
};

}  // namespace

// A plan's instrument of a kind this agent does not know is skipped with a warning: written
// nowhere, still formatted.
TOLVARAN_FUZZ_START(exchanges) {
  fuzz::silence_log();
  return 0;
}

TOLVARAN_FUZZ_TARGET(exchanges) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
