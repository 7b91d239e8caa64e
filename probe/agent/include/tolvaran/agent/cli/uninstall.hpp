// `uninstall`: takes the agent off this computer for the current user. It leaves the service
// (when the person agrees), removes the login item, makes sure no agent runs, deletes the program
// only when it is plainly this product's (and with it the app-menu entry and its icons), removes
// the assistant skill copies and the login-item marker, and deletes the measurement history only when asked. Nothing is changed before the
// person says yes (or --yes is given), and nothing is deleted before the leave and the login item
// removal succeeded and no agent holds agent.lock. It never creates the state directory.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/agent/cli/leave_cli.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/core/platform/agent_service.hpp"

namespace tolvaran::cli {

enum class Answer { Yes, No, NoAnswer };

// The person's side of the command: the terminal the questions are asked on, and who runs the
// program. The program uses the process's own; tests hand in a scripted one.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual std::istream& input() = 0;
  virtual std::ostream& output() = 0;
  // Whether standard input is a terminal (noted before any question).
  virtual bool input_is_terminal() = 0;
  // Whether the effective user is root.
  virtual bool runs_as_root() = 0;
};

// Answers read from `in`, questions and results written to `out`; isatty(0) and geteuid() == 0.
class ProcessTerminal final : public Terminal {
 public:
  ProcessTerminal(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  std::istream& input() override { return in_; }
  std::ostream& output() override { return out_; }
  bool input_is_terminal() override;
  bool runs_as_root() override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

// Asks `question` followed by " [Y/n] " (default Yes) or " [y/N] " (default No) until the answer,
// trimmed and lower-cased, is empty (the default), "y"/"yes" or "n"/"no"; anything else is told
// "Please answer y or n." and asked again. The input ending or failing gives NoAnswer after a
// line feed.
Answer ask_yes_no(Terminal& terminal, std::string_view question, Answer default_answer);

struct UninstallRequest {
  StateDir state_dir;                                  // the chosen state directory
  std::optional<std::filesystem::path> state_dir_option;  // only when --state-dir was given
  std::optional<std::string> log_level;                // --log-level, when given
  bool yes = false;                                    // --yes
  std::filesystem::path executable;                    // the program as it was started; empty: unknown
};

// What the command talks to besides the file system.
struct UninstallDeps {
  Terminal& terminal;  // questions, answers and results
  std::ostream& err;   // refusals and failures
  platform::AgentService& agent_service;
  LeaveOps leave_ops;
};

// Runs the uninstall and gives the exit status: 0 everything deleted, 1 something was kept or
// failed or the person did not agree, 2 refused (run as root, or no terminal without --yes).
int uninstall_command(const brand::BrandPack& brand, const UninstallRequest& request, const UninstallDeps& deps);

// The path this program was started by: `argv0` made absolute against the working folder when it
// holds a slash, else the first entry of that name that may be run in the folders of
// `path_variable` (looked up only, never run). It counts only when it leads to the same file as
// `running`, the program's own executable (a PATH entry of another install does not); otherwise
// `running` itself. None when `running` is not known.
std::optional<std::filesystem::path> program_as_started(std::string_view argv0,
                                                        std::optional<std::string_view> path_variable,
                                                        const std::optional<std::filesystem::path>& running);

}  // namespace tolvaran::cli
