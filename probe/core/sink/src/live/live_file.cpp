// The live snapshot's text and its write.
#include "tolvaran/core/live/live_file.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::live {

std::string unreachable_since_text(std::int64_t failing_since, std::uint32_t failures) {
  constexpr std::int64_t day = 86400;
  const std::int64_t of_day = ((failing_since % day) + day) % day;
  return fmt::format("sink unreachable since {:02}:{:02} UTC ({} failed uploads)", of_day / 3600, of_day % 3600 / 60,
                     failures);
}

void RatePair::write_json(json::Writer& w) const {
  w.begin_array();
  w.put(rx);
  w.put(tx);
  w.end_array();
}

json::Result<RatePair> RatePair::from_json(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "an array of two figures"));
  if (v.items().size() != 2) {
    return std::unexpected(json::invalid_length(v.items().size(), "an array of two figures", v.pos()));
  }
  RatePair out;
  if (auto e = json::decode(v.items()[0], out.rx)) return std::unexpected(std::move(*e));
  if (auto e = json::decode(v.items()[1], out.tx)) return std::unexpected(std::move(*e));
  return out;
}

LiveInstrument LiveInstrument::of(const bench::InstrumentView& view) {
  return {view.key, view.kind, view.target, view.active, view.quarantined, view.p50, view.p95, view.jitter,
          view.loss, view.count};
}

LiveFile LiveFile::start(double t) {
  LiveFile file;
  file.t = t;
  file.version.agent_version = std::string(build::agent_version);
  file.spec_version = std::string(build::spec_version);
  file.state = StateWord::ok;
  file.notices = NoticeSwitches{};
  return file;
}

std::vector<std::string> newest_titles(const std::vector<std::string>& titles) {
  std::vector<std::string> out;
  for (auto it = titles.rbegin(); it != titles.rend() && out.size() < notifications_kept; ++it) out.push_back(*it);
  return out;
}

bool write(const StateDir& state_dir, const LiveFile& file) {
  std::string text;
  try {
    text.reserve(128);
    text = file.to_json();
  } catch (...) {
    return false;  // the previous file stays
  }
  // Without the full flush to the disk: the file is rewritten every two seconds and removed at the
  // stop, so a copy lost to a power cut is replaced within seconds of the next start, while the
  // flush cost more than the whole pass that wrote it. The rename still shows readers either the
  // previous document or the new one, never a part.
  return statefile::write_atomic(state_dir / StateDir::live, text, {.replace = true, .flush = false})
      .has_value();
}

std::expected<std::string, Unread> read_text(const StateDir& state) {
  auto read = state.read_capped(StateDir::live);
  if (!read) {
    switch (read.error().kind) {
      case statefile::ErrorKind::not_found: return std::unexpected(Unread::missing);
      case statefile::ErrorKind::invalid_data: return std::unexpected(Unread::not_regular);
      default: return std::unexpected(Unread::unreadable);  // a link (ELOOP), no permission, a read error
    }
  }
  if (read->over) return std::unexpected(Unread::too_large);
  return std::move(read->bytes);
}

bool present(const StateDir& state) {
  auto text = read_text(state);
  if (text || text.error() == Unread::missing) return text.has_value();
  // A link counts only when what it points at is there: a dangling one (or a loop) is the trace
  // of no running agent.
  const std::filesystem::path path = state / StateDir::live;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    return std::filesystem::exists(std::filesystem::status(path, ec));
  }
  return true;
}

std::expected<json::Value, Unread> read_value(const StateDir& state) {
  auto text = read_text(state);
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(Unread::not_json);
  return std::move(*parsed);
}

Snapshot Snapshot::read(const json::Value& v) {
  Snapshot out;
  if (!v.is_object()) return out;
  json::DroppedMembers scope;
  // Inside the scope an object always reads: every member that does not is left at its start.
  if (auto file = json::read_record<LiveFile>(v)) out.file = std::move(*file);
  out.read_keys_ = scope.take_read_keys();
  return out;
}

bool Snapshot::has_path(std::string_view path) const {
  return std::binary_search(read_keys_.begin(), read_keys_.end(), path, std::less<>());
}

std::expected<Snapshot, Unread> read_snapshot(const StateDir& state) {
  auto value = read_value(state);
  if (!value) return std::unexpected(value.error());
  return Snapshot::read(*value);
}

std::string LiveFile::to_json() const { return json::to_string(*this); }
json::Result<LiveFile> LiveFile::read(std::string_view text) { return json::read<LiveFile>(text); }
json::Result<LiveFile> LiveFile::from_json(const json::Value& v) { return json::read_record<LiveFile>(v); }

}  // namespace tolvaran::live
