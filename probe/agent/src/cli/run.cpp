#include "tolvaran/agent/cli/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/cli/report.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/log/setup.hpp"
#include "tolvaran/agent/skill/skill.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/agent/tray/open_request.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/support/panic.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> run_log() { return log::get("tolvaran_agent"); }
std::shared_ptr<spdlog::logger> login_logger() { return log::get("tolvaran_agent::macinstall"); }

// Interrupt, terminate and hang-up: the signals that stop the agent.
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The stop signals, taken by sigwait on the thread "ctrl-c". They are blocked on the calling
// thread while the process has no other thread, so every thread started later (the daemon's,
// its probes', its workers') inherits the block and none of them is ever stopped by one; only
// the "ctrl-c" thread takes them, and it only clears the run flag.
class StopSignals {
 public:
  // Blocks the stop signals on the calling thread; the error is the system's sentence.
  static std::expected<sigset_t, std::string> block() {
    const sigset_t set = stop_set();
    sigset_t previous;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &previous); rc != 0) {
      return std::unexpected(os_error(rc));
    }
    return previous;
  }

  // Starts the thread; on failure the mask `previous` is put back.
  static std::expected<std::unique_ptr<StopSignals>, std::string> start(agent::RunFlag run, const sigset_t& previous) {
    auto signals = std::unique_ptr<StopSignals>(new StopSignals(std::move(run)));
    try {
      signals->thread_ = std::thread([s = signals.get()] { s->wait(); });
    } catch (const std::system_error& e) {
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return std::unexpected(std::string(e.what()));
    }
    return signals;
  }

  // Ends the thread: it wakes to a signal sent to it alone, sees the stop and returns.
  ~StopSignals() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  explicit StopSignals(agent::RunFlag run) : run_(std::move(run)) {}

  void wait() {
    ::pthread_setname_np(::pthread_self(), "ctrl-c");
    const sigset_t set = stop_set();
    while (!stopping_.load()) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (stopping_.load()) return;
      run_->store(false);
    }
  }

  agent::RunFlag run_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The text of `agent.lock` as it stands, read through the open descriptor; none when it cannot
// be read.
std::optional<std::string> lock_text(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  auto read = statefile::read_capped(fd, 4096);
  if (!read || read->over) return std::nullopt;
  return std::move(read->bytes);
}

// Another copy holds the lock: the hand-over, or the refusal.
int another_copy(const brand::BrandPack& brand, const StateDir& state_dir, const fs::path& lock_path, int lock_fd,
                 bool started_without_command) {
  const auto text = lock_text(lock_fd);
  const std::optional<std::uint32_t> pid = text ? platform::lock_pid(*text) : std::nullopt;
  const std::string opening = busy_opening(brand.name, pid);
  if (started_without_command) {
    auto written = statefile::write_atomic(state_dir / StateDir::open_request,
                                           open_request_text(clock::wall_now()),
                                           statefile::WriteMode{.replace = true, .flush = true});
    if (written) {
      run_log()->info("{}; asked it to show its window", opening);
      return 0;
    }
    run_log()->error("{}; could not ask it to show its window: {}", opening, written.error().text());
    return 3;
  }
  if (run_log()->should_log(spdlog::level::err)) run_log()->error("{}", busy_message(opening, lock_path, pid));
  return 3;
}

// ---- the login item ----

enum class EntryRead { absent, unreadable, text };

std::pair<EntryRead, std::string> read_entry(const fs::path& entry) {
  // The entry is the person's own file as much as ours: a link to it is followed.
  auto read = statefile::read_file_capped(entry, 65536, statefile::Links::follow);
  if (!read) {
    if (read.error().os_code == ENOENT) return {EntryRead::absent, {}};
    return {EntryRead::unreadable, {}};
  }
  if (read->over || !utf8::valid(read->bytes)) return {EntryRead::unreadable, {}};
  return {EntryRead::text, std::move(read->bytes)};
}

// What a start finds in a desktop entry that starts the agent (the autostart entry, the person's
// app-menu entry).
enum class EntryFinding { absent, unreadable, no_program, this_copy, other_copy, gone_copy };

struct EntryLook {
  EntryFinding finding;
  std::string text;  // the entry's text, for `gone_copy`
};

