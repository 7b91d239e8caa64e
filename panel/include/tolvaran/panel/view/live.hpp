// The panel's reading of the running agent's snapshot `live.json`: the one reader of the file, at
// its cap and link policy, with every key the agent may leave out defaulted. Anything else the
// panel cannot use (no file, a link, a named pipe, a file over the cap, text that is not one
// whole JSON object, a member the snapshot never holds) is no live state, silently: the view then
// shows what it shows without one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/live/live_file.hpp"

namespace tolvaran::panel::view {

// The snapshot in `state_dir`, or none. Reads one file, writes nothing, keeps nothing.
std::optional<live::LiveFile> read_live(const StateDir& state_dir);

// The device's dashboard address from the snapshot's tray, when it lies on the enrolled sink's
// own origin (the upload's `sink`); none when absent or refused, and a refusal is not logged.
std::optional<std::string> dashboard_url(const live::LiveFile& file);

}  // namespace tolvaran::panel::view
