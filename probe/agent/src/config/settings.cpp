/*
 * Reads the agent's settings file into a typed configuration and falls back to defaults when the
 * file cannot be used. The text is parsed as TOML, then each known key that is present replaces
 * its default after a check of type and, for some, of value. Loading never fails for the caller:
 * problems worth telling come back as a warning beside the defaults, and the last function prints
 * it.
 */
#include "tolvaran/agent/config/settings.hpp"

#include <fmt/format.h>

#include <ostream>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/base/utf8.hpp"
#include "toml_read.hpp"

namespace tolvaran::config {
namespace {

using detail::integer_of;
using detail::string_of;

// Joins the value readers, whose errors are plain strings, to the error type used here. On failure
// the target field is left untouched.
template <class T>
std::expected<void, ReadError> take(const std::expected<T, std::string>& value, T& out) {
  if (!value) return std::unexpected(ReadError{value.error()});
  out = *value;
  return {};
}

}  // namespace

std::expected<AgentConfig, ReadError> AgentConfig::read(std::string_view text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(ReadError{std::move(parsed.error())});
  const toml::table& table = *parsed;
  AgentConfig config;
  if (const toml::node* n = table.get("log_level")) TOLVARAN_TRY(take(string_of("log_level", *n), config.log_level));
  if (const toml::node* n = table.get("anchor")) TOLVARAN_TRY(take(string_of("anchor", *n), config.anchor));
  if (const toml::node* n = table.get("probe_interval_ms")) {
    std::int64_t ms = 0;
    TOLVARAN_TRY(take(integer_of("probe_interval_ms", *n), ms));
    // TOML integers are signed, so the check must come before the cast: -1 would turn into
    // 18446744073709551615 milliseconds.
    if (ms < 0) {
      return std::unexpected(ReadError{detail::at(
          fmt::format("invalid value for `probe_interval_ms`: {}, expected a number of milliseconds not below 0", ms),
          *n)});
    }
    config.probe_interval_ms = static_cast<std::uint64_t>(ms);
  }
  if (const toml::node* n = table.get("history_days")) {
    TOLVARAN_TRY(take(integer_of("history_days", *n), config.history_days));
  }
  if (const toml::node* n = table.get("queue_days")) TOLVARAN_TRY(take(integer_of("queue_days", *n), config.queue_days));
  if (const toml::node* n = table.get("speed_test_host")) {
    TOLVARAN_TRY(take(string_of("speed_test_host", *n), config.speed_test_host));
    // The host goes into web addresses and name lookups: only a plain name or address passes.
    if (!weburl::plain_host(config.speed_test_host)) {
      return std::unexpected(ReadError{detail::at(
          fmt::format("invalid value for `speed_test_host`: {}, expected a host name without scheme, port or path",
                      utf8::quoted(config.speed_test_host)),
          *n)});
    }
  }
  return config;
}

// One bad value discards the whole file, not just its own key, so good and default settings are
// never mixed after an error. A file that cannot be read or is not UTF-8 gives defaults without a
// warning.
Loaded read_settings(const std::filesystem::path& path, statefile::Links links) {
  auto got = statefile::read_file_capped(path, settings_cap, links);
  if (!got) return {};
  // Tested before parsing, so a file over the cap is never read as settings.
  if (got->over) return {AgentConfig{}, fmt::format("config {}: larger than 64 KB; using defaults", path.string())};
  if (!utf8::valid(got->bytes)) return {};
  auto config = AgentConfig::read(got->bytes);
  if (!config) return {AgentConfig{}, fmt::format("config {}: {}; using defaults", path.string(), config.error().text())};
  return {std::move(*config), std::nullopt};
}

AgentConfig load(const std::filesystem::path& path, std::ostream& err, statefile::Links links) {
  Loaded loaded = read_settings(path, links);
  if (loaded.warning) err << *loaded.warning << '\n' << std::flush;
  // A member of a local is not moved on return by itself; without the move it would be copied.
  return std::move(loaded.config);
}

}  // namespace tolvaran::config
