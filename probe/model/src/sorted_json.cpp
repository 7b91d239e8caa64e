/*
 * Writes JSON with object keys in byte order, so values that differ just in member order give the
 * same text. sorted rebuilds the tree recursively and leaves arrays in their order; the two public
 * writers differ in layout alone.
 */
#include "tolvaran/model/sorted_json.hpp"

#include <map>
#include <string_view>

namespace tolvaran::json {

json::Value sorted(const json::Value& value) {
  json::Value out = value;
  if (value.is_array()) {
    for (json::Value& item : out.items()) item = sorted(item);
  } else if (value.is_object()) {
    // std::string compares as unsigned bytes; a later member of the same key replaces an earlier.
    std::map<std::string_view, const json::Value*> by_key;
    // The views and pointers refer to value, not to the copy, so they stay valid when out's
    // members are cleared.
    for (const json::Member& m : value.members()) by_key[m.key] = m.value.get();
    out.members().clear();
    for (const auto& [key, member] : by_key) {
      out.members().push_back(
          json::Member{std::string(key), member->pos(), std::make_unique<json::Value>(sorted(*member))});
    }
  }
  return out;
}

namespace {

std::string written(const json::Value& value, bool pretty) {
  json::Writer w(pretty);
  w.value(sorted(value));
  return w.take();
}

}  // namespace

std::string pretty_sorted(const json::Value& value) { return written(value, true); }
std::string compact_sorted(const json::Value& value) { return written(value, false); }

}  // namespace tolvaran::json
