/*
 * Turns the updater's command line into an Invocation, after checking that the process it names is
 * this bundle's agent and holds the lock of the given state folder. launch_checks drives this:
 * launch_shape splits the arguments, /proc supplies the executable, parent and command line of a
 * process, and keeping_job finds out whether a start script keeps the agent running. It reaches
 * the system through LaunchSystem, whose real form here mostly forwards to the free functions.
 * launchd_runs_pid and wait_for_child stand outside that path.
 */
#include "tolvaran/updater/launch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/files.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/updater/feed.hpp"

namespace tolvaran::updater {
namespace fs = std::filesystem;

fs::path Invocation::agent_executable() const { return app / "Contents" / "MacOS" / "tolvaran-agent"; }

// Arguments are matched by position: program, "--state-dir", folder, "--agent-pid", pid, an
// optional mode flag, "--", then the agent's own arguments. The folder and pid are only copied;
// launch_checks judges their values.
Outcome<LaunchShape> launch_shape(std::span<const std::string> argv) {
  const Failure refused{std::string(tray_menu_text)};
  if (argv.size() < 6 || argv[1] != "--state-dir" || argv[3] != "--agent-pid") return std::unexpected(refused);
  LaunchShape shape;
  shape.dir = argv[2];
  shape.pid = argv[4];
  std::size_t dashes = 5;
  // A mode flag counts only at position 5 and only when "--" can still follow it.
  if (argv.size() > 6 && (argv[5] == "--asked" || argv[5] == "--unattended")) {
    shape.headless = true;
    shape.asked = argv[5] == "--asked";
    dashes = 6;
  }
  // With exactly six arguments and "--asked" as the last, dashes is still 5, so the flag itself is
  // compared with "--" and refused.
  if (argv[dashes] != "--") return std::unexpected(refused);
  // When "--" comes last, the tail is an empty span and the agent gets no arguments.
  shape.agent_args = agent_args(argv.subspan(dashes + 1));
  return shape;
}

std::vector<std::string> agent_args(std::span<const std::string> tail) { return {tail.begin(), tail.end()}; }

// Accepts decimal digits after at most one "+", so "+7" gives 7, while "-7", " 7" and "+" fail.
// Surrounding blanks are the caller's to trim. 0 is a valid result here; callers set their own
// lower bound.
Outcome<std::uint32_t> parse_pid(std::string_view text) {
  if (text.empty()) return std::unexpected(Failure("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(Failure("invalid digit found in string"));
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Failure("invalid digit found in string"));
    // Adding stops at the first value above 4294967295, so the 64-bit sum cannot wrap. The loop
    // goes on, so that a stray character later in the text is still reported as an invalid digit
    // and not as a number too large.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      too_large = value > UINT32_MAX;
    }
  }
  if (too_large) return std::unexpected(Failure("number too large to fit in target type"));
  return static_cast<std::uint32_t>(value);
}

// Gives nullopt when the link cannot be read, for instance because the process has ended. Linux
// adds " (deleted)" to the target once the executable is unlinked, and such a path no longer
// equals the agent's in launch_checks.
std::optional<fs::path> process_path(std::uint32_t pid) {
  char buffer[4096] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  // Cuts the target at its first NUL. If all 4096 bytes are filled there is none, and length stays
  // at what readlink returned.
  for (std::size_t i = 0; i < sizeof buffer; ++i) {
    if (buffer[i] == '\0') {
      length = i;
      break;
    }
  }
  return fs::path(std::string(buffer, length));
}

