// A page's call of a native command, as it crosses the bridge: the page posts one JSON text
// {"cmd": NAME, "args": {...}}, and gets exactly one answer, a compact JSON value or a sentence.
// This is the reading of that text and of the named arguments, and the bridge's own answers for
// a name no command has and for an argument that cannot be read. Nothing here knows a desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::webview {

// The largest call text the bridge reads; a page never sends more than a few kilobytes.
inline constexpr std::size_t max_call_bytes = 1024 * 1024;

struct Call {
  std::string name;
  // The arguments as the page sent them: an object, or anything else (which then has no keys);
  // an empty object when the call carried none.
  json::Value args;
};

// Reads a call's text: "the page's call could not be read: {why}" when it is too long, not one
// JSON object, or has no text "cmd".
std::expected<Call, std::string> read_call(std::string_view text);

// The answer to a name no command has: "the command `{name}` was not found".
std::string not_found(std::string_view name);
// The answer to an argument that cannot be read:
// "the command `{command}` could not read its argument `{key}`: {why}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);

// The named arguments of one call; every reading failure is the argument error naming the
// command and the key. Arguments that are not an object have no keys.
class Args {
 public:
  Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  // A JSON integer from 0 to 4294967295: a fraction (also 6.0), a negative or a larger number is
  // refused.
  std::expected<std::uint32_t, std::string> whole(std::string_view key) const;
  // The value of an optional argument as the page sent it; null when the key is not there.
  const json::Value* optional(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  // The value of `key`; the argument error "it is missing" when there is none.
  std::expected<const json::Value*, std::string> find(std::string_view key) const;

  std::string command_;
  const json::Value& args_;
};

}  // namespace tolvaran::webview
