// The login item: what starts the agent at each login.
//
// On Linux it is an XDG autostart entry, `<bundle identifier>.desktop` in
// ${XDG_CONFIG_HOME:-~/.config}/autostart/, whose Exec line runs the agent's `run` command; the
// desktop session starts it at login. The job description of the macOS service manager (an XML
// property list) and the blocks by which an older one is mended are kept here as text functions,
// so that the texts stay exact and tested.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::loginitem {

// ---- the autostart entry ----

// The entry's path: the settings folder / "autostart" / (bundle identifier + ".desktop"); none
// without a home folder (and without an absolute XDG_CONFIG_HOME).
std::optional<std::filesystem::path> autostart_entry_path(std::string_view slug);

// Where the agent started by `autostart install` writes its standard output and error: the
// state folder (${XDG_STATE_HOME:-~/.local/state}) / brand name / "launchd.log"; empty without a
// home folder.
std::filesystem::path autostart_log_path(std::string_view brand_name);

// The program arguments of the login item: the executable, "--state-dir" and the folder when one
// is given, then "run". The app-menu entry takes the same arguments with no command (none), so
// that both entries start the program alike.
std::vector<std::string> login_item_arguments(std::string_view executable,
                                              const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command = "run");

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

// The program arguments of an entry's text: the first Exec key of its [Desktop Entry] group with
// the string escapes and the quoting undone, "%%" read as "%" and other field codes dropped; none
// when there is no such key, or its quoting is not closed.
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view text);

// ---- the macOS job description, as text ----

// The real user id of the process in decimal.
std::string uid_text();

// The blocks that job files written now, and older ones, contain.
inline constexpr std::string_view keepalive_always_block = "<key>KeepAlive</key>\n    <true/>";
inline constexpr std::string_view keepalive_failure_block =
    "<key>KeepAlive</key>\n    <dict>\n      <key>SuccessfulExit</key>\n      <false/>\n    </dict>";
inline constexpr std::string_view background_type_block = "<key>ProcessType</key>\n    <string>Background</string>";
inline constexpr std::string_view standard_type_block = "<key>ProcessType</key>\n    <string>Standard</string>";

// The job file text: label the bundle identifier of `slug`, the program arguments (the
// executable, "--state-dir" and the folder when given, "run"), run at load, kept alive only
// after a failure, a standard process, the associated bundle identifier (`bundle_id`, else the
// label) and both output paths `log_path`; every inserted value through `xml_escape`.
std::string login_item_plist(std::string_view slug, std::string_view executable,
                             const std::optional<std::string>& state_dir, std::string_view log_path,
                             const std::optional<std::string>& bundle_id);

// Replaces every `old_block` in the file at `path` by `new_block`, through the atomic write.
// Unchanged (false) when the file is missing, longer than 65536 bytes, not UTF-8 or without the
// old block; true when it was rewritten; the error when it could not be read or written.
std::expected<bool, statefile::IoError> mend_plist(const std::filesystem::path& path, std::string_view old_block,
                                                   std::string_view new_block);

}  // namespace tolvaran::loginitem