// The entry at `entry` for the program `executable`: which copy it starts, and whether that copy is
// still there.
EntryLook look_at_entry(const fs::path& entry, const fs::path& executable) {
  auto [read, text] = read_entry(entry);
  if (read == EntryRead::absent) return {EntryFinding::absent, {}};
  if (read == EntryRead::unreadable) return {EntryFinding::unreadable, {}};
  // The program the entry starts, also behind the command that puts a kept app back first.
  auto arguments = loginitem::desktop_exec_arguments(text);
  if (arguments) arguments = keptapp::unguarded(std::move(*arguments));
  if (!arguments || arguments->empty() || arguments->front().empty()) return {EntryFinding::no_program, {}};
  const fs::path program = arguments->front();
  if (arguments->front() == executable.string() || program == executable) return {EntryFinding::this_copy, {}};
  std::error_code ec;
  if (fs::exists(program, ec)) return {EntryFinding::other_copy, {}};
  return {EntryFinding::gone_copy, std::move(text)};
}

enum class EntryKind { autostart, menu };

// The command of a desktop entry for this program, as the install writes it: through the start
// script, the autostart entry's with "run", kept running after a failure when there is a log to note
// that in; the app-menu entry's with no command, started once.
std::vector<std::string> entry_command(const LoginItemPlace& place, EntryKind kind) {
  const std::string executable = utf8::lossy(place.executable.string());
  if (kind == EntryKind::menu) {
    return loginitem::entry_exec_arguments(executable, std::nullopt, std::nullopt, place.script);
  }
  return loginitem::entry_exec_arguments(executable, std::nullopt, "run", place.script,
                                         place.script ? place.restart_log : std::nullopt);
}

// Writes the entry `text` (whose command is `exec`) at `entry` with the mode `permissions`, the
// start script it runs first, so that an entry never names a script that is not there; none, or
// why not.
std::optional<std::string> write_entry(const fs::path& entry,
                                       const std::expected<std::string, loginitem::EntryError>& text,
                                       const std::vector<std::string>& exec, unsigned permissions) {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fmt::format("{}: {}", entry.parent_path().string(), os_error(ec.value()));
  if (!text) return fmt::format("{}: {}", entry.string(), text.error().text());
  if (auto script = loginitem::write_entry_script(exec); !script) return script.error().text();
  if (auto written = statefile::write_atomic(
          entry, *text, statefile::WriteMode{.replace = true, .flush = true, .permissions = permissions});
      !written) {
    return fmt::format("{}: {}", entry.string(), written.error().text());
  }
  return std::nullopt;
}

// Writes the autostart entry for this program: a fresh one, or, over `stale` (an entry for a copy
// that is gone), the same text with only its Exec line replaced.
std::string write_login_item(const brand::BrandPack& brand, const StateDir& state_dir, const LoginItemPlace& place,
                             const std::optional<std::string>& stale) {
  if (!place.entry) return "login item not written: no home directory";
  const std::vector<std::string> exec = entry_command(place, EntryKind::autostart);
  const auto text = stale ? loginitem::with_exec(*stale, exec) : loginitem::desktop_entry_text(brand.name, exec);
  if (auto failed = write_entry(*place.entry, text, exec, 0600)) {
    return fmt::format("login item not written: {}", *failed);
  }
  (void)statefile::write_atomic(state_dir / StateDir::login_item_written, "",
                                statefile::WriteMode{.replace = true, .flush = false});
  return fmt::format("login item written, from the next login: {}", place.entry->string());
}

void keep_login_item(std::string_view reason) { login_logger()->debug("login item: {}", reason); }

// The autostart entry: written when there is none (unless the person removed the one written
// before) and over one that starts a copy that is gone.
void autostart_entry_check(const brand::BrandPack& brand, const StateDir& state_dir, const LoginItemPlace& place) {
  if (!place.entry) return;
  auto look = look_at_entry(*place.entry, place.executable);
  std::optional<std::string> stale;
  switch (look.finding) {
    case EntryFinding::unreadable: return keep_login_item("a login item is there and cannot be read");
    case EntryFinding::no_program: return keep_login_item("a login item is there and names no program");
    case EntryFinding::this_copy: return keep_login_item("the login item starts this copy");
    case EntryFinding::other_copy: return keep_login_item("the login item starts another copy, which is still there");
    case EntryFinding::absent: {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(state_dir / StateDir::login_item_written, ec))) {
        return keep_login_item("the login item written before has been removed");
      }
      break;
    }
    case EntryFinding::gone_copy: stale = std::move(look.text); break;
  }
  login_logger()->info("{}", write_login_item(brand, state_dir, place, stale));
}

