// tolvaran-panel: the panel program.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/panel/main/startup.hpp"

int main(int argc, char** argv) {
  // Request ids are drawn through the cryptography library, which must start before anything else.
  if (auto started = tolvaran::crypto::init(); !started) {
    std::cerr << started.error().text() << '\n';
    return 101;
  }
  // A reader that goes away is an error on that write, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tolvaran::panel::startup::run(args);
}
