// The installed app folder kept aside while an update puts a new one in its place.
//
// Where the file system cannot exchange two folders in one step, an update moves the installed
// app aside before it moves the new one in, and for a moment nothing stands at the app's path.
// The app moved aside then waits under one fixed name beside that path, so that whatever starts
// next can put it back: the updater at its start through `put_back`, and the desktop entries
// (which cannot run a program that is gone) through a small script that does the same in the
// shell before it starts the agent, and, for the autostart entry, starts it again after a failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/files.hpp"

namespace tolvaran::keptapp {

// The kept folder of `app`: beside it, "." + the app folder's name + ".previous"
// ("/home/a/Applications/.Tolvaran.app.previous").
std::filesystem::path kept_path(const std::filesystem::path& app);

// The app folder a program lies in as "X.app/Contents/MacOS/program"; none elsewhere.
std::optional<std::filesystem::path> app_of_program(const std::filesystem::path& program);

// When nothing stands at `app` and its kept folder is there (a folder, not a link), renames the
// kept folder back to `app`, never over an entry that appears at `app` meanwhile. True when it
// put the folder back; false when there was nothing to do; the system's error otherwise.
std::expected<bool, statefile::IoError> put_back(const std::filesystem::path& app);

// The put-back in the shell as 0.1.81 ran it inline in its entries, and as the start script held it
// before it could start the program again: "$1" is the app, "$2" its kept folder, the rest is the
// program to start and its arguments. Fixed text: paths only ever reach it as positional
// arguments, never inside it. Kept to know those entries and that script as this agent's own.
inline constexpr std::string_view put_back_commands =
    "if [ ! -e \"$1\" ] && [ ! -L \"$1\" ] && [ -d \"$2\" ] && [ ! -L \"$2\" ]; then "
    "/bin/mv -n -T -- \"$2\" \"$1\"; fi; shift 2; exec \"$@\"";

// The start script's file name. The script is a file of its own, outside the app folder (an
// update moves that aside), so that an entry's command line holds only paths and words: the
// commands themselves, written inline as "/bin/sh -c <commands> sh …" (as 0.1.81 did), hold "$"
// and backslashes, which not every launcher undoes alike.
inline constexpr std::string_view script_file_name = "start-app.sh";

// The word that leads the start script's arguments when it is to keep the program running: it
// then runs the program as its child and starts it again after a failure (the autostart entry).
// Without it the script gives way to the program, which runs once (the app-menu entry).
inline constexpr std::string_view restart_word = "--restart-after-failure";

// The start script's whole text. Its arguments, paths only ever passed as arguments:
//
//   APP KEPT PROGRAM [ARGUMENT…]
//     puts the app folder back from its kept name when an interrupted update left nothing at its
//     path (as `put_back` does), then gives way to the program (exec);
//   --restart-after-failure LOG APP KEPT PROGRAM [ARGUMENT…]
//     puts the app folder back the same way before each start and runs the program as its child.
//     It starts it again when it ended by a signal other than a stop (HUP, INT, TERM) or with a
//     failing status, not after 0 (a quit, a handled stop, an update's hand-over), 3 (another
//     copy already runs) or 126 and 127 (the program cannot be run, which starting again does not
//     mend); at most once every 10 seconds since the last start; each start again appends one line
//     to LOG ("<unix seconds> WARN  start-app: the agent (pid N) ended by signal 9 (KILL); starting
//     it again"), LOG moved to LOG.1 once past 1 MiB. A HUP, INT or TERM the shell receives goes on
//     to the program as TERM; the shell then waits for it and ends with 0 without starting it again.
std::string script_text();

// The start script's text before it could start the program again: "#!/bin/sh", two comment
// lines, then `put_back_commands`. Recognised, never written.
std::string earlier_script_text();

// Writes `script_text()` to `script` through the atomic write with mode 0755 (run by the desktop
// session, and for an install for every user by other users too), creating its folder when
// missing.
std::expected<void, statefile::IoError> write_script(const std::filesystem::path& script);

// The command that puts the kept folder of `app` back when the app is missing and then runs
// `program` (its path first, then its arguments) once, through the start script at `script`:
// "/bin/sh" script app kept program… (through the shell, so that a home folder mounted without
// the right to run programs still runs it). Without the script the shell fails with "cannot open"
// and its path, and nothing starts.
std::vector<std::string> guarded_command(const std::filesystem::path& script, const std::filesystem::path& app,
                                         std::vector<std::string> program);

// The same, keeping `program` running: "/bin/sh" script `restart_word` log app kept program….
std::vector<std::string> restarting_command(const std::filesystem::path& script, const std::filesystem::path& log,
                                            const std::filesystem::path& app, std::vector<std::string> program);

// The script a `guarded_command` or a `restarting_command` runs; none for any other command, also
// for the inline form.
std::optional<std::filesystem::path> guard_script(const std::vector<std::string>& command);

// The log of a `restarting_command`; none for any other command.
std::optional<std::filesystem::path> restart_log(const std::vector<std::string>& command);

// The command as 0.1.81 wrote it: "/bin/sh" "-c" `put_back_commands` "sh" app kept program….
bool is_inline_guard(const std::vector<std::string>& command);

// The app folder a `guarded_command`, a `restarting_command` or an inline guard puts back; none
// for any other command.
std::optional<std::filesystem::path> guarded_app(const std::vector<std::string>& command);

// The program and arguments a `guarded_command`, a `restarting_command` or an inline guard runs;
// any other command as it stands.
std::vector<std::string> unguarded(std::vector<std::string> command);

}  // namespace tolvaran::keptapp
