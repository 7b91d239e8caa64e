/*
 * Carries a start of the program from its arguments to an exit status. run_main parses the line,
 * answers `--version`, settles the command and the state directory, and then takes one of two
 * roads. Commands that must not have the folder prepared go to run_uninstall or run_unprepared;
 * the rest wait for prepare_state_dir and the configuration, then reach run_command with a
 * Context. Environment supplies the streams, clocks and platform services, so a caller can replace
 * them.
 */
#include "tolvaran/agent/cli/dispatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/cli/command.hpp"
#include "tolvaran/agent/cli/enrol_command.hpp"
#include "tolvaran/agent/cli/report.hpp"
#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/agent/cli/uninstall.hpp"
#include "tolvaran/agent/cli/update_command.hpp"
#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/agent/doctor/doctor.hpp"
#include "tolvaran/agent/log/setup.hpp"
#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/skill/skill.hpp"
#include "tolvaran/agent/startup/autostart.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/agent/cli/run.hpp"
#include "tolvaran/agent/tray/icon.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/base/state_dir.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;

// What a command is handed once the start has prepared everything.
struct Context {
  // The first three refer to objects that run_main's caller or run_main itself keeps alive, so a
  // Context must not outlive that call. The folder and the configuration are held by value.
  const Environment& env;
  const Cli& cli;
  const brand::BrandPack& brand;
  StateDir state_dir;
  config::AgentConfig config;
  bool started_without_command = false;

  std::ostream& out() const { return *env.out; }
  std::ostream& err() const { return *env.err; }
};

// The commands that run on the chosen state directory without preparing it.
std::optional<int> run_unprepared(const AgentCommand& command, const StateDir& state_dir,
                                  const brand::BrandPack& brand, const std::optional<std::string>& log_level,
                                  std::ostream& out, std::ostream& err, const clock::Source& clocks) {
  // Each branch returns the command's own status. An unset result tells run_main to go on and
  // prepare the folder.
  if (const auto* support = std::get_if<command::Support>(&command)) {
    return support_command(support->command, state_dir, agent::logsetup::log_dir(brand.name), out, err);
  }
  // Only the report that saves a file is answered here. With --text the command falls through to
  // the prepared road, where run_command prints the summary.
  if (const auto* report = std::get_if<command::Report>(&command); report != nullptr && !report->text) {
    return report_command(state_dir, *report, brand.name, out, err);
  }
  if (std::holds_alternative<command::Mcp>(command)) return mcp::serve(state_dir, log_level);
  if (std::holds_alternative<command::Update>(command)) {
    return update_command(brand.name, state_dir, out, err, UpdateOps::real(clocks));
  }
  return std::nullopt;
}

// Runs on the chosen state directory without preparing it: it must never create it.
int run_uninstall(const Environment& env, const Cli& cli, const command::Uninstall& uninstall,
                  const brand::BrandPack& brand, const StateDir& state_dir, const std::string& argv0) {
  UninstallRequest request;
  // Two views of the same choice: the folder in force, and the option as it was given, which stays
  // unset when the default folder is used.
  request.state_dir = state_dir;
  request.state_dir_option = cli.state_dir;
  request.log_level = cli.log_level;
  request.yes = uninstall.yes;
  // getenv returns null when PATH is not set, and a string_view must not be built from null, so
  // the call below passes an unset optional in that case.
  const char* path_variable = ::getenv("PATH");
  const auto running = env.own_executable ? env.own_executable() : std::nullopt;
  if (auto found = program_as_started(argv0, path_variable ? std::optional<std::string_view>(path_variable) : std::nullopt,
                                      running)) {
    request.executable = *found;
  }
  // Built even when the environment brings its own terminal, because `terminal` may refer to it
  // and it has to last until uninstall_command returns.
  ProcessTerminal own(std::cin, *env.out);
  Terminal& terminal = env.terminal != nullptr ? *env.terminal : own;
  platform::AgentService& service =
      env.agent_service != nullptr ? *env.agent_service : platform::system_agent_service();
  return uninstall_command(brand, request, UninstallDeps{terminal, *env.err, service, LeaveOps::real(*env.clocks)});
}

