#include "tolvaran/updater/swap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/updater/command.hpp"
#include "tolvaran/updater/feed.hpp"

extern char** environ;

namespace tolvaran::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_stopped_text = "The agent has not stopped; the app has not been replaced.";
constexpr std::string_view not_exited_text = "The agent released its lock but has not exited; the app has not been replaced.";

// The clock and system calls of one run, with the real ones where a test gave none.
struct Run {
  const clock::Source& clock;
  const SwapSeams& seams;

  explicit Run(const SwapSeams& s) : clock(s.clock != nullptr ? *s.clock : clock::system()), seams(s) {}

  void at(SwapPoint point) const {
    if (seams.at) seams.at(point);
  }
  int try_lock(int fd) const {
    if (seams.try_lock) return seams.try_lock(fd);
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  }
  int exchange(const fs::path& a, const fs::path& b) const {
    if (seams.exchange) return seams.exchange(a, b);
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  }
  clock::Instant now() const { return clock.mono(); }
  // Whole seconds since `start`.
  std::uint64_t elapsed(clock::Instant start) const {
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
  }
  void pause() const { clock::sleep_until(clock, now() + probe_pause); }
};

Failure lock_failure(const fs::path& path, int err) { return Failure(os_error(err)).context("lock " + path.string()); }

void release_held(Invocation& inv) {
  if (inv.held_agent_lock >= 0) {
    ::close(inv.held_agent_lock);
    inv.held_agent_lock = -1;
  }
}

