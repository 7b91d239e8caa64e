// The login item: what starts the agent at each login.
//
// On Linux it is an XDG autostart entry, `<bundle identifier>.desktop` in
// ${XDG_CONFIG_HOME:-~/.config}/autostart/, whose Exec line runs the agent's `run` command; the
// desktop session starts it at login.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace tolvaran::loginitem {

// ---- the autostart entry ----

// The entry's path: the settings folder / "autostart" / (bundle identifier + ".desktop"); none
// without a home folder (and without an absolute XDG_CONFIG_HOME).
std::optional<std::filesystem::path> autostart_entry_path(std::string_view slug);

// The log of the autostart entry's start script, which holds the script's own lines only (each
// start again of the agent after a failure, and an agent that could not be run): the state folder
// (${XDG_STATE_HOME:-~/.local/state}) / brand name / "autostart.log"; empty without a home folder.
// The agent it keeps running writes nothing there: every record it makes is in its own log.
std::filesystem::path autostart_log_path(std::string_view brand_name);

// The program arguments of the login item: the executable, "--state-dir" and the folder when one
// is given, then "run". The app-menu entry takes the same arguments with no command (none), so
// that both entries start the program alike.
std::vector<std::string> login_item_arguments(std::string_view executable,
                                              const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command = "run");

// Where the start script of one person's desktop entries lies (both run it: the autostart entry,
// and the app-menu entry of an install for that person alone): `home` / ".local/lib" / brand name /
// "start-app.sh". A folder of the brand's own for the script alone, chosen because:
//   - it holds no state: the brand's data folder (~/.local/share/<Brand>), where the script lay
//     before, is also the default state directory, and deleting that folder (how many people start
//     an app afresh) took the script with it and left both entries failing to start anything;
//   - it lies outside the app folder, which an update moves aside, and does not depend on the
//     folder that holds the app: for an install for every user (/opt) the person cannot write
//     beside it, yet their autostart entry needs the script;
//   - ~/.local/lib is the place file-hierarchy(7) gives a person's private, architecture-
//     independent program files (no XDG variable names such a folder, so it hangs from the home
//     folder); `uninstall` takes the script and the folders it leaves empty away.
std::filesystem::path own_script_path(const std::filesystem::path& home, std::string_view brand_name);

// `own_script_path` of this user's home folder; none without one.
std::optional<std::filesystem::path> own_script_path(std::string_view brand_name);

// Where the start script lies for the entries of a shared data folder (an install for every user:
// /usr/share/<Brand>/start-app.sh, readable by all, written by the install), and where one person's
// entries ran it before (their data folder ~/.local/share/<Brand>/, the default state directory):
// `data` / brand name / "start-app.sh".
std::filesystem::path start_script_path(const std::filesystem::path& data, std::string_view brand_name);

// The Exec arguments of a desktop entry that starts the agent (the autostart entry, the app-menu
// entry): the login item's arguments, led, where the executable lies in an app folder
// ("X.app/Contents/MacOS/tolvaran-agent") and a start script is given, by "/bin/sh", the script,
// the app folder and its kept name, so that the script first puts the app folder back from its
// kept name when an interrupted update left nothing at its path (`keptapp::guarded_command`;
// `keptapp::unguarded` gives the program back). With `restart_log` (the autostart entry) the script
// keeps the agent running, starting it again after a failure and noting each start again in that
// log (`keptapp::restarting_command`); without it the agent starts once. Only paths and words: no
// launcher reads them differently from another.
std::vector<std::string> entry_exec_arguments(std::string_view executable,
                                              const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command,
                                              const std::optional<std::filesystem::path>& script,
                                              const std::optional<std::filesystem::path>& restart_log = std::nullopt);

// Why an entry cannot be written.
struct EntryError {
  std::string message;
  const std::string& text() const { return message; }
};

// One argument as the Exec key of a desktop entry holds it: in double quotes (with `"`, `` ` ``,
// `$` and `\` led by a backslash) when it is empty or holds a character the desktop would
// otherwise take apart; "%" doubled; then the string escapes of the file (`\\`, `\n`, `\t`, `\r`).
// An argument holding any other control character cannot be written.
std::expected<std::string, EntryError> exec_argument(std::string_view argument);

// The Exec value of a desktop entry: each argument through `exec_argument`, one space apart.
std::expected<std::string, EntryError> exec_value(const std::vector<std::string>& arguments);

// The whole entry, every line ending with a line feed: the [Desktop Entry] group with Type,
// Name (the brand name), Exec (the arguments, each through `exec_argument`, one space apart),
// Terminal, NoDisplay and X-GNOME-Autostart-enabled.
std::expected<std::string, EntryError> desktop_entry_text(std::string_view brand_name,
                                                          const std::vector<std::string>& arguments);

// The app-menu entry, every line ending with a line feed: the [Desktop Entry] group with Type,
// Name (the brand name), Comment (`comment`, left out when empty), Exec (as `desktop_entry_text`
// writes it), Icon (`icon_name`), Terminal, Categories and StartupNotify.
std::expected<std::string, EntryError> menu_entry_text(std::string_view brand_name, std::string_view comment,
                                                       std::string_view icon_name,
                                                       const std::vector<std::string>& arguments);

// Writes the start script that `arguments` run, when they run one (`keptapp::guard_script`);
// nothing otherwise. Written before the entry that names it, so that an entry never names a
// script that is not there.
std::expected<void, EntryError> write_entry_script(const std::vector<std::string>& arguments);

// The entry's text with its first Exec key of the [Desktop Entry] group replaced by `arguments`
// (as `exec_value` writes them), every other line as it was; an error when there is no such key or
// an argument cannot be written.
std::expected<std::string, EntryError> with_exec(std::string_view text, const std::vector<std::string>& arguments);

// What an entry's command should now be, when it is this agent's start through the put-back: the
// inline form of 0.1.81, or the start script at `earlier` or at `script`. The same app and
// program (and arguments) through the script at `script`, kept running with `restart_log` when one
// is given (the autostart entry), else started once (the app-menu entry). None when the command is
// already so, or is not one of these (another command, a script elsewhere).
std::optional<std::vector<std::string>> current_command(const std::vector<std::string>& command,
                                                        const std::filesystem::path& script,
                                                        const std::optional<std::filesystem::path>& earlier,
                                                        const std::optional<std::filesystem::path>& restart_log);

// The entry's text with its Exec line set to `current_command` of its command, every other line as
// it was (a line that switches the entry off among them); none when `current_command` is none.
std::optional<std::string> mended_entry(std::string_view text, const std::filesystem::path& script,
                                        const std::optional<std::filesystem::path>& earlier,
                                        const std::optional<std::filesystem::path>& restart_log);

// The program arguments of an entry's text: the first Exec key of its [Desktop Entry] group with
// the string escapes and the quoting undone, "%%" read as "%" and other field codes dropped; none
// when there is no such key, or its quoting is not closed.
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view text);

}  // namespace tolvaran::loginitem
