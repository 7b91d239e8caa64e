// The record of the skill copies the agent wrote (skill-copies.json), read at every start and by
// the skill commands.
#include "support.hpp"
#include "tolvaran/agent/skill/skill.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::skill::Record;

TOLVARAN_FUZZ_TARGET(skill_record) {
  if (size > (1u << 20)) return 0;  // the reader takes no more
  fuzz::check_reader(fuzz::text_of(data, size), &Record::read, fuzz::own_writer);
  return 0;
}
