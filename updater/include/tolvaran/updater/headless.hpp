// The headless run: the update routine without a window, its outcome left for the agent in
// update-result.json, and the process's exit status.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/model/update_result.hpp"
#include "tolvaran/updater/launch.hpp"
#include "tolvaran/updater/update.hpp"

namespace tolvaran::updater {

inline constexpr std::string_view result_failed_text = "Could not leave the update result: ";

// The record's bytes: one compact object with its members in byte order of their names
// (message, mode, outcome, ts, version); `ts` the whole Unix seconds of `wall`, 0 before 1970.
std::string result_text(std::string_view version, update_result::Outcome outcome, const std::optional<std::string>& message,
                        update_result::Mode mode, double wall);

// Leaves the record in the state folder through the one atomic write. A record that cannot be
// written is one line on `err` and nothing more.
void write_result(const StateDir& state_dir, std::string_view version, update_result::Outcome outcome,
                  const std::optional<std::string>& message, update_result::Mode mode,
                  const clock::Source& clock = clock::system(), std::FILE* err = stderr);

// Runs the update routine to its end on the calling thread, writes the record and gives the exit
// status: 0 for installed or current, and for another updater holding the lock (no record then);
// 1 for any other failure.
int run_unattended(Invocation inv, const UpdateSystem& system = {}, const clock::Source& clock = clock::system());

}  // namespace tolvaran::updater