namespace {

struct PathParts {
  bool absolute = false;
  // Views into the text given to split_path, which must outlive them.
  std::vector<std::string_view> parts;
};

// Splits by text alone: "/a//b/./c/" gives a, b, c, but "./a" keeps its "." and so differs from
// "a". A ".." stays as a part, and links are not resolved.
PathParts split_path(const std::string& text) {
  PathParts out;
  std::string_view s = text;
  out.absolute = s.starts_with('/');
  bool first = true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view c = s.substr(start, end - start);
    if (!c.empty()) {
      // A leading "." of a relative path counts; any other "." does not.
      if (c != "." || (first && !out.absolute)) out.parts.push_back(c);
      first = false;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// Two absent paths count as equal and one absent path never matches. launch_checks always passes a
// present second path, so a process whose path cannot be read is refused there.
bool same_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->native() == b->native()) return true;
  const PathParts x = split_path(a->native());
  const PathParts y = split_path(b->native());
  return x.absolute == y.absolute && x.parts == y.parts;
}

bool launchd_runs_pid(const Outcome<std::string>& command, std::uint32_t pid) {
  if (!command) return false;
  // The whole trimmed line must match, so pid 12 is not found in "pid = 123".
  const std::string wanted = "pid = " + std::to_string(pid);
  std::string_view rest = *command;
  for (;;) {
    const std::size_t end = rest.find('\n');
    if (utf8::trim(rest.substr(0, end)) == wanted) return true;
    // Tested after the comparison, so a last line without a newline is still looked at.
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

// Two conditions must hold: the command is recognised as a restarting one, and the program left
// after unguarded is this very agent. A parent that restarts some other program does not count.
bool keeps_agent(const std::vector<std::string>& command, const fs::path& agent) {
  if (!keptapp::restart_log(command)) return false;
  const std::vector<std::string> program = keptapp::unguarded(command);
  return !program.empty() && same_path(fs::path(program.front()), agent);
}

std::optional<KeepingJob> keeping_job(std::uint32_t pid, const fs::path& agent, LaunchSystem& system) {
  const std::optional<std::uint32_t> parent = system.parent_pid(pid);
  // 0: no parent the agent can see; 1: the system's first process, which adopted an agent whose
  // parent ended.
  if (!parent || *parent < 2) return std::nullopt;
  std::optional<std::vector<std::string>> command = system.command_line(*parent);
  if (!command || !keeps_agent(*command, agent)) return std::nullopt;
  return KeepingJob{*parent, std::move(*command)};
}

// For "42 (a) b) S 7 1" the last ")" leaves " S 7 1"; dropping three characters leaves "7 1", and
// the parent is 7.
std::optional<std::uint32_t> parent_in_stat(std::string_view stat) {
  // The name stands in parentheses and may itself hold any of them: the fields follow the last.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " STATE PPID "
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const std::size_t end = rest.find(' ');
  // Without a blank after it the number may be cut short, so it is not used.
  if (end == std::string_view::npos) return std::nullopt;
  auto parent = parse_pid(rest.substr(0, end));
  if (!parent) return std::nullopt;
  return *parent;
}

// Each argument ends in a NUL, and the check for a final one guarantees that find succeeds in the
// loop. Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". Empty input,
// which Linux shows for kernel threads, gives nullopt.
std::optional<std::vector<std::string>> arguments_in_cmdline(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> args;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    args.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  return args;
}

namespace {

constexpr std::uint64_t stat_cap = 4096;
constexpr std::uint64_t cmdline_cap = 65536;

std::optional<std::string> read_proc(std::uint32_t pid, std::string_view file, std::uint64_t cap) {
  auto read = statefile::read_file_capped(fs::path("/proc") / std::to_string(pid) / file, cap);
  // A file over its cap is treated as unreadable, because a shortened command line would look like
  // a complete one with fewer arguments.
  if (!read || read->over) return std::nullopt;
  return std::move(read->bytes);
}

}  // namespace

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  const auto stat = read_proc(pid, "stat", stat_cap);
  if (!stat) return std::nullopt;
  return parent_in_stat(*stat);
}

std::optional<std::vector<std::string>> command_line(std::uint32_t pid) {
  const auto bytes = read_proc(pid, "cmdline", cmdline_cap);
  if (!bytes) return std::nullopt;
  return arguments_in_cmdline(*bytes);
}

Outcome<fs::path> home_dir(LaunchSystem& system) {
  auto home = system.home();
  if (!home) return std::unexpected(Failure("missing home directory"));
  return fs::path(*home);
}

// Blocks until the child ends, then stores the raw waitpid status, which needs WIFEXITED and its
// relatives to interpret. Taking the shared_ptr by value keeps the slot alive for the whole wait,
// even if the other owners let go.
void wait_for_child(pid_t pid, std::shared_ptr<ChildExit> slot) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      std::lock_guard hold(slot->lock);
      slot->status = status;
      return;
    }
    // A signal merely interrupts the wait, so it is tried again. On any other error, such as no
    // such child, the slot stays as it was.
    if (errno != EINTR) return;
  }
}

