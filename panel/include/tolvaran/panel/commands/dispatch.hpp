// The page's command set as the shell meets it: one handler that finds a call's command by its
// exact name, reads the command's inputs (the page's arguments, then the shared objects) before
// anything happens, runs it and answers compact JSON or a sentence; and which commands run on the
// shell's workers rather than on its main loop.
#pragma once

#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/panel/commands/report.hpp"
#include "tolvaran/panel/shell.hpp"
#include "tolvaran/panel/view/build.hpp"

namespace tolvaran::panel::commands {

// True for a command the shell runs on a worker (it may wait on a launcher or on the disk);
// false for one it runs on its main loop, and for a name no command has.
bool runs_as_task(std::string_view name);

// What the commands take from outside the panel beside the shared objects; each must outlive the
// handler.
struct Outside {
  platform::Opener& opener;      // opens the web pages
  const clock::Source& clock;    // the wall time of the view, the heartbeat and the requests
  view::System system;           // what a view asks of the system
  const Folders& folders;        // where reports are saved and the agent's logs are read
  const support::SendOptions& send;  // how a support report reaches the sink
};

// The handler of every command; a name no command has is answered with the bridge's not-found
// sentence.
CommandHandler handler(Outside outside);
// The same on this system's clock and readers, asking `vpn_server` for the VPN server. `panel_view`
// runs on the window's loop, so the window's handler is given a lookup that never waits there
// (`view::VpnLookupBesideLoop`); it must outlive the handler.
CommandHandler handler(platform::Opener& opener, platform::VpnServer& vpn_server);

}  // namespace tolvaran::panel::commands
