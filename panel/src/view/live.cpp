/*
 * Reads the live file and takes the dashboard address from it, with nullopt for whatever cannot be
 * read, parsed or accepted.
 */
#include "tolvaran/panel/view/live.hpp"

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/wire/weburl.hpp"

namespace tolvaran::panel::view {

std::optional<live::LiveFile> read_live(const StateDir& state_dir) {
  auto text = live::read_text(state_dir);
  if (!text) return std::nullopt;
  auto file = live::LiveFile::read_defaulted(*text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::optional<std::string> dashboard_url(const live::LiveFile& file) {
  if (!file.tray.dashboard_url) return std::nullopt;
  std::optional<std::string_view> sink;
  if (file.upload.sink) sink = *file.upload.sink;
  const weburl::Target target{weburl::Target::Kind::dashboard};
  // The address is checked together with the same file's upload sink, if it has one; a refused
  // address looks to callers like none.
  if (!weburl::Target::check(target, *file.tray.dashboard_url, sink)) return std::nullopt;
  return *file.tray.dashboard_url;
}

}  // namespace tolvaran::panel::view