int run_bundle(const Context& cx, const command::Bundle& bundle) {
  // The options can be combined and are handled in the fixed order below, not in the order given.
  // The first failure returns at once: with `--iconset` and `--desktop-files` together, a failed
  // icon set means no menu entry is written, though a property list asked for as well has been
  // printed by then.
  if (!bundle.info_plist && !bundle.iconset && !bundle.desktop_files && !bundle.remove_desktop_files) {
    cx.err() << bundle_usage << '\n';
    return 2;
  }
  if (bundle.info_plist) cx.out() << appbundle::info_plist_text(cx.brand) << std::flush;
  if (bundle.iconset) {
    auto written = icon::write_iconset(*bundle.iconset);
    if (!written) {
      cx.err() << "iconset: " << written.error().text() << '\n' << bundle_usage << '\n';
      return 2;
    }
    for (const fs::path& path : *written) cx.out() << path.string() << '\n';
    cx.out() << std::flush;
  }
  if (bundle.desktop_files) {
    // The entry starts this very program: install.sh runs it from the installed app folder.
    const auto executable = cx.env.own_executable ? cx.env.own_executable() : appbundle::own_executable();
    // An environment without an own_executable function falls back to the real lookup here, while
    // the other commands in this file treat that as an unknown path.
    if (!executable) {
      cx.err() << "desktop files: this program's own path is not known, so no entry can start it\n";
      return 1;
    }
    std::error_code ec;
    // Makes a relative folder absolute against the current one, so `share` given in /tmp becomes
    // /tmp/share. If that fails, the path is used as it was given.
    const fs::path data = fs::absolute(*bundle.desktop_files, ec);
    auto written = menuentry::write(ec ? *bundle.desktop_files : data, cx.brand, *executable);
    if (!written) {
      cx.err() << "desktop files: " << written.error() << '\n';
      return 1;
    }
    for (const fs::path& path : *written) cx.out() << path.string() << '\n';
    cx.out() << std::flush;
  }
  if (bundle.remove_desktop_files) {
    std::error_code ec;
    const fs::path data = fs::absolute(*bundle.remove_desktop_files, ec);
    // Removal can succeed in part. What was deleted is printed even when something else failed,
    // and one failure is enough for status 1.
    const menuentry::Removal removal = menuentry::remove(ec ? *bundle.remove_desktop_files : data, cx.brand);
    for (const fs::path& path : removal.deleted) cx.out() << "Deleted " << path.string() << '\n';
    cx.out() << std::flush;
    for (const std::string& line : removal.failures) cx.err() << line << '\n';
    if (!removal.failures.empty()) return 1;
  }
  return 0;
}

