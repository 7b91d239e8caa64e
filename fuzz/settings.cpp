// The settings file config.toml, read as the agent reads it at every start.
#include "toml_oracle.hpp"
#include "tolvaran/agent/config/settings.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::config::AgentConfig;

namespace {

// Every setting must be listed here: one left out is missing from the written text, so the round
// trip cannot carry its value.
std::string write_config(const AgentConfig& config) {
  const toml::table table{{"log_level", config.log_level},
                          {"anchor", config.anchor},
                          {"probe_interval_ms", static_cast<std::int64_t>(config.probe_interval_ms)},
                          {"history_days", config.history_days},
                          {"queue_days", config.queue_days},
                          {"speed_test_host", config.speed_test_host}};
  return fuzz::toml_text(table);
}

auto read_config(std::string_view text) { return AgentConfig::read(text); }

}  // namespace

TOLVARAN_FUZZ_TARGET(settings) {
  const std::string_view text = fuzz::text_of(data, size);
  // Read directly rather than through `check_reader`, whose refusal check parses the text as JSON
  // and so does not suit TOML.
  auto config = AgentConfig::read(text);
  if (!config) {
    fuzz::check_toml_refusal(config.error().text());
    return 0;
  }
  // Both texts compared come from `write_config`, so the input's own spacing, comments and key
  // order do not matter.
  fuzz::check_round_trip(*config, read_config, write_config);
  return 0;
}
