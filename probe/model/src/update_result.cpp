#include "tolvaran/model/update_result.hpp"

#include <system_error>


namespace tolvaran::autoupdate {

namespace fs = std::filesystem;

json::Result<UpdateResult> UpdateResult::read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_json(*value);
}

std::optional<UpdateResult> take_result(const fs::path& state_dir) {
  const StateDir state(state_dir);
  const fs::path path = state / StateDir::update_result;
  auto got = state.read_capped(StateDir::update_result);
  if (!got && !fs::exists(fs::symlink_status(path))) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  if (!got || got->over) return std::nullopt;
  auto result = UpdateResult::read(got->bytes);
  if (!result) return std::nullopt;
  return std::move(*result);
}

json::Result<UpdateResult> UpdateResult::from_json(const json::Value& v) { return json::read_record<UpdateResult>(v); }
std::string UpdateResult::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::autoupdate
