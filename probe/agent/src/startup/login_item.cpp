/*
 * Works out where the autostart entry, its log and the start script live, and builds, wraps or
 * renews the command line that an entry runs. A plain command line comes first; when a script path
 * is given and the executable belongs to an app, keptapp wraps it so that the script starts it.
 * Writing the script is a separate step, done by callers before the entry that names it. Renewal
 * goes the other way: the command is read from the entry's text, unwrapped, wrapped afresh and put
 * back.
 */
#include "tolvaran/agent/startup/login_item.hpp"

#include <fmt/format.h>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/base/kept_app.hpp"

namespace tolvaran::loginitem {
namespace {

namespace fs = std::filesystem;

// The bundle identifier of a slug.
std::string bundle_id_of(std::string_view slug) { return std::string(build::bundle_id_prefix) + std::string(slug); }

}  // namespace

std::optional<fs::path> autostart_entry_path(std::string_view slug) {
  auto config = platform::config_folder();
  if (!config) return std::nullopt;
  return *config / "autostart" / (bundle_id_of(slug) + ".desktop");
}

// No state folder gives an empty path, not nullopt; callers test empty() before they create its
// folder or use it as the restart log.
fs::path autostart_log_path(std::string_view brand_name) {
  auto state = platform::state_folder();
  if (!state) return {};
  return *state / std::string(brand_name) / "autostart.log";
}

// The order is program, state directory, command: "/a/agent" with "/s" and "run" gives /a/agent,
// --state-dir, /s, run. The words are raw here; exec_value quotes them later.
std::vector<std::string> login_item_arguments(std::string_view executable, const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command) {
  std::vector<std::string> args{std::string(executable)};
  if (state_dir) {
    args.emplace_back("--state-dir");
    args.push_back(*state_dir);
  }
  if (command) args.emplace_back(*command);
  return args;
}

fs::path own_script_path(const fs::path& home, std::string_view brand_name) {
  return home / ".local" / "lib" / std::string(brand_name) / std::string(keptapp::script_file_name);
}

std::optional<fs::path> own_script_path(std::string_view brand_name) {
  const auto home = platform::home_folder();
  if (!home) return std::nullopt;
  return own_script_path(*home, brand_name);
}

fs::path start_script_path(const fs::path& data, std::string_view brand_name) {
  return data / std::string(brand_name) / std::string(keptapp::script_file_name);
}

std::vector<std::string> entry_exec_arguments(std::string_view executable, const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command,
                                              const std::optional<fs::path>& script,
                                              const std::optional<fs::path>& restart_log) {
  std::vector<std::string> args = login_item_arguments(executable, state_dir, command);
  if (!script) return args;
  // An executable outside any app has nothing to guard and keeps its plain command, even with a
  // script given.
  if (auto app = keptapp::app_of_program(std::string(executable))) {
    if (restart_log) return keptapp::restarting_command(*script, *restart_log, *app, std::move(args));
    return keptapp::guarded_command(*script, *app, std::move(args));
  }
  return args;
}

std::expected<void, EntryError> write_entry_script(const std::vector<std::string>& arguments) {
  // The script's place is taken from the command itself, so the file written is the one the entry
  // runs. A plain command names none and succeeds with nothing written.
  const auto script = keptapp::guard_script(arguments);
  if (!script) return {};
  if (auto written = keptapp::write_script(*script); !written) {
    return std::unexpected(
        EntryError{fmt::format("cannot write the start script {}: {}", script->string(), written.error().text())});
  }
  return {};
}

// Nullopt means "leave the entry alone", whether the command is not one to renew or is already up
// to date.
std::optional<std::vector<std::string>> current_command(const std::vector<std::string>& command, const fs::path& script,
                                                        const std::optional<fs::path>& earlier,
                                                        const std::optional<fs::path>& restart_log) {
  const auto ran = keptapp::guard_script(command);
  // Only an inline guard, or a guard run through the present or earlier script, is renewed; a
  // command through another script stays untouched.
  if (!keptapp::is_inline_guard(command) && !(ran && (*ran == script || (earlier && *ran == *earlier)))) {
    return std::nullopt;
  }
  const auto app = keptapp::guarded_app(command);
  if (!app) return std::nullopt;
  std::vector<std::string> program = keptapp::unguarded(command);
  std::vector<std::string> now = restart_log
                                     ? keptapp::restarting_command(script, *restart_log, *app, std::move(program))
                                     : keptapp::guarded_command(script, *app, std::move(program));
  if (now == command) return std::nullopt;
  return now;
}

// Only the Exec line is replaced, so the person's other keys and comments survive.
std::optional<std::string> mended_entry(std::string_view text, const fs::path& script,
                                        const std::optional<fs::path>& earlier,
                                        const std::optional<fs::path>& restart_log) {
  const auto arguments = desktop_exec_arguments(text);
  if (!arguments) return std::nullopt;
  const auto now = current_command(*arguments, script, earlier, restart_log);
  if (!now) return std::nullopt;
  auto mended = with_exec(text, *now);
  if (!mended) return std::nullopt;
  return std::move(*mended);
}

}  // namespace tolvaran::loginitem