// Sends the command to the overload for its type. std::visit needs an overload for each
// alternative, so a new command does not compile until it is handled here, and the commands
// answered before the preparation still have theirs.
int run_command(const Context& cx, const AgentCommand& command) {
  struct Visit {
    const Context& cx;
    // Answered before the state directory is prepared.
    int operator()(const command::Support&) const { return 1; }
    int operator()(const command::Run& r) const {
      RunRequest request;
      request.headless = r.headless;
      request.started_without_command = cx.started_without_command;
      // Without a known path the request's field keeps its initial value, and the agent still
      // starts.
      if (cx.env.own_executable) request.own_executable = cx.env.own_executable();
      request.tray = cx.env.tray;
      // Not a recursion: these five arguments select the overload that runs the agent, not the
      // function this visitor stands in.
      return run_command(cx.config, cx.brand, cx.state_dir, request, *cx.env.clocks);
    }
    int operator()(const command::Enrol& e) const {
      // The level already includes --log-level, since run_main writes that over the one in the
      // configuration before it builds the Context.
      agent::logsetup::init_logging(cx.config.log_level);
      return enrol_command(cx.state_dir, e, cx.brand, cx.out(), cx.err());
    }
    int operator()(const command::Unenrol& u) const {
      // Looks at standard input, where the answer to the confirmation is read from, so redirected
      // output does not matter.
      const bool terminal = ::isatty(STDIN_FILENO) == 1;
      agent::logsetup::init_logging(cx.config.log_level);
      return unenrol_command(cx.state_dir, u.yes, cx.brand.name, Answerer{std::cin, terminal},
                             Console{cx.out(), cx.err()}, LeaveOps::real(*cx.env.clocks));
    }
    int operator()(const command::Status&) const {
      return status_command(cx.brand.name, cx.state_dir, cx.out(), cx.err(),
                            cx.env.agent_service != nullptr ? *cx.env.agent_service : platform::system_agent_service());
    }
    int operator()(const command::Enrolled&) const { return enrolled_command(cx.state_dir, cx.out(), cx.err()); }
    int operator()(const command::Live&) const { return live_command(cx.state_dir, cx.out(), cx.err()); }
    int operator()(const command::Doctor&) const {
      doctor::Services services = doctor::system_services();
      // The closure captures its own copy of the brand, so it does not depend on this Context.
      services.brand = [brand = cx.brand] { return brand; };
      if (cx.env.agent_service != nullptr) services.agent_service = cx.env.agent_service;
      if (cx.env.host != nullptr) services.host = cx.env.host;
      // Stays an empty path when the program's location is not known; the doctor runs all the
      // same.
      std::filesystem::path program;
      if (auto exe = cx.env.own_executable ? cx.env.own_executable() : std::nullopt) program = *exe;
      cx.out() << doctor_print(doctor::run(cx.state_dir, program, services)) << '\n' << std::flush;
      return 0;
    }
    // Only `report --text` gets this far, because run_unprepared has answered the form that saves
    // a file. That is why 24 hours can be the plain default here.
    int operator()(const command::Report& r) const {
      return report_text_command(cx.state_dir, r.hours.value_or(24), cx.brand.name, cx.out(), cx.err());
    }
    int operator()(const command::Mcp&) const { return mcp::serve(cx.state_dir, cx.cli.log_level); }
    int operator()(const command::Skill& s) const { return skill::skill_command(cx.state_dir, s.verb, cx.out(), cx.err()); }
    int operator()(const command::Autostart& a) const {
      const auto verb = autostart_verb(a.verb);
      if (!verb) {
        cx.err() << "autostart: install | remove | status\n";
        return 2;
      }
      autostart::Request request;
      request.verb = *verb;
      request.name = cx.brand.name;
      request.slug = cx.brand.slug;
      if (auto exe = cx.env.own_executable ? cx.env.own_executable() : std::nullopt) request.executable = *exe;
      // `state_dir` is the option as given, unset if it was not, while `lock_dir` is the folder in
      // force. The two differ when the default folder is used.
      request.state_dir = cx.cli.state_dir;
      request.lock_dir = cx.state_dir;
      platform::AgentService& service =
          cx.env.agent_service != nullptr ? *cx.env.agent_service : platform::system_agent_service();
      const autostart::Answer answer = autostart::run(request, service);
      for (const std::string& line : answer.lines) cx.out() << line << '\n';
      cx.out() << std::flush;
      return answer.status;
    }
    int operator()(const command::Uninstall&) const { return 1; }  // answered before the preparation
    int operator()(const command::Update&) const { return 1; }  // answered before the preparation
    int operator()(const command::Updates& u) const {
      return updates_command(cx.state_dir, u.verb, cx.out(), cx.err());
    }
    int operator()(const command::Brand& b) const {
      if (b.iss) cx.out() << brand::iss_defines(cx.brand);
      else cx.out() << brand::to_json(cx.brand) << '\n';
      cx.out() << std::flush;
      return 0;
    }
    int operator()(const command::Bundle& b) const { return run_bundle(cx, b); }
  };
  return std::visit(Visit{cx}, command);
}

}  // namespace

// Fills in the real process: the pointers lead to standard streams and platform objects that this
// Environment does not own. `terminal` is not set here; run_uninstall makes one from standard
// input and `out` when it finds a null pointer.
Environment Environment::system() {
  Environment env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.host = &platform::system_host();
  env.brand_pack = config::brand_pack;
  env.own_executable = appbundle::own_executable;
  env.agent_service = &platform::system_agent_service();
  env.clocks = &clock::system();
  return env;
}

// macOS can add an argument such as `-psn_0_12345` when it opens an application, and the parser
// would refuse it as an unknown option. The first argument is the program's name and is kept
// whatever it looks like. An empty list comes back empty.
std::vector<std::string> drop_process_serial(std::vector<std::string> args) {
  if (args.empty()) return args;
  std::vector<std::string> kept;
  kept.reserve(args.size());
  kept.push_back(std::move(args.front()));
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The repaired text is used for the comparison alone; an argument that is kept moves over with
    // its original bytes.
    const std::string text = utf8::lossy(args[i]);
    if (text.size() >= 5 && text.starts_with("-psn_")) continue;
    kept.push_back(std::move(args[i]));
  }
  return kept;
}

std::string version_text(std::string_view brand_name) {
  return fmt::format("{} {} (protocol {}, spec {})", brand_name, build::agent_version, build::protocol,
                     build::spec_version);
}

// Creates the folder with its missing parents, then checks that a folder is really there, and
// narrows its access last. A folder that already exists is not an error. On failure the result
// holds the system's own error text for the caller to print.
std::expected<void, std::string> prepare_state_dir(const StateDir& state_dir) {
  const fs::path& dir = state_dir.folder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // An existing entry that is not a folder passes create_directories quietly in some versions.
  if (!fs::is_directory(dir, ec)) return std::unexpected(os_error(ec ? ec.value() : EEXIST));
  // The folder holds the device key and the history: private, also when it existed before.
  ::chmod(dir.c_str(), 0700);
  return {};
}

