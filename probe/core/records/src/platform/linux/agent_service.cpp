/*
 * Tells whether an agent runs, and stops it, by probing an exclusive lock on a file in the state
 * folder: the held lock is the sign of a running agent, not the file's presence or text. Stopping
 * reads the process id from that same open file, checks that the process runs this executable,
 * sends SIGTERM and then polls the lock until it comes free or the wait runs out. The order
 * matters: the id is believed only after the lock was seen held, and signalled only after the
 * executable matched.
 */
#include "tolvaran/core/platform/linux/agent_service.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <fmt/format.h>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::platform {
namespace {

namespace fs = std::filesystem;

enum class Lock { free, held, error };

// Tries the exclusive lock without waiting and lets go of it at once when granted.
Lock try_lock(int fd, int& err) {
  const int locked = try_lock_exclusive(fd);
  if (locked == 0) {
    ::flock(fd, LOCK_UN);
    return Lock::free;
  }
  // `err` is written on the error path alone, so callers may read it only after Lock::error.
  if (locked == EWOULDBLOCK) return Lock::held;
  err = locked;
  return Lock::error;
}

// Whether the process `pid` runs the same executable file as this process.
bool same_program(const fs::path& proc, pid_t pid) {
  struct stat theirs {};
  struct stat ours {};
  // stat follows the link to the executable itself, and device plus inode identify that file
  // whatever path it was started by. A process that has gone, or whose link cannot be followed,
  // counts as another program.
  if (::stat((proc / std::to_string(pid) / "exe").c_str(), &theirs) != 0) return false;
  if (::stat((proc / "self" / "exe").c_str(), &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

StopOutcome outcome(StopOutcome::Kind kind, std::string message) { return StopOutcome{kind, std::move(message)}; }

}  // namespace

std::expected<bool, ServiceError> LinuxAgentService::running(const StateDir& state_dir) {
  const fs::path path = state_dir / StateDir::agent_lock;
  auto opened = statefile::open_regular(path);
  if (!opened) {
    // No lock file is the plain answer "not running"; other failures to open it are errors, since
    // they leave the question undecided.
    if (opened.error().kind == statefile::ErrorKind::not_found) return false;
    return std::unexpected(ServiceError{fmt::format("{}: {}", path.string(), opened.error().text())});
  }
  int err = 0;
  switch (try_lock(opened->fd.get(), err)) {
    case Lock::free: return false;
    case Lock::held: return true;
    case Lock::error: break;
  }
  return std::unexpected(ServiceError{fmt::format("{}: {}", path.string(), os_error(err))});
}

StopOutcome LinuxAgentService::stop(const StateDir& state_dir) {
  using Kind = StopOutcome::Kind;
  const fs::path path = state_dir / StateDir::agent_lock;
  auto opened = statefile::open_regular(path);
  if (!opened) {
    if (opened.error().kind == statefile::ErrorKind::not_found) return outcome(Kind::not_running, "no agent runs");
    return outcome(Kind::failed, fmt::format("{}: {}", path.string(), opened.error().text()));
  }
  const int fd = opened->fd.get();
  int err = 0;
  const Lock first = try_lock(fd, err);
  // A process id left behind in a file nobody locks is never read, let alone signalled: that
  // number may belong to an unrelated process by now.
  if (first == Lock::free) return outcome(Kind::not_running, "no agent runs");
  if (first == Lock::error) return outcome(Kind::failed, fmt::format("{}: {}", path.string(), os_error(err)));

  // The holder wrote its process id; a file that says anything else names nobody to signal.
  auto text = statefile::read_capped(fd, 64);
  // A failed read, a text over the cap and a text that is not one number all end up as no id.
  const std::optional<std::uint32_t> pid = text && !text->over ? lock_pid(text->bytes) : std::nullopt;
  // 0 and numbers past the largest pid would signal a process group or every process.
  if (!pid || *pid <= 1 || *pid > static_cast<std::uint32_t>(INT_MAX) ||
      static_cast<pid_t>(*pid) == ::getpid()) {
    return outcome(Kind::not_ours, fmt::format("{} names no process that can be stopped", path.string()));
  }
  const auto target = static_cast<pid_t>(*pid);
  if (!same_program(options_.proc, target)) {
    return outcome(Kind::not_ours, fmt::format("process {} holding {} is not this program", target, path.string()));
  }
  if (::kill(target, SIGTERM) != 0) {
    return outcome(Kind::failed, fmt::format("cannot signal process {}: {}", target, os_error(errno)));
  }

  const clock::Source& clocks = options_.clocks != nullptr ? *options_.clocks : clock::system();
  // Counted on the monotonic clock, so setting the system's time neither shortens nor stretches
  // the wait.
  const clock::Instant deadline = clocks.mono() + options_.stop_wait;
  std::mutex mutex;
  // Nothing notifies this; it and the mutex exist because the clock's wait takes them.
  std::condition_variable never;
  std::unique_lock lock(mutex);
  for (;;) {
    // The lock is tried before the deadline is checked, so even a wait of 0 gets one look after
    // the signal. With a wait of 250 ms and a poll of 100 ms the looks fall at about 0, 100, 200
    // and 250 ms, the last pause being cut to the deadline.
    const Lock now = try_lock(fd, err);
    if (now == Lock::free) return outcome(Kind::stopped, fmt::format("process {} stopped", target));
    if (now == Lock::error) return outcome(Kind::failed, fmt::format("{}: {}", path.string(), os_error(err)));
    const clock::Instant at = clocks.mono();
    if (at >= deadline) {
      return outcome(Kind::still_running,
                     fmt::format("process {} still holds {} after {} ms", target, path.string(),
                                 options_.stop_wait.count()));
    }
    clocks.wait_until(never, lock, std::min(deadline, at + options_.poll));
  }
}

std::expected<void, StartError> LinuxAgentService::start(const std::vector<std::string>& argv) {
  return start_detached(argv, {});
}

AgentService& system_agent_service() {
  // Never destroyed: it holds nothing, and a thread may use it while the process ends.
  static AgentService* service = new LinuxAgentService();
  return *service;
}

}  // namespace tolvaran::platform
