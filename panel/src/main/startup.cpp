#include "tolvaran/panel/main/startup.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/log_filter.hpp"
#include "tolvaran/base/panic.hpp"
#include "tolvaran/base/thread.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/support/panic.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/main/home_services.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/dismiss_watch.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/panel/window/position.hpp"

namespace tolvaran::panel::startup {

namespace {

constexpr std::string_view state_dir_flag = "--state-dir";
constexpr std::string_view default_brand_name = "Tolvaran";
// The shell's application context is large and built by deep generated code.
constexpr std::size_t context_stack_bytes = std::size_t{8} << 20;

// Set while the context thread runs, so that a panic there says what failed.
std::atomic<bool> building_context{false};

// A panic anywhere in the panel, after the record and the message, ends the program with the
// fault status instead of an abort, so that whoever started it can tell a fault from a crash.
void exit_with_fault_status_on_panic() {
  PanicHook earlier = take_panic_hook();
  set_panic_hook([earlier = std::move(earlier)](const PanicInfo& info) {
    earlier(info);
    if (building_context.load()) write_stderr("the generated application context panicked during creation\n");
    std::_Exit(fault_status);
  });
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  const auto value = env(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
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
    paths.state_dir = StateDir(*args.state_dir);
  } else {
    auto folder = host.default_state_dir(paths.name);
    if (!folder) return std::unexpected(folder.error().text());
    paths.state_dir = StateDir(std::move(*folder));
  }
  paths.tagline = env_text(env, "TOLVARAN_BRAND_TAGLINE");
  paths.website = env_text(env, "TOLVARAN_BRAND_WEBSITE");
  paths.home_services = usable_home_services(env_text(env, "TOLVARAN_BRAND_HOME_SERVICES"));
  paths.page_storage = page_storage_folder(env, paths.name);
  return paths;
}

std::filesystem::path page_storage_folder(const EnvLookup& env, std::string_view brand) {
  // The agent's rule for the brand's per-user state folder, so that both name the same one.
  const auto state = platform::state_folder(env);
  if (!state) return {};
  return *state / std::string(brand) / "panel";
}

void print_view(const Paths& paths, double now, const view::System& system, std::ostream& out) {
  const view::PanelView v = view::build(paths, view::Range::half_hour, now, system);
  out << json::to_string(v, true) << '\n' << std::flush;
}

int run_window(const Paths& paths, const Arguments& args, const PanelClock& clock, Shell& shell,
               const ContextBuilder& context, const WindowHandlers& handlers) {
  log::get("tolvaran_panel")->info("panel: reading {}", paths.state_dir.folder().string());
  // The panel's monotonic time counts from here.
  (void)clock.since_start();

  SharedObjects& shared = shell.shared();
  shared.manage(std::make_shared<Paths>(paths));
  shared.manage(std::make_shared<SupportState>(args.download));
  shared.manage(std::make_shared<LeaveState>(args.leave));
  shared.manage(std::make_shared<ConnectState>(args.connect));
  shared.manage(std::make_shared<dismiss::Gate>(clock));
  shared.manage(std::make_shared<anchor::Placement>());
  // The position thread, and the sending end for the window's move handler.
  anchor::PositionMemory positions(paths.state(), clock.source());
  shared.manage(positions.sender());
  // The dismiss thread's place; the setup step starts it.
  const auto watch = std::make_shared<dismiss::Watch>();
  shared.manage(watch);

  if (handlers.command) shell.on_command(handlers.command);
  if (handlers.setup) shell.on_setup(handlers.setup);
  if (handlers.window_event) shell.on_window_event(handlers.window_event);

  std::unique_ptr<AppContext> made;
  building_context.store(true);
  const auto ran = run_on_own_stack(context_stack_bytes, [&] { made = context(); });
  building_context.store(false);
  if (!ran) panic("no thread with an 8 MiB stack could be created for the application context: " + ran.error());

  if (auto built = shell.build(std::move(made)); !built) panic("the panel could not start: " + built.error());
  const int status = shell.run();
  // The window is gone: the dismiss thread ends before the shell's window and state go, and a
  // position still in its quiet period is written before the position thread ends.
  watch->stop();
  positions.close();
  return status;
}

int start(const std::vector<std::string>& args, const Runtime& rt) {
  const Arguments arguments = scan(args);
  auto paths = configure(arguments, rt.env, *rt.host);
  if (!paths) {
    std::cerr << paths.error() << '\n';
    return 2;
  }
  support::install_panic_record(paths->state(), "panel");
  exit_with_fault_status_on_panic();
  const PanelClock clock(*rt.clock);
  if (arguments.print_view) {
    print_view(*paths, clock.unix_time(), rt.view_system(), *rt.out);
    return 0;
  }
  if (!rt.shell) {
    // The desktop window comes with the shell; a build without one shows the view on request only.
    std::cerr << "tolvaran-panel: this build has no window yet; --print-view prints the view\n";
    return 2;
  }
  const std::unique_ptr<Shell> shell = rt.shell();
  return run_window(*paths, arguments, clock, *shell, rt.context, rt.handlers);
}

int run(const std::vector<std::string>& args, Desktop desktop) {
  Runtime rt;
  rt.shell = std::move(desktop.shell);
  rt.context = std::move(desktop.context);
  rt.handlers = std::move(desktop.handlers);
  rt.env = process_env();
  rt.host = &platform::system_host();
  rt.clock = &clock::system();
  rt.view_system = [] { return view::System{platform::system_vpn_server(), platform::system_host()}; };
  rt.out = &std::cout;
  init_logging(rt.env);
  return start(args, rt);
}

}  // namespace tolvaran::panel::startup
