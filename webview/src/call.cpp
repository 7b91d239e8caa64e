/*
 * Turns the page's text into a Call, from which a command then takes typed arguments through Args.
 * read_call checks length, syntax, shape, repeated keys and the name in that order and stops at
 * the first failure. The typed readers go through find, and find through optional, so the rule
 * that a non-object has no keys stands in one place. Args keeps a reference to the argument value,
 * which must outlive it.
 */
#include "tolvaran/webview/call.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>

#include "tolvaran/model/record_value.hpp"

namespace tolvaran::webview {

namespace {

// The arguments of a call that gives none: an object with no members.
struct NoArguments {
  static constexpr auto json_fields() { return json::fields<NoArguments>("struct NoArguments"); }
};

std::unexpected<std::string> unreadable(std::string_view why) {
  return std::unexpected(fmt::format("the page's call could not be read: {}", why));
}
// A key that some object of `v` holds twice: the page and this reader might each take another.
std::optional<std::string> repeated_key(const json::Value& v) {
  if (v.is_array()) {
    for (const json::Value& item : v.items()) {
      if (auto k = repeated_key(item)) return k;
    }
  }
  if (!v.is_object()) return std::nullopt;
  // Each object has a set of its own, so {"a":{"a":1}} passes, while {"a":[{"b":1,"b":2}]} gives
  // b.
  std::set<std::string_view> seen;
  for (const json::Member& m : v.members()) {
    if (!seen.insert(m.key).second) return m.key;
    if (auto k = repeated_key(*m.value)) return k;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Call, std::string> read_call(std::string_view text) {
  // Tested before parsing, so an overlong text costs no parse.
  if (text.size() > max_call_bytes) return unreadable(fmt::format("it is longer than {} bytes", max_call_bytes));
  auto value = json::parse(text);
  if (!value) return unreadable(value.error().text());
  if (!value->is_object()) return unreadable("it is not a JSON object");
  // Done before the lookups, so the keys found below are unique at every depth.
  if (auto k = repeated_key(*value)) return unreadable(fmt::format("it holds the key `{}` twice", *k));
  const json::Value* name = value->find("cmd");
  if (name == nullptr || !name->is_string()) return unreadable("it names no command");
  Call call{name->as_string(), json::to_value(NoArguments{})};
  // Whatever stands under "args" replaces the empty object, even null or a text.
  if (const json::Value* args = value->find("args")) call.args = *args;
  return call;
}

std::string not_found(std::string_view name) { return fmt::format("the command `{}` was not found", name); }

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("the command `{}` could not read its argument `{}`: {}", command, key, why);
}

// A key sent as null gives a pointer to a null value; only an absent key gives nullptr.
const json::Value* Args::optional(std::string_view key) const { return args_.is_object() ? args_.find(key) : nullptr; }

std::expected<const json::Value*, std::string> Args::find(std::string_view key) const {
  const json::Value* v = optional(key);
  if (v == nullptr) return std::unexpected(argument_error(command_, key, "it is missing"));
  return v;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(argument_error(command_, key, "it is not a text"));
  return (*v)->as_string();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_bool()) return std::unexpected(argument_error(command_, key, "it is not true or false"));
  return (*v)->as_bool();
}

std::expected<double, std::string> Args::number(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return std::unexpected(argument_error(command_, key, "it is not a number"));
  return (*v)->as_f64();
}

std::expected<std::uint32_t, std::string> Args::whole(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  const json::Value& x = **v;
  // The order matters: as_i64 is read only once fits_i64 holds. Then -1 fails the lower bound and
  // 4294967296 the upper, so the cast below loses nothing.
  const bool fits = x.fits_i64() && x.as_i64() >= 0 && x.as_i64() <= std::int64_t{UINT32_MAX};
  if (!fits) {
    return std::unexpected(argument_error(command_, key, "it is not a whole number from 0 to 4294967295"));
  }
  return static_cast<std::uint32_t>(x.as_i64());
}

}  // namespace tolvaran::webview