bool entry_at(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

int rename_path(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

// Steps 1 to 6: the old agent confirmed, stopped and gone, and agent.lock held by this process.
Outcome<void> stop_agent(Invocation& inv, const Run& run) {
  if (!same_path(process_path(inv.agent_pid), inv.agent_executable())) {
    return std::unexpected(Failure("The agent changed while the update downloaded; try again."));
  }
  if (inv.service_managed && parent_pid(inv.agent_pid) != inv.job_pid) {
    // The start script that kept the agent has ended since the launch (its process id may now be
    // another program's): nothing keeps this agent, which is stopped and started as any other.
    inv.service_managed = false;
  }
  // The job's stop: the start script passes the terminate signal on to the agent and then ends
  // without starting it again. Otherwise the signal goes to the agent itself.
  const std::uint32_t stopped = inv.service_managed ? inv.job_pid : inv.agent_pid;
  if (::kill(static_cast<pid_t>(stopped), SIGTERM) != 0) return std::unexpected(Failure("Could not stop the agent."));
  const fs::path lock_path = inv.state_dir / StateDir::agent_lock;
  UniqueFd fd = TOLVARAN_TRY(open_lock(lock_path));
  const clock::Instant lock_start = run.now();
  for (;;) {
    run.at(SwapPoint::lock_wait);
    const int rc = run.try_lock(fd.get());
    if (rc == 0) break;
    // Only a lock another process holds is worth waiting for; any other failure never mends.
    if (rc != EWOULDBLOCK) return std::unexpected(lock_failure(lock_path, rc));
    if (run.elapsed(lock_start) >= lock_wait_seconds) return std::unexpected(Failure(std::string(not_stopped_text)));
    run.pause();
  }
  release_held(inv);
  inv.held_agent_lock = fd.release();
  const clock::Instant exit_start = run.now();
  while (process_path(inv.agent_pid)) {
    if (run.elapsed(exit_start) >= exit_wait_seconds) return std::unexpected(Failure(std::string(not_exited_text)));
    run.pause();
  }
  return {};
}

// A swap that did not complete: the system's error, and where the installed bundle was moved
// aside (when it was).
struct SwapError {
  Failure error;
  std::optional<fs::path> aside;
};

// Step 7. The exchange either happens whole or not at all, so a kill at any instant leaves a
// complete bundle at the installation path. Only where the file system refuses it do two renames
// stand in, and between them nothing stands at the installation path: the installed bundle then
// waits under its kept name beside that path, where the next start of the app or of the updater
// puts it back should this process end before the new bundle is in place.
std::optional<SwapError> swap_bundles(const Invocation& inv, const fs::path& staged, const fs::path& previous,
                                      const Run& run) {
  const int rc = run.exchange(staged, inv.app);
  if (rc == 0) {
    run.at(SwapPoint::exchanged);
    // The old bundle now sits under the staged name; failing to rename it only leaves it there.
    (void)rename_path(staged, previous);
    return std::nullopt;
  }
  if (rc != EINVAL && rc != ENOSYS && rc != ENOTSUP) return SwapError{Failure(os_error(rc)), std::nullopt};
  const fs::path kept = keptapp::kept_path(inv.app);
  // A kept folder left by an earlier run while an app stands at the installation path is an old
  // copy: it goes with the staging folder.
  if (entry_at(kept)) (void)rename_path(kept, previous.parent_path() / "stale-previous.app");
  if (int err = rename_path(inv.app, kept); err != 0) return SwapError{Failure(os_error(err)), std::nullopt};
  run.at(SwapPoint::moved_aside);
  if (int err = rename_path(staged, inv.app); err != 0) return SwapError{Failure(os_error(err)), kept};
  // The new bundle is in place: the old one joins the staging folder like an exchanged one.
  (void)rename_path(kept, previous);
  return std::nullopt;
}

Failure not_replaced(Invocation& inv, Failure cause) {
  if (auto restarted = restart_agent(inv); !restarted) {
    return std::move(cause).context("The app was not replaced; open it to resume measurement (" +
                                    restarted.error().full_text() + ").");
  }
  return std::move(cause).context("The app was not replaced.");
}

Failure restored(Invocation& inv, const Failure& swap_error) {
  if (auto restarted = restart_agent(inv); !restarted) {
    return std::move(restarted.error()).context("The previous app was restored; open it to resume measurement.");
  }
  return Failure("The update could not be installed. The previous app was restored: " + swap_error.full_text());
}

Failure swap_failure(Invocation& inv, const SwapError& failed, const fs::path& previous) {
  const Failure& swap_error = failed.error;
  std::optional<Failure> restore_error;
  // Nothing was moved aside, or someone's start has put it back already.
  if (!failed.aside || !entry_at(*failed.aside)) return restored(inv, swap_error);
  if (entry_at(inv.app)) {
    restore_error = Failure("An app appeared at the installation path; recovery was retained.");
    // No start puts the old app back over another: it is kept with the staging folder, where the
    // recovery text sends the person. (Were the rename back refused instead, it stays under its
    // kept name, for the next start to try again.)
    if (*failed.aside != previous) (void)rename_path(*failed.aside, previous);
  } else if (int err = rename_path(*failed.aside, inv.app); err != 0) {
    restore_error = Failure(os_error(err));
  } else {
    return restored(inv, swap_error);
  }
  // The agent stays stopped and agent.lock stays held until this process ends.
  return std::move(*restore_error)
      .context("Installation failed (" + swap_error.full_text() + "); restoring the previous app also failed.");
}

}  // namespace

Outcome<void> replace_app(Invocation& inv, const fs::path& staged, const fs::path& previous, const std::string& new_version,
                          const SwapSeams& seams) {
  const Run run(seams);
  if (auto stopped = stop_agent(inv, run); !stopped) return std::unexpected(not_replaced(inv, std::move(stopped.error())));
  if (auto failed = swap_bundles(inv, staged, previous, run)) return std::unexpected(swap_failure(inv, *failed, previous));
  if (auto restarted = restart_agent(inv); !restarted) {
    return std::unexpected(std::move(restarted.error()).context("The update is installed; open the app to resume measurement."));
  }
  return wait_for_new_agent(inv, new_version, seams);
}

Outcome<void> restart_agent(Invocation& inv) {
  release_held(inv);
  // The job's start again: the autostart entry's command, detached as the session starts it, so
  // that the start script keeps the new agent running as it kept the old one. Its output goes
  // nowhere: the agent keeps its own log, and the script notes its own lines in its log. A
  // command whose script has gone since (the person's lib folder cleared) would start nothing:
  // the agent is then started directly.
  if (inv.service_managed) {
    const std::optional<fs::path> script = keptapp::guard_script(inv.job_command);
    std::error_code ec;
    if (script && fs::is_regular_file(*script, ec)) {
      auto started = start_detached(inv.job_command, {});
      if (!started) return std::unexpected(Failure(started.error().text()));
      return {};
    }
  }
  const std::string exe = inv.agent_executable().string();
  std::vector<std::string> kept;
  for (const std::string& a : inv.agent_args) {
    if (!a.starts_with("-psn_")) kept.push_back(a);
  }
  if (kept.empty() || (kept.size() == 1 && kept[0] == "run")) {
    // What the app's own start does: the agent in a session of its own, never waited for.
    auto started = start_detached({exe, "run"}, {});
    if (!started) return std::unexpected(Failure(started.error().text()));
    return {};
  }
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), inv.agent_args.begin(), inv.agent_args.end());
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  auto pid = start_session_child(argv, environment,
                                           SessionChildOptions{.dir = inv.start_dir, .null_output = true});
  if (!pid) return std::unexpected(Failure(pid.error().text()));
  auto slot = std::make_shared<ChildExit>();
  inv.child_exit = slot;
  std::thread(wait_for_child, static_cast<pid_t>(*pid), std::move(slot)).detach();
  return {};
}