// The person's app-menu entry, written by the install: only one that starts a copy that is gone is
// rewritten, as the autostart entry is, so that opening the app from the menu starts this copy
// rather than failing; one that is missing stays missing.
void menu_entry_check(const LoginItemPlace& place) {
  if (!place.menu) return;
  auto look = look_at_entry(*place.menu, place.executable);
  switch (look.finding) {
    case EntryFinding::absent: return;
    case EntryFinding::unreadable: return keep_login_item("the app-menu entry cannot be read");
    case EntryFinding::no_program: return keep_login_item("the app-menu entry names no program");
    case EntryFinding::this_copy: return keep_login_item("the app-menu entry starts this copy");
    case EntryFinding::other_copy:
      return keep_login_item("the app-menu entry starts another copy, which is still there");
    case EntryFinding::gone_copy: break;
  }
  const std::vector<std::string> exec = entry_command(place, EntryKind::menu);
  // Readable by the desktop's menu, as the install writes it.
  if (auto failed = write_entry(*place.menu, loginitem::with_exec(look.text, exec), exec, 0644)) {
    login_logger()->warn("login item: the app-menu entry could not be rewritten: {}", *failed);
    return;
  }
  login_logger()->info("login item: app-menu entry rewritten to start this copy, as the copy it started is gone: {}",
                       place.menu->string());
}

// The start script as this agent writes it is at `script`.
bool script_current(const fs::path& script) {
  auto read = statefile::read_file_capped(script, 65536, statefile::Links::refuse);
  return read && !read->over && read->bytes == keptapp::script_text();
}

// One desktop entry kept current (see `keep_entry_current`): `what` names it in the log, the
// app-menu entry is written readable by every reader as its install writes it.
void keep_one_entry_current(const LoginItemPlace& place, const fs::path& entry, std::string_view what,
                            const std::optional<fs::path>& restart_log, unsigned permissions) {
  auto [read, text] = read_entry(entry);
  if (read != EntryRead::text) return;
  if (auto mended = loginitem::mended_entry(text, *place.script, place.earlier_script, restart_log)) {
    // The person's other lines (one that switches the entry off among them) stay as they are.
    if (auto script = keptapp::write_script(*place.script); !script) {
      login_logger()->warn("login item: the {} could not be mended: cannot write the start script {}: {}", what,
                           place.script->string(), script.error().text());
      return;
    }
    if (auto written = statefile::write_atomic(
            entry, *mended, statefile::WriteMode{.replace = true, .flush = true, .permissions = permissions});
        !written) {
      login_logger()->warn("login item: the {} could not be mended: {}: {}", what, entry.string(),
                           written.error().text());
      return;
    }
    login_logger()->info("login item: {} mended to start the agent through {}: {}", what, place.script->string(),
                         entry.string());
    return;
  }
  // An entry that runs this agent's start script finds it there as this agent writes it.
  const auto arguments = loginitem::desktop_exec_arguments(text);
  if (!arguments || keptapp::guard_script(*arguments) != place.script || script_current(*place.script)) return;
  if (auto script = keptapp::write_script(*place.script); !script) {
    login_logger()->warn("login item: the start script {} could not be written: {}", place.script->string(),
                         script.error().text());
    return;
  }
  login_logger()->info("login item: start script written again: {}", place.script->string());
}

}  // namespace

std::string busy_opening(std::string_view brand_name, std::optional<std::uint32_t> pid) {
  if (pid) return fmt::format("{} is already running (pid {})", brand_name, *pid);
  return fmt::format("another {} is already running", brand_name);
}

std::string busy_message(std::string_view opening, const fs::path& lock, std::optional<std::uint32_t> pid) {
  const std::string hint = pid ? fmt::format("; stop it with `kill {}`", *pid) : std::string();
  return fmt::format("{} and holds {}{}. Only one agent may run per state directory.", opening, lock.string(), hint);
}

std::string open_request_text(double now) { return tray::OpenRequest{now}.to_json(); }

int take_agent_lock(const std::function<int()>& try_lock, const clock::Source& clocks) {
  const clock::Instant give_up = clocks.mono() + lock_patience;
  for (;;) {
    const int err = try_lock();
    if (err != EWOULDBLOCK) return err;
    const clock::Instant now = clocks.mono();
    if (now >= give_up) return err;
    clock::sleep_until(clocks, std::min(now + lock_retry_step, give_up));
  }
}

void login_item_check(const brand::BrandPack& brand, const StateDir& state_dir, const LoginItemPlace& place) {
  const auto bundle = appbundle::own_bundle(place.executable);
  if (!bundle) return;
  if (!std::holds_alternative<appbundle::InApplications>(appbundle::app_location(bundle->path, place.home))) {
    return keep_login_item("not run from an Applications folder");
  }
  autostart_entry_check(brand, state_dir, place);
  menu_entry_check(place);
}

