// The removal record, kept while the computer stays removed, read as the daemon and the panel
// read it; and the sentence it gives the person.
//
// Beyond the two oracles: any word the sink gave reads as one of the five reasons, and the
// sentence is valid UTF-8 built from the built-in forms, with no place holder left unless the
// service's own name brings one.
#include <string>

#include "support.hpp"
#include "tolvaran/core/wire/leave.hpp"

namespace fuzz = tolvaran::fuzz;
namespace leave = tolvaran::leave;
namespace utf8 = tolvaran::utf8;

TOLVARAN_FUZZ_TARGET(removal) {
  auto removal = fuzz::check_reader(fuzz::text_of(data, size), &leave::Removal::read, fuzz::own_writer);
  if (!removal) return 0;
  if (leave::RemovalReason::from_wire(removal->reason.word()) != removal->reason) {
    fuzz::fail("a removal reason's word reads as another reason", removal->reason.word());
  }
  const std::string note = removal->note();
  if (note.empty() || !utf8::valid(note)) fuzz::fail("a removal sentence is empty or not valid UTF-8", note);
  if (note.find("{service}") != std::string::npos && removal->service.find("{service}") == std::string::npos) {
    fuzz::fail("a removal sentence keeps its place holder", note);
  }
  return 0;
}
