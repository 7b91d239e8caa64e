// `run_bounded` on Linux: posix_spawn into a process group of its own, a non-blocking
// O_CLOEXEC pipe for standard output, waitid to see the exit without reaping, and a SIGKILL to
// the whole group at the deadline.
#include "tolvaran/base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvaran/base/deadline.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/utf8.hpp"

extern char** environ;

namespace tolvaran {
namespace {

using Mono = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The poll period while the command runs, and each of the two drain waits after it exits.
constexpr milliseconds poll_period{20};
constexpr milliseconds drain_wait{500};

std::unexpected<RunError> fail(RunError::Kind kind, std::string detail = {}) {
  return std::unexpected(RunError{kind, std::move(detail)});
}

// Collects standard output from the non-blocking read end: at most cap + 1 bytes, so that going
// over the cap shows without reading more. The end is closed as soon as reading is over (end of
// file, the cap passed, or a read error), so a command that keeps writing gets EPIPE/SIGPIPE.
class OutputPipe {
 public:
  // The largest cap reads everything: cap + 1 would wrap to 0 and read nothing.
  OutputPipe(UniqueFd fd, std::size_t cap)
      : fd_(std::move(fd)), cap_(cap), limit_(cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1) {}

  bool open() const { return static_cast<bool>(fd_); }
  std::string& bytes() { return bytes_; }

  // Reads what arrives until `until`. Once reading is over it returns at once when `drain`,
  // and otherwise waits out the period, so the poll rhythm stays the same.
  void pump_until(Mono::time_point until, bool drain = false) {
    for (;;) {
      auto now = Mono::now();
      if (now >= until) return;
      auto left = std::chrono::ceil<milliseconds>(until - now).count();
      if (!open()) {
        if (drain) return;
        struct timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
        nanosleep(&ts, nullptr);
        continue;
      }
      const auto ready = wait_ready(fd_.get(), POLLIN, until);
      if (!ready) {
        close_end();
        continue;
      }
      if (*ready != 0) read_available();
    }
  }

  void close_end() { fd_.reset(); }

 private:
  void read_available() {
    char buf[65536];
    for (;;) {
      std::size_t want = std::min(sizeof buf, limit_ - bytes_.size());
      ssize_t n = ::read(fd_.get(), buf, want);
      if (n > 0) {
        bytes_.append(buf, static_cast<std::size_t>(n));
        if (bytes_.size() > cap_) {
          close_end();
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of file, or a read error: keep what was read.
      close_end();
      return;
    }
  }

  UniqueFd fd_;
  std::size_t cap_;
  std::size_t limit_;  // cap + 1: one byte more shows that the output went over the cap
  std::string bytes_;
};

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The child's wait status; -1 when it could not be collected, which never counts as success.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

// Whether the child has exited, without reaping it: a zombie leader keeps its process-group id
// taken, so the group kill of the drain path cannot hit a stranger that reused the number.
// Empty when the state cannot be read.
std::optional<bool> exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return std::nullopt;
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }

  // What every child gets: standard input from /dev/null; `output`, when given, as standard
  // output with standard error to /dev/null (else both stay this process's); nothing else of this
  // process, even a descriptor another thread opened without O_CLOEXEC; default signal
  // dispositions back (this process ignores SIGPIPE; a child must not) and no blocked signals;
  // and `flags`, its own process group or session. Gives 0 or the error number.
  int prepare(std::optional<int> output, short flags, bool with_stderr = false) {
    int rc = posix_spawn_file_actions_init(&actions);
    actions_ready = rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && output) rc = posix_spawn_file_actions_adddup2(&actions, *output, 1);
    if (rc == 0 && output && with_stderr) rc = posix_spawn_file_actions_adddup2(&actions, *output, 2);
    if (rc == 0 && output && !with_stderr) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) {
      rc = posix_spawnattr_init(&attr);
      attr_ready = rc == 0;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP) != 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    return rc;
  }
};

// The texts as the null-terminated list of C strings that posix_spawn takes.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs the real tools.
class SystemRunner final : public Runner {
 public:
  std::expected<RunOutput, RunError> run(const std::vector<std::string>& argv, std::chrono::nanoseconds deadline,
                                         std::size_t cap) override {
    return run_bounded(argv, deadline, cap);
  }
};

}  // namespace

std::expected<RunOutput, RunError> run_bounded(const std::vector<std::string>& argv,
                                               std::chrono::nanoseconds deadline, std::size_t cap) {
  return run_bounded(argv, deadline, cap, RunOptions{});
}

