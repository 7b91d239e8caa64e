#include "tolvaran/model/update_result.hpp"

#include <memory>
#include <system_error>


namespace tolvaran::autoupdate {

namespace fs = std::filesystem;

json::Result<UpdateResult> UpdateResult::from_json(const json::Value& v) {
  if (!v.is_array()) return json::read_record<UpdateResult>(v);
  // The same five members by position.
  static constexpr std::string_view keys[] = {"outcome", "version", "message", "mode", "ts"};
  if (v.items().size() != 5) return std::unexpected(json::invalid_length(v.items().size(), "struct UpdateResult with 5 elements", v.pos()));
  json::Value object = json::Value::make_object(v.pos());
  for (std::size_t i = 0; i < 5; ++i) {
    object.members().push_back(json::Member{std::string(keys[i]), v.items()[i].pos(), std::make_unique<json::Value>(v.items()[i])});
  }
  return json::read_record<UpdateResult>(object);
}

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

}  // namespace tolvaran::autoupdate
