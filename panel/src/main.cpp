// tolvaran-panel: the panel program.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/heap.hpp"
#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"
#include "tolvaran/panel/desktop/gtk_shell.hpp"
#include "tolvaran/panel/main/startup.hpp"
#include "tolvaran/panel/view/vpn_lookup.hpp"
#include "tolvaran/panel/window/events.hpp"

int main(int argc, char** argv) {
  // Before any thread: history reads keep their freed rows for the next read.
  tolvaran::heap::keep_freed_memory();
  // Request ids are drawn through the cryptography library, which must start before anything else.
  if (auto started = tolvaran::crypto::init(); !started) {
    std::cerr << started.error().text() << '\n';
    return 101;
  }
  // A reader that goes away is an error on that write, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  namespace panel = tolvaran::panel;
  // The VPN server is asked beside the window's loop, by a worker that ends before main does.
  panel::view::VpnLookupBesideLoop vpn_lookup(tolvaran::platform::system_vpn_server(), tolvaran::clock::system());
  panel::startup::Desktop desktop;
  desktop.shell = [] { return panel::desktop::gtk_shell(panel::commands::runs_as_task); };
  desktop.context = panel::desktop::panel_context;
  desktop.handlers.command = panel::commands::handler(tolvaran::platform::system_opener(), vpn_lookup);
  desktop.handlers.setup = panel::window::setup;
  desktop.handlers.window_event = panel::window::on_event;
  return panel::startup::run(args, std::move(desktop));
}