namespace {

// The new agent as one probe of the health wait sees it.
struct Sighting {
  bool seen = false;
  bool healthy = false;
};

Outcome<Sighting> probe_new_agent(const Invocation& inv, const std::string& new_version, const Run& run) {
  const StateDir& dir = inv.state_dir;
  const fs::path lock_path = dir / StateDir::agent_lock;
  auto text = read_state_file(inv.state_dir, StateDir::agent_lock);
  if (!text || !utf8::valid(*text)) return Sighting{};
  auto pid = parse_pid(utf8::trim(*text));
  if (!pid || *pid == inv.agent_pid) return Sighting{};
  if (!same_path(process_path(*pid), inv.agent_executable())) return Sighting{};
  UniqueFd fd = TOLVARAN_TRY(open_lock(lock_path));
  auto live = read_state_file(inv.state_dir, StateDir::live);
  const bool matches = live && reported_version(*live) == new_version;
  const int rc = run.try_lock(fd.get());
  if (rc != 0 && rc != EWOULDBLOCK) return std::unexpected(lock_failure(lock_path, rc));
  fd.reset();  // releases a lock this probe took
  return Sighting{.seen = true, .healthy = matches && rc == EWOULDBLOCK};
}

}  // namespace

Outcome<void> wait_for_new_agent(Invocation& inv, const std::string& new_version, const SwapSeams& seams) {
  const Run run(seams);
  std::uint64_t limit = inv.headless ? headless_limit_seconds : window_limit_seconds;
  bool seen = false;
  const clock::Instant start = run.now();
  for (;;) {
    if (run.elapsed(start) >= limit) {
      if (!seen) return std::unexpected(Failure(restart_failure_text(limit, false, std::nullopt)));
      if (limit >= extended_limit_seconds) return std::unexpected(Failure::still_starting());
      limit = extended_limit_seconds;
      continue;
    }
    run.at(SwapPoint::health_wait);
    const Sighting sighting = TOLVARAN_TRY(probe_new_agent(inv, new_version, run));
    seen = seen || sighting.seen;
    if (sighting.healthy) return {};
    if (inv.child_exit) {
      std::optional<int> status;
      {
        std::lock_guard hold(inv.child_exit->lock);
        status = inv.child_exit->status;
      }
      if (status) return std::unexpected(Failure(restart_failure_text(run.elapsed(start), seen, exit_status_text(*status))));
    }
    run.pause();
  }
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig) + " (" + (abbrev != nullptr ? "SIG" + std::string(abbrev) : "unknown") + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status: unknown";
}

std::string restart_failure_text(std::uint64_t seconds, bool seen, const std::optional<std::string>& exit_text) {
  std::string text = "The app was installed, but measurement did not restart within " + std::to_string(seconds) + " s";
  if (seen) {
    return text + "; the new agent was starting but never reported healthy. If the tray icon does not appear in a minute, open the app.";
  }
  if (exit_text) return text + "; the new agent ended as soon as it started (" + *exit_text + "). Open the app; if it ends again, send its log.";
  return text + ". Open the app and check that it starts at log-in with `tolvaran-agent autostart status`.";
}

}  // namespace tolvaran::updater
