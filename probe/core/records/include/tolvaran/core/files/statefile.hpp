// The small-JSON-file reader of the state directory, over the base library's capped reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tolvaran/base/files.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::files {

// One JSON record of type T from a small state file (only white space may follow it); absent
// on any failure. Logs nothing: callers take absent as "no usable file".
template <json::Record T>
std::optional<T> read_state_json(const std::filesystem::path& path) {
  auto bytes = statefile::read_state_bytes(path);
  if (!bytes) return std::nullopt;
  auto record = json::read<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The same for the entry `file` of the state folder, read under the entry's cap and link rule.
template <json::Record T>
std::optional<T> read_state_json(const StateDir& dir, const StateFile& file) {
  auto bytes = dir.read_small(file);
  if (!bytes) return std::nullopt;
  auto record = json::read<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace tolvaran::files
