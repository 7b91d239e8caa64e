// Leaving the sink from a terminal, shared by `unenrol` and `uninstall`: the enrolment as the
// command line reads it, and the leave itself, done right here while this process holds
// `agent.lock`, or asked of the running agent through leave-request.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/leave/leave.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::cli {

// An enrolled computer: its identity (device id and sink address both present) and the name its
// service is shown under.
struct Enrolment {
  identity::Identity identity;
  std::string service_name;
};

// Loads the identity without creating anything; nothing when the computer is not enrolled, the
// identity's error when it cannot be read. The service is named by meta `tenant`, else by the
// sink's host; a store that cannot be opened or read counts as no tenant.
statefile::IoResult<std::optional<Enrolment>> read_enrolment(const StateDir& state_dir);

// A person's answer to a yes-or-no question as it is judged: trimmed of white space and
// lower-cased, ASCII only.
std::string plain_answer(std::string_view text);

// Where `leave_from_cli` writes: results to `out`, refusals and failures to `err`.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// What `leave_from_cli` does to the world; tests replace each.
struct LeaveOps {
  // Wall time, and the time the waits are measured on; `real` sets it.
  const clock::Source* clocks = nullptr;
  // The whole leave when no agent runs, given the state directory and now in whole seconds.
  std::function<agent::leave::Outcome(const StateDir&, std::int64_t)> local_leave;
  // Sleeps between two looks at the answer file.
  std::function<void(std::chrono::milliseconds)> pause;
  // An exclusive, non-blocking lock on the open `agent.lock`: 0 when granted, else the errno.
  std::function<int(int fd)> lock;

  // The real leave, a pause on `clocks`, and flock.
  static LeaveOps real(const clock::Source& clocks);
};

// How long a request may wait untaken, and how long a taken one may go without a final answer.
inline constexpr double leave_untaken_limit_s = 30.0;
inline constexpr double leave_answer_limit_s = 75.0;
inline constexpr std::chrono::milliseconds leave_poll{250};

// Leaves the sink. With `agent.lock` free, the leave runs here while this process holds the lock;
// when a running agent holds it (the lock is busy), the agent is asked through
// leave-request.json with the origin "cli" and its answer awaited. Gives the "left" outcome, or
// the exit status after the reason was written to the console: 1 failure, 2 the lock could not be
// tested, 3 not enrolled.
std::expected<agent::leave::Outcome, int> leave_from_cli(const StateDir& state_dir,
                                                         std::string_view brand_name, const Console& console,
                                                         const LeaveOps& ops);

}  // namespace tolvaran::cli