std::expected<RunOutput, RunError> run_bounded(const std::vector<std::string>& argv,
                                               std::chrono::nanoseconds deadline, std::size_t cap,
                                               const RunOptions& options) {
  if (argv.empty()) return fail(RunError::Kind::start, "empty argv");
  // Tools are named by absolute path: the environment may come from another program, so a
  // search of PATH (or of the working folder) could run something else.
  if (argv[0].empty() || argv[0][0] != '/') {
    return fail(RunError::Kind::start, "the program must be named by its absolute path: " + argv[0]);
  }
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return fail(RunError::Kind::start, "an argument holds a NUL byte");
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(RunError::Kind::start, "no stdout pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  // Its output into the pipe, in a process group of its own so that the group can be killed as one.
  SpawnSetup s;
  int rc = s.prepare(write_end.get(), POSIX_SPAWN_SETPGROUP, options.with_stderr);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> cargv = c_strings(argv);
    rc = posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, cargv.data(), environ);
  }
  // Only the child holds the write end now, so the pipe reads end-of-file when it is done.
  write_end.reset();
  if (rc != 0) return fail(RunError::Kind::start, os_message(rc));

  OutputPipe out(std::move(read_end), cap);
  const auto start = Mono::now();

  for (;;) {
    if (out.bytes().size() > cap) {
      // Over the cap: nothing more is read, so the command is ended now rather than at its exit.
      kill_group(pid);
      reap(pid);
      out.close_end();
      return fail(RunError::Kind::over_cap);
    }
    std::optional<bool> done = exited(pid);
    if (!done) break;  // polling failed: treated as the deadline
    if (*done) {
      // Exit: give the output up to 500 ms to close. Still open means something (usually a
      // grandchild) holds it: kill the group and report that.
      out.pump_until(Mono::now() + drain_wait, true);
      if (out.open()) {
        kill_group(pid);
        out.pump_until(Mono::now() + drain_wait, true);
        out.close_end();
        reap(pid);
        return fail(RunError::Kind::never_closed);
      }
      int status = reap(pid);
      if (out.bytes().size() > cap) return fail(RunError::Kind::over_cap);
      if (options.raw) return RunOutput{std::move(out.bytes()), status == 0};
      return RunOutput{utf8::lossy(out.bytes()), status == 0};
    }
    if (Mono::now() - start >= deadline) break;
    out.pump_until(Mono::now() + poll_period);
  }

  kill_group(pid);
  reap(pid);
  out.close_end();
  return fail(RunError::Kind::deadline);
}

namespace {

// What the detached start's children report back through the status pipe: the step that failed
// and its errno. Nothing arrives when the program was executed (the pipe closes on exec).
struct ChildReport {
  char step = 0;  // 'f': the second fork, 'e': the exec
  int err = 0;
};

void report_and_exit(int fd, char step, int err) {
  const ChildReport report{step, err};
  (void)!::write(fd, &report, sizeof report);
  ::_exit(127);
}

// A descriptor of at least 3 (closed on exec), so that placing it on 0, 1 or 2 never meets itself.
UniqueFd above_standard(int fd) {
  if (fd < 0) return UniqueFd();
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::expected<void, StartError> start_detached(const std::vector<std::string>& argv,
                                               const std::filesystem::path& output) {
  auto refuse = [&](std::string why) {
    return std::unexpected(StartError{StartError::Kind::cannot_run,
                                      "cannot run " + (argv.empty() ? std::string() : argv[0]) + ": " + why});
  };
  auto system_failure = [](int err) {
    return std::unexpected(StartError{StartError::Kind::system, "cannot start a process: " + os_error(err)});
  };
  if (argv.empty() || argv[0].empty()) return refuse("no program named");
  if (argv[0][0] != '/') return refuse("the program must be named by its absolute path");
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return refuse("an argument holds a NUL byte");
  }

  // Everything the children use is made here: after fork they may only call what is safe in a
  // child of a threaded process.
  std::vector<char*> cargv = c_strings(argv);

  UniqueFd null_in = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return system_failure(errno);
  UniqueFd out;
  if (!output.empty()) {
    out = above_standard(::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  }
  if (!out) out = above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!out) return system_failure(errno);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_failure(errno);
  UniqueFd status_read(fds[0]);
  UniqueFd status_write(fds[1]);

  const pid_t child = ::fork();
  if (child < 0) return system_failure(errno);
  if (child == 0) {
    // The first child leads a new session and leaves at once; its child, no session leader, can
    // never take a terminal, and is handed to the system's reaper when this one exits.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(status_write.get(), 'f', errno);
    if (grandchild > 0) ::_exit(0);
    ::dup2(null_in.get(), 0);
    ::dup2(out.get(), 1);
    ::dup2(out.get(), 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every other descriptor, also one another thread opened without O_CLOEXEC, closes on exec;
    // the status pipe's end with it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(cargv[0], cargv.data(), environ);
    report_and_exit(status_write.get(), 'e', errno);
  }
  status_write.reset();
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }

  ChildReport report{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    const ssize_t n = ::read(status_read.get(), bytes + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (got == 0) return {};
  if (got == sizeof report && report.step == 'e') return refuse(os_error(report.err));
  return system_failure(got == sizeof report ? report.err : EIO);
}

Runner& system_runner() {
  // Never destroyed: a thread may still run a tool while the process ends.
  static Runner* runner = new SystemRunner();
  return *runner;
}

std::expected<int, StartError> start_session_child(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   const SessionChildOptions& options) {
  auto refuse = [&](std::string why) {
    return std::unexpected(StartError{StartError::Kind::cannot_run, std::move(why)});
  };
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return refuse("the program must be named by its absolute path");
  for (const auto* list : {&argv, &environment}) {
    for (const std::string& a : *list) {
      if (a.find('\0') != std::string::npos) return refuse("an argument holds a NUL byte");
    }
  }
  // Standard output and error stay this process's unless asked otherwise; a session of its own.
  SpawnSetup s;
  int rc = s.prepare(std::nullopt, POSIX_SPAWN_SETSID);
  if (rc == 0 && options.null_output) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && options.null_output) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !options.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, options.dir.c_str());
  if (rc != 0) return std::unexpected(StartError{StartError::Kind::system, os_error(rc)});

  std::vector<char*> cargv = c_strings(argv);
  std::vector<char*> cenv = c_strings(environment);
  pid_t pid = -1;
  rc = posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (rc != 0) return refuse(os_error(rc));
  return static_cast<int>(pid);
}

void reap_child(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tolvaran
