// Enrolment codes in a paste. The first byte picks the reader (byte % 2: '0' `extract`, as the
// enrol dialog and the command line read a paste; '1' `normalise`, as the client and the pairing
// answer read a code); the rest is the text.
//
// Oracles: a code either reader gives is in normal form (it normalises to itself) and displays in
// the shape XXXX-XXXX, and that display reads back as the same code; a paste that is one code as
// it stands is the code `extract` finds in it; a refusal is a fragment in valid UTF-8, without a
// capital to start or a full stop to end.
#include <string>

#include "support.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"

namespace fuzz = tolvaran::fuzz;
namespace enrolcode = tolvaran::enrolcode;

namespace {

void check_code(const std::string& code) {
  auto again = enrolcode::normalise(code);
  if (!again || *again != code) fuzz::fail("a code given is not in normal form", code);
  const std::string shown = enrolcode::display(code);
  bool shaped = shown.size() == enrolcode::LENGTH + 1 && shown[4] == '-';
  for (std::size_t i = 0; shaped && i < shown.size(); ++i) {
    shaped = i == 4 || enrolcode::ALPHABET.find(shown[i]) != std::string_view::npos;
  }
  if (!shaped) fuzz::fail("a code does not display as XXXX-XXXX", shown);
  if (enrolcode::normalise(shown) != code) fuzz::fail("a displayed code reads back as another", shown);
}

void check_refusal(const enrolcode::CodeError& e) {
  const std::string text = e.text();
  if (text.empty() || !tolvaran::utf8::valid(text)) fuzz::fail("a code refusal is not a fragment in UTF-8", text);
  if ((text.front() >= 'A' && text.front() <= 'Z') || text.back() == '.') {
    fuzz::fail("a code refusal is a sentence, not a fragment", text);
  }
}

}  // namespace

TOLVARAN_FUZZ_TARGET(enrolcode) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  const bool extracting = data[0] % 2 == 0;
  auto code = extracting ? enrolcode::extract(text) : enrolcode::normalise(text);
  if (!code) {
    check_refusal(code.error());
  } else {
    check_code(*code);
  }
  if (extracting) {
    if (auto whole = enrolcode::normalise(text); whole && whole != code) {
      fuzz::fail("a paste that is one code gives another code", *whole);
    }
  }
  return 0;
}
