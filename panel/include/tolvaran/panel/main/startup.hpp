// The panel program's start: its log, its configuration from the command line and the
// environment, then either print mode, which writes the current view once and ends, or window
// mode, which makes the shared state, builds the desktop shell and hands it the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/shell.hpp"
#include "tolvaran/panel/view/build.hpp"

namespace tolvaran::panel::startup {

// The environment variable that holds the log filter (spdlog's own), and the filter without it.
inline constexpr const char* log_filter_variable = "SPDLOG_LEVEL";
inline constexpr std::string_view default_log_filter = "info";

// The exit status of a panel that stopped on a fault it could not go on from.
inline constexpr int fault_status = 101;

// A variable of the environment as valid text; none when unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
EnvLookup process_env();

// The variable's value without Unicode white space at either end; none when unset, not valid
// text, or empty once trimmed.
std::optional<std::string> env_text(const EnvLookup& env, const char* name);

// Logging to standard error with the filter of `env`, "info" when it names none.
void init_logging(const EnvLookup& env);
// The filter alone, for a program whose sinks are already set.
void apply_log_filter(const EnvLookup& env);

// What the command line asks of the panel.
struct Arguments {
  std::optional<std::string> state_dir;  // the first `--state-dir DIR` or `--state-dir=DIR`
  bool print_view = false;
  bool download = false;
  bool leave = false;
  bool connect = false;
};
// `args` without the program's own name. Unknown, repeated and extra arguments are ignored.
Arguments scan(const std::vector<std::string>& args);

// The configuration: the state directory (the argument's, else the host's default folder for the
// brand's name), the brand's name (TOLVARAN_BRAND_NAME verbatim, else "Tolvaran"), tagline and
// website (trimmed), its usable home services and the page's storage folder. Fails with the
// host's sentence when there is no default folder, before anything else is read or logged.
std::expected<Paths, std::string> configure(const Arguments& args, const EnvLookup& env, platform::Host& host);

// The folder the page keeps its local storage in: "panel" in the brand's folder of per-user state,
// ${XDG_STATE_HOME:-HOME/.local/state}/<brand>/panel, where a page's kept view state belongs (not
// the agent's state directory, which the panel never makes, nor the app folder, which an update
// replaces). The folder is the platform's, as the agent's log folder is (`platform::state_folder`:
// an absolute XDG_STATE_HOME, else the home folder from HOME or the account database); empty
// without a home folder.
std::filesystem::path page_storage_folder(const EnvLookup& env, std::string_view brand);

// Print mode: the 30-minute view at `now`, pretty, and one newline.
void print_view(const Paths& paths, double now, const view::System& system, std::ostream& out);

// What window mode registers with the shell beside the shared objects: the page's commands, the
// setup step and the window's events. An empty one is not registered.
struct WindowHandlers {
  CommandHandler command;
  SetupStep setup;
  WindowEventHandler window_event;
};

// Everything the program takes from outside, so that tests run it on fakes.
struct Runtime {
  EnvLookup env;
  platform::Host* host = nullptr;
  const clock::Source* clock = nullptr;
  // The view's platform readers, for print mode.
  std::function<view::System()> view_system;
  std::ostream* out = nullptr;
  // The desktop shell; empty in a build without one.
  std::function<std::unique_ptr<Shell>()> shell;
  // The shell's application context, built on a thread with an 8 MiB stack.
  ContextBuilder context;
  WindowHandlers handlers;
};

// Window mode once `paths` is known: the "reading" line, the panel's clock started, the shared
// objects registered with `shell` (the configuration, the support, leave and connect states with
// the command line's intents, the dismissal gate, the placement, the sending end of the position
// thread started here, the dismiss thread's place), the handlers, the application context on its
// own thread, the application built, and the event loop's status. A context that panics or an
// application that cannot be built stops the program (status 101). Once the loop has ended, the
// dismiss thread is stopped and the position thread writes what it still holds and ends.
int run_window(const Paths& paths, const Arguments& args, const PanelClock& clock, Shell& shell,
               const ContextBuilder& context, const WindowHandlers& handlers);

// The program once its log is installed: configuration, the panic record, then print or window
// mode; gives the exit status. With no home folder and no --state-dir it ends with status 2 and
// the host's sentence before anything is written.
int start(const std::vector<std::string>& args, const Runtime& runtime);

// What the program's desktop brings: its shell, its application context and its handlers.
struct Desktop {
  std::function<std::unique_ptr<Shell>()> shell;
  ContextBuilder context;
  WindowHandlers handlers;
};

// The whole program after the cryptography library has started: the log, then `start` on the
// process's own environment, host, clocks and standard output, and on `desktop`.
int run(const std::vector<std::string>& args, Desktop desktop = {});

}  // namespace tolvaran::panel::startup
