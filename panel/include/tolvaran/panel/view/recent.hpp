// The panel's reading of the agent's recent points `recent.json`: the last half hour in
// five-second buckets, from which the view draws its live chart and its sparkline.
#pragma once

#include <filesystem>
#include <optional>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/recent.hpp"

namespace tolvaran::panel::view {

// The file in `state_dir` as its one strict reader takes it, at the state folder's cap and link
// policy for it; none when it is missing, a link, not a regular file, over the cap, or refused
// by the reader (one bad point refuses the whole file). Nothing is logged: the view then draws
// without recent points.
std::optional<RecentFile> read_recent(const StateDir& state_dir);

}  // namespace tolvaran::panel::view
