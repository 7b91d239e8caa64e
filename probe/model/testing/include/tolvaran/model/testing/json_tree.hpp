// A JSON tree spelled out in full, for tests that hold two readings of one text to each other:
// every value's type, place and exact content (a float by its bits, a wide integer by its
// digits), every key with its place, in document order.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tolvaran/model/json.hpp"

namespace tolvaran::json::testing {

inline void spell_out(const Value& v, std::string& out) {
  out += fmt::format("{}@{}:{} ", static_cast<int>(v.type()), v.pos().line, v.pos().column);
  switch (v.type()) {
    case Type::null: break;
    case Type::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Type::integer: out += fmt::format("{}{}", v.is_big() ? "big " : "", v.as_u64()); break;
    case Type::floating:
      out += fmt::format("{:x} {}", std::bit_cast<std::uint64_t>(v.as_f64()), v.is_wide_integer() ? v.integer_text() : "");
      break;
    case Type::string: out += fmt::format("{}:{}", v.as_string().size(), v.as_string()); break;
    case Type::array:
      out += "[";
      for (const Value& item : v.items()) spell_out(item, out);
      out += "]";
      break;
    case Type::object:
      out += "{";
      for (const Member& m : v.members()) {
        out += fmt::format("{}:{}@{}:{}=", m.key.size(), m.key, m.key_pos.line, m.key_pos.column);
        spell_out(*m.value, out);
      }
      out += "}";
      break;
  }
  out += ";";
}

inline std::string spelled_out(const Value& v) {
  std::string out;
  spell_out(v, out);
  return out;
}

}  // namespace tolvaran::json::testing
