// tolvaran-agent: the agent program.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/agent/tray/platform/linux/desktop_module.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/heap.hpp"

int main(int argc, char** argv) {
  // Before any thread: history reads keep their freed rows for the next read.
  tolvaran::heap::keep_freed_memory();
  // A reader that goes away (a closed pipe, a socket peer) is an error on that write, never the
  // end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto started = tolvaran::crypto::init(); !started) {
    std::cerr << started.error().text() << '\n';
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  tolvaran::cli::keep_process_arguments(args);
  auto env = tolvaran::cli::Environment::system();
  // The status item and its GTK stack come from the desktop module, loaded only when it is shown.
  env.tray = tolvaran::tray::run_desktop_tray;
  return tolvaran::cli::run_main(args, env);
}
