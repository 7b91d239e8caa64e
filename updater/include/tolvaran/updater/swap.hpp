// The end of an update: the running agent is stopped, the new bundle takes the installed one's
// place (the old one kept as previous.app), the agent is started again and the updater waits
// until the new agent runs its new version. Every end that is not success says in its text in
// which state the user's app was left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/launch.hpp"

namespace tolvaran::updater {

inline constexpr std::chrono::milliseconds probe_pause{100};
inline constexpr std::uint64_t lock_wait_seconds = 45;
inline constexpr std::uint64_t exit_wait_seconds = 15;
inline constexpr std::uint64_t window_limit_seconds = 90;
inline constexpr std::uint64_t headless_limit_seconds = 900;
inline constexpr std::uint64_t extended_limit_seconds = 300;

// The points at which a swap can be watched or stopped by a test.
enum class SwapPoint {
  lock_wait,    // each try of the lock on agent.lock
  exchanged,    // right after the new bundle and the old one changed places
  moved_aside,  // where the file system cannot exchange them: the old bundle moved aside, the
                // new one not yet in its place
  health_wait,  // each probe of the new agent
};

// What the swap asks of the clock and of the two system calls a test must make fail. Left empty,
// each is the real one.
struct SwapSeams {
  const clock::Source* clock = nullptr;
  std::function<void(SwapPoint)> at = {};
  // flock(fd, LOCK_EX | LOCK_NB): 0, or the errno.
  std::function<int(int fd)> try_lock = {};
  // The exchange of two paths: 0, or the errno.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange = {};
};

// Stops the agent (through the job that keeps it running, when `service_managed`), swaps `staged`
// into `inv.app` (keeping the old bundle as `previous`), restarts the agent and waits for it to
// run `new_version`.
Outcome<void> replace_app(Invocation& inv, const std::filesystem::path& staged, const std::filesystem::path& previous,
                          const std::string& new_version, const SwapSeams& seams = {});

// Starts the agent again as it ran before, after releasing a held agent.lock: through the job that
// kept it running (`service_managed`: the autostart entry's command, detached), else as the app's
// own start does, or directly with its own arguments. Does not wait.
Outcome<void> restart_agent(Invocation& inv);

// Waits until a new process of this bundle's agent holds agent.lock and live.json names
// `new_version`; a StillStarting, a sentence of `restart_failure_text`, or the lock file's error.
Outcome<void> wait_for_new_agent(Invocation& inv, const std::string& new_version, const SwapSeams& seams = {});

// "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);

// The sentence for a new agent that did not become healthy within `seconds`. The job that keeps
// the agent running here (the autostart entry's start script) tells nothing about its state, so no
// sentence carries what a service manager would say about it.
std::string restart_failure_text(std::uint64_t seconds, bool seen, const std::optional<std::string>& exit_text);

}  // namespace tolvaran::updater