namespace {

class RealLaunchSystem final : public LaunchSystem {
 public:
  Outcome<fs::path> own_executable() override {
    char buffer[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n < 0) return std::unexpected(Failure(os_error(errno)));
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
  }
  // The updater:: qualifier matters: the bare name would find this member and call itself without
  // end.
  std::optional<fs::path> process_path(std::uint32_t pid) override { return updater::process_path(pid); }
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) override { return updater::parent_pid(pid); }
  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    return updater::command_line(pid);
  }
  std::optional<std::string> home() override {
    const char* h = std::getenv("HOME");
    if (h == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment can invalidate the pointer.
    return std::string(h);
  }
  uid_t real_uid() override { return ::getuid(); }
  Outcome<fs::path> current_dir() override {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(Failure(os_error(ec.value())));
    return cwd;
  }
};

}  // namespace

LaunchSystem& system_launch() {
  // Built on the first call and kept until the program ends, so main can hold on to its address.
  static RealLaunchSystem system;
  return system;
}

// The checks run in order and the first failure is returned, so an Invocation comes out only when
// all have passed.
Outcome<Invocation> launch_checks(std::span<const std::string> argv, LaunchSystem& system) {
  const LaunchShape shape = TOLVARAN_TRY(launch_shape(argv));
  const fs::path self = TOLVARAN_TRY(system.own_executable());
  Invocation inv;
  // The bundle is found from the updater's own executable, not from anything on the command line.
  inv.app = TOLVARAN_TRY(enclosing_bundle(self));
  inv.info = TOLVARAN_TRY(BundleInfo::read(inv.app));
  char resolved[PATH_MAX];
  // Needs an existing folder and gives its absolute path without links, which stays right if the
  // working directory changes.
  if (::realpath(shape.dir.c_str(), resolved) == nullptr) return std::unexpected(Failure(os_error(errno)));
  inv.state_dir = StateDir(resolved);
  if (!utf8::valid(shape.pid)) return std::unexpected(Failure("invalid PID"));
  const std::uint32_t pid = TOLVARAN_TRY(parse_pid(shape.pid));
  if (pid < 2) return std::unexpected(Failure(std::string(agent_gone_text)));
  // A pid may have been reused since the agent passed it on, so the process must be running this
  // bundle's agent.
  if (!same_path(system.process_path(pid), inv.agent_executable())) {
    return std::unexpected(Failure(std::string(agent_gone_text)));
  }
  const std::string lock = TOLVARAN_TRY(read_state_file(inv.state_dir, StateDir::agent_lock));
  if (!utf8::valid(lock)) return std::unexpected(Failure("stream did not contain valid UTF-8"));
  // The right executable is not enough: another agent of the same bundle may own this state
  // folder, so the lock must name the same pid. Trimming allows for a line end, which parse_pid
  // would refuse.
  const std::uint32_t holder = TOLVARAN_TRY(parse_pid(utf8::trim(lock)));
  if (holder != pid) return std::unexpected(Failure(std::string(other_agent_text)));
  // For user 1000 and identifier "org.example.app" this is "gui/1000/org.example.app".
  inv.service_target = "gui/" + std::to_string(system.real_uid()) + "/" + inv.info.CFBundleIdentifier;
  inv.job_file = TOLVARAN_TRY(home_dir(system)) / "Library" / "LaunchAgents" / (inv.info.CFBundleIdentifier + ".plist");
  // The job that keeps the agent running here is the autostart entry's command: the start script
  // that runs the agent as its child and starts it again after a crash. An agent it runs is
  // stopped and started again through it, so that the new agent is kept as the old one was. Never
  // a failure: an agent started otherwise is simply not kept.
  if (auto job = keeping_job(pid, inv.agent_executable(), system)) {
    inv.service_managed = true;
    inv.job_pid = job->pid;
    inv.job_command = std::move(job->command);
  }
  inv.agent_args = shape.agent_args;
  inv.start_dir = TOLVARAN_TRY(system.current_dir());
  inv.agent_pid = pid;
  inv.headless = shape.headless;
  inv.asked = shape.asked;
  return inv;
}

}  // namespace tolvaran::updater
