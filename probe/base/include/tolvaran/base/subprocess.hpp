// The one way this code base runs a system tool: with a deadline, a cap on the output it will
// take, no shell, by absolute path, and with the tool's whole process group killed when the
// deadline passes, so that a tool that hangs, floods its output or leaves a child behind can
// never stall the calling thread or grow the agent's memory.
//
// `run_bounded` is implemented for Linux in src/platform/linux/subprocess.cpp. Code that runs
// tools takes a `Runner`, so tests answer for the tools with `FakeRunner` (testing library).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran {

// A command that ended by itself within the deadline.
struct RunOutput {
  std::string text;      // standard output, invalid UTF-8 replaced by U+FFFD
  bool success = false;  // exited normally with code 0
};

// Why a command gave no RunOutput.
struct RunError {
  enum class Kind { start, deadline, never_closed, over_cap };
  Kind kind = Kind::start;
  std::string detail;  // for `start`: what went wrong

  // "cannot start: {detail}", "killed at the deadline", "output never closed",
  // "output over the cap".
  std::string text() const;
};

// Runs `argv` (argv[0] an absolute path; never searched for in PATH, never through a shell) with
// standard input and error on /dev/null and standard output captured. The child leads a process
// group of its own and gets the default disposition of every signal back. Blocks the calling
// thread until the command ends, the deadline passes (the group is then killed with SIGKILL), or
// the drain waits after its exit run out. The child is always reaped; no thread or descriptor
// outlives the call.
std::expected<RunOutput, RunError> run_bounded(const std::vector<std::string>& argv,
                                               std::chrono::nanoseconds deadline, std::size_t cap);

// How `run_bounded` captures: by default standard output alone, with invalid UTF-8 replaced.
struct RunOptions {
  // Standard error into the same capture as standard output (one pipe, so the two interleave in
  // the order they are written) instead of the null device.
  bool with_stderr = false;
  // The bytes as the command wrote them, invalid UTF-8 kept, for callers that refuse such output.
  bool raw = false;
};

// `run_bounded` with capture options. Output over the cap ends the command at once (its group is
// killed and it is reaped) with `over_cap`, whether or not it has already exited.
std::expected<RunOutput, RunError> run_bounded(const std::vector<std::string>& argv,
                                               std::chrono::nanoseconds deadline, std::size_t cap,
                                               const RunOptions& options);

inline constexpr std::chrono::seconds run_text_deadline{2};
inline constexpr std::size_t run_text_cap = 262144;

// `run_bounded` with 2 seconds and 256 KiB: the text of a command that exited with code 0, and
// nothing in every other case. Logs nothing.
std::optional<std::string> run_text(const std::vector<std::string>& argv);

// Why a detached start did not happen.
struct StartError {
  enum class Kind {
    cannot_run,  // the program itself cannot be run: not an absolute path, missing, not executable
    system,      // the system could not make the process
  };
  Kind kind = Kind::system;
  // A sentence: "cannot run /opt/x: No such file or directory (os error 2)", or for `system`
  // "cannot start a process: {error}".
  std::string message;

  const std::string& text() const { return message; }
};

// Starts `argv` (argv[0] an absolute path, never searched for in PATH, never through a shell) to
// run on by itself: in a session of its own (setsid, so no controlling terminal), as a grandchild
// of this process that the system reaps, with standard input on /dev/null and standard output
// and error appended to `output` (created when missing, mode 0666 before the umask, a link not
// followed; /dev/null when `output` is empty or cannot be opened), every signal at its default
// disposition and none blocked, and no other descriptor of this process. Returns once the program
// has been executed or has failed to be; it is never waited for.
std::expected<void, StartError> start_detached(const std::vector<std::string>& argv,
                                               const std::filesystem::path& output);

// Starts `argv` (argv[0] an absolute path, never searched for in PATH, never through a shell) as
// a child of this process that leads a session of its own, with standard input on /dev/null,
// standard output and error this process's, exactly `environment` ("NAME=value" texts) as its
// environment, every signal at its default disposition and none blocked, and no other descriptor
// of this process. Gives its process id: the caller waits for it, so that it is reaped. A program
// that cannot be executed is `cannot_run` with the system's sentence alone.
// Where a session child starts and where its output goes.
struct SessionChildOptions {
  std::filesystem::path dir;  // its working directory; empty: this process's
  bool null_output = false;   // standard output and error on /dev/null instead of this process's
};

std::expected<int, StartError> start_session_child(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   const SessionChildOptions& options = {});

// Waits until the child `pid` (one this process started) has exited, so that it leaves no zombie;
// a failure to wait is ignored. Blocks the calling thread only: callers run it on a thread of its
// own for a child they do not otherwise wait for.
void reap_child(int pid);

// The program's arguments exactly as the process got them, kept by `main` for the hand-over to
// the updater, which starts the program again with them. Empty until kept. Safe from any thread.
void keep_process_arguments(std::vector<std::string> args);
std::vector<std::string> process_arguments();

// Where code that runs tools takes them from, so that tests can answer for the tools.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::expected<RunOutput, RunError> run(const std::vector<std::string>& argv, std::chrono::nanoseconds deadline,
                                                 std::size_t cap) = 0;
  // As `run_text`: the text of a command that exited with code 0, else nothing.
  std::optional<std::string> text(const std::vector<std::string>& argv);
};

// The process-wide runner of the real tools, through `run_bounded`.
Runner& system_runner();

}  // namespace tolvaran