fs::path history_db_path(const StateDir& state_dir) { return state_dir.history_db(); }

// Returns the exit status. Unusable arguments, folder choices and preparation failures give 2, and
// once a command starts the status is its own. The order of the steps matters: nothing touches the
// disk for the state directory until the line, the version and the folder's name are settled.
int run_main(const std::vector<std::string>& args, const Environment& env) {
  std::ostream& out = *env.out;
  std::ostream& err = *env.err;

  const std::vector<std::string> cleaned = drop_process_serial(args);
  // Drops the program's name, so `tolvaran-agent run` leaves `run`. With no arguments at all the
  // range starts at the end, because one step past begin() would leave the vector.
  const std::vector<std::string> rest(cleaned.empty() ? cleaned.end() : cleaned.begin() + 1, cleaned.end());
  auto parsed = parse(rest, out, err);
  // parse has already printed what there was to say.
  if (const Exit* exit = std::get_if<Exit>(&parsed)) return exit->status;
  const Cli& cli = std::get<Cli>(parsed);
  // A command prints its answers and refusals, no log lines, unless asked for them; the commands
  // that keep a log (run, enrol, unenrol, mcp) set its level when they set it up.
  log::set_level(cli.log_level ? agent::logsetup::level_of(*cli.log_level) : spdlog::level::off);

  const brand::BrandPack brand = env.brand_pack();

  // Comes before the command is looked at, so `--version run` prints the version and starts
  // nothing, and no state directory is needed.
  if (cli.version) {
    out << version_text(brand.name) << '\n' << std::flush;
    return 0;
  }

  AgentCommand command;
  bool started_without_command = false;
  if (cli.command) {
    command = *cli.command;
  } else {
    // Opened from the bundle (a double click, the login item): run the agent. From a terminal:
    // the help, and a status that says nothing was run.
    const auto exe = env.own_executable ? env.own_executable() : std::nullopt;
    // An unknown path counts as not being in a bundle, so it leads to the help.
    if (!exe || !appbundle::own_bundle(*exe)) {
      out << help_text() << std::flush;
      return 2;
    }
    command = command::Run{false};
    // Lets the run command tell this start from an explicit `run`, which otherwise carries the
    // same values.
    started_without_command = true;
  }

  fs::path state_dir;
  if (cli.state_dir) {
    // An empty path names no folder: the system refuses to create it, and a command that reads
    // or writes without preparing it would take the current folder for it. One refusal for all.
    if (cli.state_dir->empty()) {
      err << empty_state_dir_text << '\n';
      return 2;
    }
    state_dir = *cli.state_dir;
  } else {
    // The default depends on the brand's name as well as the host. A host that can name no folder
    // ends the start here, before a command runs.
    auto chosen = env.host->default_state_dir(brand.name);
    if (!chosen) {
      err << chosen.error().text() << '\n';
      return 2;
    }
    state_dir = std::move(*chosen);
  }
  const StateDir folder(state_dir);

  // Must stay ahead of prepare_state_dir, which would create the very folder that an uninstall
  // must not create. The name the program was started under goes along because run_uninstall uses
  // it with PATH to find the program.
  if (const auto* uninstall = std::get_if<command::Uninstall>(&command)) {
    return run_uninstall(env, cli, *uninstall, brand, folder, cleaned.empty() ? std::string() : cleaned.front());
  }
  // The last stop before the folder is created. A command answered here does not read the
  // configuration, so it gets --log-level directly.
  if (auto status = run_unprepared(command, folder, brand, cli.log_level, out, err, *env.clocks)) return *status;

  if (auto prepared = prepare_state_dir(folder); !prepared) {
    err << "cannot create " << state_dir.string() << ": " << prepared.error() << '\n';
    return 2;
  }

  // The state directory's own file is read like every state file, never through a link; a file
  // named with --config is the person's choice, links included.
  config::AgentConfig settings = cli.config ? config::load(*cli.config, err, statefile::Links::follow)
                                            : config::load(folder / StateDir::config, err);
  // Applied after loading, so the option wins over the level in the file.
  if (cli.log_level) settings.log_level = *cli.log_level;

  // `settings` is moved into the Context and must not be read after this. The other locals are
  // still needed, because the Context refers to `cli` and `brand`.
  const Context cx{env, cli, brand, folder, std::move(settings), started_without_command};
  return run_command(cx, command);
}

}  // namespace tolvaran::cli
