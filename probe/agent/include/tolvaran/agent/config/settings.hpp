// The settings file `config.toml`: the few settings of the agent a person may change by hand.
//
// Nothing writes the file and nothing needs it: a missing, unreadable or broken file gives the
// defaults for every key, and the agent runs. It is read once per run, before logging starts,
// so the two failures worth telling (a file over 64 KB, a file that does not read) go to
// standard error as one line each.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"

namespace tolvaran::config {

struct ReadError {
  std::string message;
  const std::string& text() const { return message; }
};

// The settings as read; every key absent from the file keeps its default.
struct AgentConfig {
  std::string log_level = "info";          // --log-level replaces it
  std::string anchor = "1.1.1.1";          // the anchor target of the built-in probe plan
  std::uint64_t probe_interval_ms = 500;   // the built-in plan's interval (clamped where used)
  std::int64_t history_days = 7;           // how long the history keeps minutes, events, tests
  std::int64_t queue_days = 7;             // how far back the upload queue reaches when enrolled
  // The host of the speed-test service: followed by the route follower, measured by the speed
  // check, and asked for its trace page by the reach check.
  std::string speed_test_host{default_speed_test_host};

  static constexpr std::string_view default_speed_test_host = "speed.cloudflare.com";

  // Reads the TOML text: the six keys at the top level, other keys ignored. A key given twice,
  // a value of another type (a string for a number, a fractional number, a number for a
  // string), a negative `probe_interval_ms`, a `speed_test_host` that is not a plain host name
  // (no scheme, port, path, space or control character) or text that is not TOML is an error.
  static std::expected<AgentConfig, ReadError> read(std::string_view text);
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The most of the file that is read.
inline constexpr std::uint64_t settings_cap = StateDir::config.cap;

// The settings of a file, and the one line to tell about it when it could not be used.
struct Loaded {
  AgentConfig config;
  std::optional<std::string> warning;  // "config {path}: larger than 64 KB; using defaults", …
};

// Reads the file at `path`: at most 65536 bytes of a regular file. A file that cannot be opened
// or read (a link too, unless `links` follows them), or is not UTF-8, gives the defaults
// silently; a larger file or one that does not read gives the defaults and a warning.
Loaded read_settings(const std::filesystem::path& path, statefile::Links links = statefile::Links::refuse);

// `read_settings`, with its warning and a line feed written to `err`.
AgentConfig load(const std::filesystem::path& path, std::ostream& err,
                 statefile::Links links = statefile::Links::refuse);

}  // namespace tolvaran::config
