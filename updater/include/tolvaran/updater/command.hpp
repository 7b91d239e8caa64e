// Outside commands, lock files and the code-signing checks of the updater.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/updater/failure.hpp"

namespace tolvaran::updater {

struct CommandLimits {
  std::chrono::nanoseconds deadline = std::chrono::seconds(30);
  std::size_t cap = 65536;
};

// Runs `program` (an absolute path, also the name in messages) with `args`, standard input on
// the null device and standard output and error captured together in write order. Gives the
// output on exit status 0; else "{program} failed: {trimmed output}", "{program} timed out",
// "{program} output exceeded its size limit", the reading error for output that is not UTF-8,
// or the system's error when the command cannot start.
Outcome<std::string> run_command(const std::string& program, const std::vector<std::string>& args,
                                 const CommandLimits& limits = {});

// Opens a lock file for reading and writing: created with mode 0600 when missing, never
// truncated, a link at the last component refused, closed on exec. Anything but a regular file
// gives "lock must be an ordinary file". It does not lock.
Outcome<UniqueFd> open_lock(const std::filesystem::path& path);

// The code-signing questions the update routine asks of a bundle.
class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // The bundle's 10-character team identifier, or "The app was built without its maker's signing identity.".
  virtual Outcome<std::string> team_identifier(const std::filesystem::path& app) = 0;
  // Whether the system accepts the bundle for running.
  virtual Outcome<void> assess(const std::filesystem::path& app) = 0;
};

// Exactly 10 ASCII letters or digits.
bool valid_team_identifier(std::string_view team);

// This system's answers. Bundles carry no platform signature here: every bundle reports the
// build's own team and is accepted; what makes an update authentic is its archive signature.
CodeSigning& system_code_signing();

// Removes the folder-view information of a bundle's top folder; there is none to remove on this
// system, so it does nothing. Never fails.
void clear_finder_info(const std::filesystem::path& app);

}  // namespace tolvaran::updater
