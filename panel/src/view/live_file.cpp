#include "tolvaran/panel/view/live_file.hpp"

#include "tolvaran/core/wire/weburl.hpp"

namespace tolvaran::panel::view {

std::optional<LiveFile> LiveFile::read(const StateDir& state_dir) {
  // The one reader of the file: its cap, no link, a regular file only.
  auto text = live::read_text(state_dir);
  if (!text) return std::nullopt;
  auto file = parse(*text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

json::Result<LiveFile> LiveFile::parse(std::string_view text) {
  // White space is all that may stand before the object; a byte-order mark is no white space.
  return json::read<LiveFile>(text, json::ParseOptions{.refuse_bom = true});
}

std::string LiveFile::to_json() const { return json::to_string(*this); }

std::optional<std::string> dashboard_url(const LiveFile& file) {
  if (!file.tray.dashboard_url) return std::nullopt;
  std::optional<std::string_view> sink;
  if (file.upload.sink) sink = *file.upload.sink;
  const weburl::Target target{weburl::Target::Kind::dashboard};
  if (!weburl::Target::check(target, *file.tray.dashboard_url, sink)) return std::nullopt;
  return *file.tray.dashboard_url;
}

}  // namespace tolvaran::panel::view
