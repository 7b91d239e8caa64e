// The start of the agent program after `main` has read its arguments: the process-serial
// arguments dropped, the command line parsed, the brand pack read, the state directory chosen and
// (for most commands) prepared, the settings read, and exactly one command run. Gives the
// process's exit status: 0 success, 1 failure, 2 usage error or refusal, 3 not enrolled.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/startup/autostart.hpp"
#include "tolvaran/agent/tray/loop.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/base/clock.hpp"

namespace tolvaran::cli {

class Terminal;

// What the start takes from the process and the machine; tests hand in their own.
struct Environment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  platform::Host* host = nullptr;                                  // the default state directory
  std::function<brand::BrandPack()> brand_pack;                    // the compiled-in pack
  std::function<std::optional<std::filesystem::path>()> own_executable;  // nothing: unknown
  platform::AgentService* agent_service = nullptr;                 // the running agent, for autostart
  // `uninstall`'s terminal and user; none: standard input, `out`, and the process's own user.
  Terminal* terminal = nullptr;
  const clock::Source* clocks = nullptr;  // wall and monotonic time; required
  tray::TrayRunner tray;                  // the desktop's tray for `run`; none: headless

  // Standard output and error, this machine's host, the compiled-in pack, /proc/self/exe, this
  // platform's agent service, the real clocks.
  static Environment system();
};

// Runs the program on `args` (the program's name first) and gives its exit status.
int run_main(const std::vector<std::string>& args, const Environment& env);

// `args` without every argument after the program's name whose text (invalid UTF-8 replaced) is
// at least five bytes long and begins with "-psn_": the process-serial argument a desktop may add
// when it opens the bundle. The others keep their order.
std::vector<std::string> drop_process_serial(std::vector<std::string> args);

// The refusal of `--state-dir ""`, before any command runs or any file is touched (status 2).
inline constexpr std::string_view empty_state_dir_text =
    "the state directory given with --state-dir is empty: name a folder, or leave the option out for the "
    "default one";

// "{name} 0.1.81 (protocol 1, spec 1.3.5)".
std::string version_text(std::string_view brand_name);

// The `autostart` command's verb, from the autostart service.
using autostart::AutostartVerb;
using autostart::autostart_verb;

// Creates the state directory and its missing parents, then sets the directory itself to 0700
// (also when it existed; a failure to change the mode is ignored). The error is the system's
// sentence, for "cannot create {path}: {error}".
std::expected<void, std::string> prepare_state_dir(const StateDir& state_dir);

// `history.db` in the state directory. A relative state directory is led by "./", so that a
// folder named like "file:x" is never taken for an SQLite URI.
std::filesystem::path history_db_path(const StateDir& state_dir);

// The program's arguments as the process got them, from the base library.
using tolvaran::keep_process_arguments;
using tolvaran::process_arguments;

}  // namespace tolvaran::cli
