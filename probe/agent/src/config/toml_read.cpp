/*
 * Wraps the TOML library so that callers get values or finished error sentences, never its
 * exceptions. Parsing gives a table; the typed readers then take single nodes from it and share
 * one path for type errors, which names the key, the type found and the place in the text.
 */
#include "toml_read.hpp"

#include <fmt/format.h>

#include <exception>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::config::detail {

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  // The system's TOML library reports a syntax error by exception; it stops here.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // This handler must stay ahead of the general one: a parse error is also a std::exception, and
    // in the other order its position would be lost.
    const auto& begin = e.source().begin;
    // The reader quotes keys and values in its descriptions: kept valid UTF-8 for the line it ends in.
    std::string message = utf8::lossy(e.description());
    // Lines count from 1, so 0 means that the place is unknown and is left out.
    if (begin.line != 0) message += fmt::format(" at line {} column {}", begin.line, begin.column);
    return std::unexpected(std::move(message));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the text could not be read as TOML: ") + e.what());
  }
}

// The views point at string literals, so they stay valid without an owner.
std::string_view describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string at(std::string message, const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line != 0) message += fmt::format(" at line {} column {}", begin.line, begin.column);
  return message;
}

std::string invalid_type(std::string_view key, const toml::node& node, std::string_view expected) {
  // The place is that of the value node, not of its key.
  return at(fmt::format("invalid type for `{}`: found {}, expected {}", key, describe(node), expected), node);
}

std::expected<std::string, std::string> string_of(std::string_view key, const toml::node& node) {
  // Nothing is converted: an unquoted 5 is an error here, not "5".
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(key, node, "a string"));
}

std::expected<std::int64_t, std::string> integer_of(std::string_view key, const toml::node& node) {
  // Floats are refused even when whole, so 2.0 is an error and nothing is rounded.
  if (const auto* i = node.as_integer()) return i->get();
  return std::unexpected(invalid_type(key, node, "an integer"));
}

std::expected<std::vector<std::string>, std::string> strings_of(std::string_view key, const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(key, node, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& item : *array) {
    const auto* s = item.as_string();
    // The error names the array's key but takes type and place from the element: for ["a", 3] it
    // says found an integer and points at the 3. Strings gathered so far are dropped.
    if (s == nullptr) return std::unexpected(invalid_type(key, item, "an array of strings"));
    out.push_back(s->get());
  }
  return out;
}

}  // namespace tolvaran::config::detail
