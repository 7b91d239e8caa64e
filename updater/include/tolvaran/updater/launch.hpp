// The launch checks: the updater makes sure that the program which started it is the agent of
// this very bundle, still running, and working on the state folder it named, and builds the
// launch record every later step reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/updater/bundle.hpp"
#include "tolvaran/updater/failure.hpp"

namespace tolvaran::updater {

inline constexpr std::string_view tray_menu_text = "Start updates from the agent's tray menu.";
inline constexpr std::string_view agent_gone_text = "The requesting agent is no longer running from this app.";
inline constexpr std::string_view other_agent_text = "The state directory belongs to another running agent.";

// The exit status of a directly started agent, filled by its child-wait thread.
struct ChildExit {
  std::mutex lock;
  std::optional<int> status;  // the wait status, once the process has ended
};

struct Invocation {
  std::filesystem::path app;
  BundleInfo info;
  StateDir state_dir;
  std::string service_target;
  std::filesystem::path job_file;
  // The job that keeps the agent running, when `service_managed`: the autostart entry's start
  // script, the agent's parent, with its process id and its command line as read at launch.
  std::uint32_t job_pid = 0;
  std::vector<std::string> job_command;
  std::vector<std::string> agent_args;
  std::filesystem::path start_dir;
  std::shared_ptr<ChildExit> child_exit;
  std::uint32_t agent_pid = 0;
  int held_agent_lock = -1;
  bool service_managed = false;
  bool headless = false;
  bool asked = false;

  // app/Contents/MacOS/tolvaran-agent.
  std::filesystem::path agent_executable() const;
};

// The launch vector's parts (positions counted with the program path at 0).
struct LaunchShape {
  std::string dir;
  std::string pid;
  bool headless = false;
  bool asked = false;
  std::vector<std::string> agent_args;
};

// The fixed launch grammar; anything else is "Start updates from the agent's tray menu.".
Outcome<LaunchShape> launch_shape(std::span<const std::string> argv);

// What the launch checks ask of the system, so that tests can stand in for it.
class LaunchSystem {
 public:
  virtual ~LaunchSystem() = default;
  // The running program's own executable path.
  virtual Outcome<std::filesystem::path> own_executable() = 0;
  virtual std::optional<std::filesystem::path> process_path(std::uint32_t pid) = 0;
  // The parent of a process, and a process's command line; none when they cannot be read.
  virtual std::optional<std::uint32_t> parent_pid(std::uint32_t pid) = 0;
  virtual std::optional<std::vector<std::string>> command_line(std::uint32_t pid) = 0;
  // The HOME variable; none when unset.
  virtual std::optional<std::string> home() = 0;
  virtual uid_t real_uid() = 0;
  virtual Outcome<std::filesystem::path> current_dir() = 0;
};

// The real system: /proc/self/exe, /proc/PID/exe, /proc/PID/stat, /proc/PID/cmdline, getenv,
// getuid, getcwd.
LaunchSystem& system_launch();

// The launch checks, in their fixed order; the first failure ends them.
Outcome<Invocation> launch_checks(std::span<const std::string> argv, LaunchSystem& system);

// The executable path of a process as the kernel reports it (/proc/PID/exe read into a 4096-byte
// buffer), or none when the process does not exist or cannot be asked.
std::optional<std::filesystem::path> process_path(std::uint32_t pid);

// Executable paths compared as the swap and the health wait compare them: equal texts, or equal
// component by component ignoring repeated and trailing separators and inner "." components;
// ".." is an ordinary component and nothing on disk is consulted.
bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

// Whether the service manager's "print" output lists the job's process as `pid`. Nothing calls it
// on this system, where the job that keeps the agent running is the autostart entry's command
// (`keeping_job`).
bool launchd_runs_pid(const Outcome<std::string>& command, std::uint32_t pid);

// Whether `command` is the autostart entry's command that keeps `agent` running: the start script
// asked to start its program again after a failure (`keptapp::restart_log`), with `agent` as that
// program under `same_path`. Another app's agent, the start script that runs its program once, the
// put-back written inline, and any other program are not.
bool keeps_agent(const std::vector<std::string>& command, const std::filesystem::path& agent);

// The job that keeps the agent `pid` running: its parent, when that runs a command of which
// `keeps_agent` holds.
struct KeepingJob {
  std::uint32_t pid = 0;
  std::vector<std::string> command;
};
std::optional<KeepingJob> keeping_job(std::uint32_t pid, const std::filesystem::path& agent, LaunchSystem& system);

// The parent process id in the text of /proc/PID/stat ("PID (NAME) STATE PPID …", where NAME may
// hold spaces and parentheses); none when the text is not of that form.
std::optional<std::uint32_t> parent_in_stat(std::string_view stat);

// The arguments in the bytes of /proc/PID/cmdline, each ended by a NUL; none when there are none or
// the last one is not ended (a process that rewrote its command line).
std::optional<std::vector<std::string>> arguments_in_cmdline(std::string_view bytes);

// The parent of `pid` from /proc/PID/stat (at most 4096 bytes read); none when it cannot be read.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);

// The command line of `pid` from /proc/PID/cmdline, read up to 65536 bytes; none when it cannot be
// read, is longer, or is not of the form above.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid);

// Every argument after the first "--" at its fixed place, unchanged.
std::vector<std::string> agent_args(std::span<const std::string> tail);

// HOME as a path: "missing home directory" when unset; an empty HOME is the empty path.
Outcome<std::filesystem::path> home_dir(LaunchSystem& system);

// The decimal reading of a process id: no white space, an optional "+", digits only, 32 bits.
Outcome<std::uint32_t> parse_pid(std::string_view text);

// Waits for `pid` and stores its wait status in `slot`; stores nothing when waiting fails. Meant
// for a detached thread that nobody joins.
void wait_for_child(pid_t pid, std::shared_ptr<ChildExit> slot);

}  // namespace tolvaran::updater
