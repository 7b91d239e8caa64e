// Reading top-level keys of a TOML document into plain fields, with error sentences that name
// the key, what was found and where. Shared by the brand pack and the settings file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace tolvaran::config::detail {

// The document as a table, or the TOML reader's error with its place.
std::expected<toml::table, std::string> parse_toml(std::string_view text);

// "a string", "an integer", "a float", "a boolean", "an array", "a table", "a date", …
std::string_view describe(const toml::node& node);

// `message`, followed by " at line L column C" when the node's place is known.
std::string at(std::string message, const toml::node& node);

// "invalid type for `key`: found an integer, expected a string at line 3 column 11"
std::string invalid_type(std::string_view key, const toml::node& node, std::string_view expected);

// Readers of one value: an error sentence naming `key` when the node is of another type.
std::expected<std::string, std::string> string_of(std::string_view key, const toml::node& node);
std::expected<std::int64_t, std::string> integer_of(std::string_view key, const toml::node& node);
std::expected<std::vector<std::string>, std::string> strings_of(std::string_view key, const toml::node& node);

}  // namespace tolvaran::config::detail
