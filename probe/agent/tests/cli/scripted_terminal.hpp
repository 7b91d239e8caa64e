// A terminal for `uninstall` tests: answers from a string, output kept, and whether standard input
// is a terminal and the user is root as the test says (the tests run as root).
#pragma once

#include <sstream>
#include <string>

#include "tolvaran/agent/cli/uninstall.hpp"

namespace tolvaran::test_support {

class ScriptedTerminal final : public cli::Terminal {
 public:
  explicit ScriptedTerminal(std::string answers = "", bool terminal = true) : in(std::move(answers)), terminal(terminal) {}

  std::istream& input() override { return in; }
  std::ostream& output() override { return out; }
  bool input_is_terminal() override { return terminal; }
  bool runs_as_root() override { return root; }

  std::istringstream in;
  std::ostringstream out;
  bool terminal = true;
  bool root = false;
};

}  // namespace tolvaran::test_support
