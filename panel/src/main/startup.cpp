#include "tolvaran/panel/main/startup.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <iostream>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/log_filter.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/support/panic.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::panel::startup {

namespace {

constexpr std::string_view state_dir_flag = "--state-dir";
constexpr std::string_view default_brand_name = "Tolvaran";

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
  };
}

void apply_log_filter(const EnvLookup& env) {
  const auto filter = env(log_filter_variable);
  log::set_filter(filter ? std::string_view(*filter) : default_log_filter);
}

void init_logging(const EnvLookup& env) {
  log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  apply_log_filter(env);
}

Arguments scan(const std::vector<std::string>& args) {
  Arguments a;
  bool settled = false;  // the first --state-dir counts, also when it names nothing
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!settled && arg == state_dir_flag) {
      settled = true;
      if (i + 1 < args.size()) a.state_dir = args[i + 1];
    } else if (!settled && arg.starts_with("--state-dir=")) {
      settled = true;
      a.state_dir = std::string(arg.substr(state_dir_flag.size() + 1));
    }
    // The flags count wherever they stand, also as the word after --state-dir.
    if (arg == "--print-view") a.print_view = true;
    if (arg == "--download") a.download = true;
    if (arg == "--leave") a.leave = true;
    if (arg == "--connect") a.connect = true;
  }
  return a;
}

std::expected<Paths, std::string> configure(const Arguments& args, const EnvLookup& env, platform::Host& host) {
  Paths paths;
  paths.name = env("TOLVARAN_BRAND_NAME").value_or(std::string(default_brand_name));
  if (args.state_dir) {
    paths.state_dir = *args.state_dir;
  } else {
    auto folder = host.default_state_dir(paths.name);
    if (!folder) return std::unexpected(folder.error().text());
    paths.state_dir = std::move(*folder);
  }
  return paths;
}

void print_view(const Paths& paths, double now, const view::System& system, std::ostream& out) {
  const view::PanelView v = view::build(paths, view::Range::half_hour, now, system);
  out << json::to_string(v, true) << '\n' << std::flush;
}

int run(const std::vector<std::string>& args) {
  const EnvLookup env = process_env();
  init_logging(env);
  const Arguments arguments = scan(args);
  auto paths = configure(arguments, env, platform::system_host());
  if (!paths) {
    std::cerr << paths.error() << '\n';
    return 2;
  }
  support::install_panic_record(paths->state_dir, "panel");
  if (arguments.print_view) {
    print_view(*paths, clock::wall_now(), view::System{platform::system_vpn_server(), platform::system_host()},
               std::cout);
    return 0;
  }
  // The window comes with the desktop shell; until then the view is shown on request only.
  std::cerr << "tolvaran-panel: this build has no window yet; --print-view prints the view\n";
  return 2;
}

}  // namespace tolvaran::panel::startup