void keep_entry_current(const LoginItemPlace& place) {
  if (!place.script) return;
  if (place.entry) keep_one_entry_current(place, *place.entry, "autostart entry", place.restart_log, 0600);
  if (place.menu) keep_one_entry_current(place, *place.menu, "app-menu entry", std::nullopt, 0644);
}

int run_command(const config::AgentConfig& config, const brand::BrandPack& brand, const StateDir& state_dir,
                const RunRequest& request, const clock::Source& clocks) {
  // First, while this is the process's only thread: every thread started from here on inherits
  // the block, so only the signal thread ever takes a stop signal.
  const auto blocked = StopSignals::block();
  // Until the signal thread runs, a return puts the mask back: nothing here has started a thread.
  auto unblock = [&] {
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &*blocked, nullptr);
  };

  tolvaran::support::install_panic_record(state_dir, "agent");

  const fs::path log_folder = agent::logsetup::log_dir(brand.name);
  {
    std::error_code ec;
    fs::create_directories(log_folder, ec);
    // The log names the networks this computer uses: private, like the state directory.
    if (!ec && log_folder != fs::path(".")) ::chmod(log_folder.c_str(), 0700);
  }
  agent::logsetup::init_logging(config.log_level, StateDir::log_file(log_folder), clocks);

  const fs::path lock_path = state_dir / StateDir::agent_lock;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock) {
    run_log()->error("lock {}: {}", lock_path.string(), os_error(errno));
    unblock();
    return 2;
  }
  // A program that tests whether an agent runs holds the lock for a moment: the start waits for it
  // before it takes the holder for another copy.
  if (const int err = take_agent_lock([&] { return try_lock_exclusive(lock.get()); }, clocks); err != 0) {
    unblock();
    if (err == EWOULDBLOCK) {
      return another_copy(brand, state_dir, lock_path, lock.get(), request.started_without_command);
    }
    run_log()->error("lock {}: {}", lock_path.string(), os_error(err));
    return 2;
  }
  {
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(lock.get(), 0) == 0 && ::lseek(lock.get(), 0, SEEK_SET) == 0) {
      (void)!::write(lock.get(), pid.data(), pid.size());
    }
  }

  {
    LoginItemPlace place{request.own_executable.value_or(fs::path()), platform::home_folder(),
                         loginitem::autostart_entry_path(brand.slug), loginitem::own_script_path(brand.name)};
    if (const auto data = platform::data_folder()) {
      place.earlier_script = loginitem::start_script_path(*data, brand.name);
      place.menu = menuentry::entry_path(*data, brand);
    }
    if (const fs::path log = loginitem::autostart_log_path(brand.name); !log.empty()) place.restart_log = log;
    if (request.own_executable) login_item_check(brand, state_dir, place);
    // Also when the check stopped early: an entry of an older form is mended wherever it runs from.
    keep_entry_current(place);
  }

  skill::refresh_skill_copies(state_dir);

  auto run = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<StopSignals> signals;
  if (!blocked) {
    run_log()->warn("signal handler: {}", blocked.error());
  } else if (auto started = StopSignals::start(run, *blocked)) {
    signals = std::move(*started);
  } else {
    run_log()->warn("signal handler: {}", started.error());
  }

  int status = 0;
  if (!request.headless && request.tray) {
    // The stop signals clear the run flag here too: the tray's next turn sees it and ends.
    tray::TrayStart start;
    start.state_dir = state_dir;
    start.run_flag = run;
    start.opened = request.started_without_command;
    start.daemon = [config, state_dir, run](std::shared_ptr<tray::TrayShared> shared,
                                            std::shared_ptr<std::atomic<bool>> started) {
      agent::measurement_thread(config, state_dir, run, std::move(shared), std::move(started));
    };
    start.build_report = [name = brand.name](const StateDir& dir, std::uint32_t hours) {
      return cli::build_report(dir, hours, name);
    };
    status = request.tray(start);
  } else {
    auto daemon = agent::Daemon::build(config, state_dir, run, tray::TrayShared::make());
    if (!daemon) {
      run_log()->error("cannot start: {}", daemon.error());
      status = 1;
    } else {
      (*daemon)->run();
    }
  }
  signals.reset();
  ::flock(lock.get(), LOCK_UN);
  lock.reset();
  return status;
}

}  // namespace tolvaran::cli
