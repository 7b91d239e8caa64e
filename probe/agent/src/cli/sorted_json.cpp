/*
 * Writes a JSON value as text, pretty or compact, with the members of every object in ascending
 * byte order of key; the recursion sorts nested objects too, while arrays keep their order.
 */
#include "tolvaran/agent/cli/sorted_json.hpp"

#include <map>
#include <string_view>

namespace tolvaran::cli {
namespace {

void write_sorted(json::Writer& w, const json::Value& v) {
  if (v.is_array()) {
    w.begin_array();
    for (const json::Value& item : v.items()) write_sorted(w, item);
    w.end_array();
    return;
  }
  if (!v.is_object()) {
    w.value(v);
    return;
  }
  // std::string compares as unsigned bytes; a later member of the same key replaces an earlier.
  std::map<std::string_view, const json::Value*> sorted;
  // The map only borrows keys and values from v: {"b":1,"a":2,"b":3} is written as a:2, b:3.
  for (const json::Member& m : v.members()) sorted[m.key] = m.value.get();
  w.begin_object();
  for (const auto& [key, value] : sorted) {
    w.key(key);
    write_sorted(w, *value);
  }
  w.end_object();
}

std::string written(const json::Value& value, bool pretty) {
  json::Writer w(pretty);
  write_sorted(w, value);
  return w.take();
}

}  // namespace

std::string pretty_sorted(const json::Value& value) { return written(value, true); }
std::string compact_sorted(const json::Value& value) { return written(value, false); }

}  // namespace tolvaran::cli
