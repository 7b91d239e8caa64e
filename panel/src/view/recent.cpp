/*
 * Loads the small recent file from the state directory and parses it; a failed read and a failed
 * parse both give nullopt.
 */
#include "tolvaran/panel/view/recent.hpp"

#include "tolvaran/base/state_dir.hpp"

namespace tolvaran::panel::view {

std::optional<RecentFile> read_recent(const StateDir& state_dir) {
  auto text = state_dir.read_small(StateDir::recent);
  if (!text) return std::nullopt;
  auto file = RecentFile::read(*text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace tolvaran::panel::view
