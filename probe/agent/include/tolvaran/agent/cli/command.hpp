// The agent's command line: the parsed form `Cli` with one `AgentCommand`, and the parser over
// the command tree (every command, option, alias, conflict and help text).
//
// The options --state-dir, --config and --log-level are accepted before the command and after
// any command or subcommand; --version only before the command. The parser's own outcomes end
// the process: help (-h, --help, the `help` command) on standard output with status 0, and every
// command-line error on standard error with status 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvaran::cli {

namespace support {
struct Collect {
  std::string description;
  std::string category = "other";
  std::uint32_t hours = 1;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> log_dir;
  friend bool operator==(const Collect&, const Collect&) = default;
};
struct Preview {
  std::filesystem::path file;
  friend bool operator==(const Preview&, const Preview&) = default;
};
struct Send {
  std::filesystem::path file;
  bool consent = false;
  friend bool operator==(const Send&, const Send&) = default;
};
}  // namespace support
using SupportCommand = std::variant<support::Collect, support::Preview, support::Send>;

// One variant per command, in the order the help lists them.
namespace command {
struct Support {
  SupportCommand command;
  friend bool operator==(const Support&, const Support&) = default;
};
struct Run {
  bool headless = false;
  friend bool operator==(const Run&, const Run&) = default;
};
struct Enrol {
  std::optional<std::string> code;
  std::optional<std::string> sink;
  std::optional<std::string> link;
  friend bool operator==(const Enrol&, const Enrol&) = default;
};
struct Unenrol {
  bool yes = false;
  friend bool operator==(const Unenrol&, const Unenrol&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Enrolled {
  friend bool operator==(const Enrolled&, const Enrolled&) = default;
};
struct Live {
  friend bool operator==(const Live&, const Live&) = default;
};
struct Doctor {
  friend bool operator==(const Doctor&, const Doctor&) = default;
};
struct Report {
  std::optional<std::uint32_t> hours;
  std::optional<std::filesystem::path> out;
  bool text = false;
  friend bool operator==(const Report&, const Report&) = default;
};
struct Mcp {
  friend bool operator==(const Mcp&, const Mcp&) = default;
};
struct Skill {
  std::string verb;
  friend bool operator==(const Skill&, const Skill&) = default;
};
struct Autostart {
  std::string verb;
  friend bool operator==(const Autostart&, const Autostart&) = default;
};
struct Uninstall {
  bool yes = false;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct Update {
  friend bool operator==(const Update&, const Update&) = default;
};
struct Updates {
  std::string verb;
  friend bool operator==(const Updates&, const Updates&) = default;
};
struct Brand {
  bool iss = false;
  friend bool operator==(const Brand&, const Brand&) = default;
};
struct Bundle {
  bool info_plist = false;
  std::optional<std::filesystem::path> iconset;
  std::optional<std::filesystem::path> desktop_files;         // a data folder: the app-menu entry and icons
  std::optional<std::filesystem::path> remove_desktop_files;  // a data folder to take them out of
  friend bool operator==(const Bundle&, const Bundle&) = default;
};
}  // namespace command

using AgentCommand =
    std::variant<command::Support, command::Run, command::Enrol, command::Unenrol, command::Status, command::Enrolled,
                 command::Live, command::Doctor, command::Report, command::Mcp, command::Skill, command::Autostart,
                 command::Uninstall, command::Update, command::Updates, command::Brand, command::Bundle>;

struct Cli {
  bool version = false;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> log_level;
  std::optional<AgentCommand> command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// How the parse ended when it gave no `Cli`: help or an error was printed, and the process ends
// with this status.
struct Exit {
  int status = 0;
};

// Parses the arguments after the program's name. Help goes to `out` (status 0); an error, and
// `support` without its subcommand (its help), go to `err` (status 2).
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The full help of the top command.
std::string help_text();

// The usage line of `bundle`, also its refusal.
inline constexpr std::string_view bundle_usage =
    "bundle: --info-plist, --iconset <DIR>, --desktop-files <DATA-DIR> and/or --remove-desktop-files <DATA-DIR>";

}  // namespace tolvaran::cli
