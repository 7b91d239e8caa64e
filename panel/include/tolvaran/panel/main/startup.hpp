// The panel program's start: its log, its configuration from the command line and the
// environment, and print mode, which writes the current view once and ends.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/view/build.hpp"

namespace tolvaran::panel::startup {

// The environment variable that holds the log filter (spdlog's own), and the filter without it.
inline constexpr const char* log_filter_variable = "SPDLOG_LEVEL";
inline constexpr std::string_view default_log_filter = "info";

// A variable of the environment as valid text; none when unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
EnvLookup process_env();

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
// brand's name) and the brand's name (TOLVARAN_BRAND_NAME verbatim, else "Tolvaran"). Fails with
// the host's sentence when there is no default folder.
std::expected<Paths, std::string> configure(const Arguments& args, const EnvLookup& env, platform::Host& host);

// Print mode: the 30-minute view at `now`, pretty, and one newline.
void print_view(const Paths& paths, double now, const view::System& system, std::ostream& out);

// The whole program after the cryptography library has started; gives the exit status.
int run(const std::vector<std::string>& args);

}  // namespace tolvaran::panel::startup
