// The page's command set as the shell meets it: one handler that finds a call's command by its
// exact name, reads the command's inputs (the page's arguments, then the shared objects) before
// anything happens, runs it and answers compact JSON or a sentence; and which commands run on the
// shell's workers rather than on its main loop.
#pragma once

#include <string_view>

#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/panel/shell.hpp"

namespace tolvaran::panel::commands {

// True for a command the shell runs on a worker (it may wait on a launcher or on the disk);
// false for one it runs on its main loop, and for a name no command has.
bool runs_as_task(std::string_view name);

// The handler of every command; a name no command has is answered with the bridge's not-found
// sentence. `opener` opens the web pages and must outlive the handler.
CommandHandler handler(platform::Opener& opener);

}  // namespace tolvaran::panel::commands
