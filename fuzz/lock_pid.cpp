// The process id in agent.lock, read before an agent is stopped.
//
// Oracles: an accepted number written in decimal (alone, with a "+", with white space around)
// reads back as itself; text with anything but white space, one "+" and decimal digits is refused.
#include <string>

#include "support.hpp"
#include "tolvaran/core/platform/agent_service.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::platform::lock_pid;

TOLVARAN_FUZZ_TARGET(lock_pid) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto pid = lock_pid(text);
  if (!pid) return 0;
  for (char c : text) {
    if (std::string_view(" \t\n\r\f\v+0123456789").find(c) == std::string_view::npos) {
      fuzz::fail("a text with other characters is accepted", text);
    }
  }
  const std::string decimal = std::to_string(*pid);
  for (const std::string& form : {decimal, "+" + decimal, " \n" + decimal + "\t\n"}) {
    if (lock_pid(form) != pid) fuzz::fail("a process id written back reads as another", form);
  }
  return 0;
}
