#include "tolvaran/model/update_result.hpp"

#include <system_error>


namespace tolvaran::update_result {

namespace fs = std::filesystem;

json::Result<UpdateResult> UpdateResult::read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_json(*value);
}

std::optional<UpdateResult> take_result(const StateDir& state_dir) {
  constexpr StateFile file = StateDir::update_result;
  const fs::path path = state_dir / file;
  // Looked for every tick and nearly always absent: that costs one open.
  auto got = state_dir.read_capped_if_present(file);
  if (got && !*got) return std::nullopt;
  // Whatever else is there (a link, a FIFO, a file too long or unreadable) is taken away too.
  if (!got && !fs::exists(fs::symlink_status(path))) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  if (!got || (*got)->over) return std::nullopt;
  auto result = UpdateResult::read((*got)->bytes);
  if (!result) return std::nullopt;
  return std::move(*result);
}

json::Result<UpdateResult> UpdateResult::from_json(const json::Value& v) { return json::read_record<UpdateResult>(v); }
std::string UpdateResult::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::update_result
