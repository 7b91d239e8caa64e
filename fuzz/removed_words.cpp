// The removal sentences of the verdict rulebook (spec/verdict.json's `removed` object), read as
// the built-in rulebook is: the other top-level keys of the table are skipped.
#include <string>

#include "support.hpp"
#include "tolvaran/core/wire/leave.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
using tolvaran::leave::RemovedWords;

namespace {

// A table of the `removed` object alone.
std::string write_table(const RemovedWords& words) { return R"({"removed":)" + json::to_string(words) + "}"; }

}  // namespace

TOLVARAN_FUZZ_TARGET(removed_words) {
  fuzz::check_reader(fuzz::text_of(data, size), &RemovedWords::read, write_table);
  return 0;
}
