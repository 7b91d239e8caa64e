// The logging facade: one spdlog logger per log target, a target being a module path such as
// "tolvaran_core::probe::icmp_unix". Every logger writes to the sinks installed here, so the
// agent's file sink, standard error or a test's memory sink see every target alike. Tests
// capture the log with `log::Capture` (tolvaran/base/testing/log_capture.hpp).
#pragma once

#include <spdlog/spdlog.h>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran::log {

// The logger of one target, made on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sinks of every logger, present and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
std::vector<spdlog::sink_ptr> sinks();
// The level of every logger, present and future.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();
// "trace", "debug", "info", "warn", "error", "off"; false for any other word.
bool set_level(std::string_view word);

// An optional value as log lines show it: "None", or "Some(…)" around the value (its `text()`
// when it has one).
template <class T>
std::string optional_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (requires { v->text(); }) return fmt::format("Some({})", v->text());
  else return fmt::format("Some({})", *v);
}

}  // namespace tolvaran::log
