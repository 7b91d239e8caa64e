// `update` (ask the running agent to install the newest version, and wait to say how it went) and
// `updates on | off | status` (unattended updates for this computer, meta `updates_allowed`).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"

namespace tolvaran::cli {

// The clock `update` reads and the pause between two looks at the answer file; tests replace them.
struct UpdateOps {
  const clock::Source* clocks = nullptr;  // `real` sets it
  std::function<void(std::chrono::milliseconds)> pause;

  // A pause that waits on `clocks`.
  static UpdateOps real(const clock::Source& clocks);
};

// The limits of the wait: untaken, taken without an answer, installing without a final answer.
inline constexpr double update_untaken_limit_s = 30.0;
inline constexpr double update_silent_limit_s = 150.0;
inline constexpr double update_installing_limit_s = 420.0;
inline constexpr std::chrono::milliseconds update_poll{250};

// Asks the agent that holds `agent.lock` in `state_dir` to update through update-request.json
// (origin "cli") and follows update-answer.json. Creates nothing when no agent runs. 0 installed
// or already current; 1 otherwise.
int update_command(std::string_view brand_name, const StateDir& state_dir, std::ostream& out,
                   std::ostream& err, const UpdateOps& ops);

// "on", "off" or "status", exactly. 0 reported; 1 the store failed; 2 another verb.
int updates_command(const StateDir& state_dir, std::string_view verb, std::ostream& out,
                    std::ostream& err);

// How a "failed" answer reads: "{brand} was not updated." and the message as a sentence.
std::string update_failed_text(std::string_view brand_name, std::string_view message);

}  // namespace tolvaran::cli
