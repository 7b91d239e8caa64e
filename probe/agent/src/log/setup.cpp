/*
 * Sets up logging once for the whole process: always to standard error, and also to a file when
 * the caller names one. Both public entry points lead to the same one-time install.
 */
#include "tolvaran/agent/log/setup.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <iostream>
#include <mutex>
#include <string>

#include "tolvaran/agent/log/file_sink.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent::logsetup {

std::filesystem::path log_dir(std::string_view brand_name) {
  return platform::log_folder(brand_name).value_or(".");
}

// Letter case is ignored but the word must match whole: "WARN" is read, while "warning" or an
// empty text gives info.
spdlog::level::level_enum level_of(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> words[] = {
      {"off", spdlog::level::off},   {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info}, {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [word, level] : words) {
    if (word == lower) return level;
  }
  return spdlog::level::info;
}

namespace {

// Only the first call takes effect; later ones change neither level nor file. A log file needs a
// clock source with it, since the pointer is followed without a check.
void install(std::string_view level_text, const std::filesystem::path* log_file, const clock::Source* clocks) {
  static std::once_flag installed;
  std::call_once(installed, [&] {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    if (log_file != nullptr) {
      auto file = logfile::FileSink::open(*log_file, logfile::default_limit, *clocks);
      // Reported straight to standard error because the sinks are not installed yet. Logging then
      // goes on without the file.
      if (file) sinks.push_back(std::move(*file));
      else std::cerr << "log file " << log_file->string() << ": " << file.error().text() << '\n' << std::flush;
    }
    log::set_sinks(std::move(sinks));
    log::set_level(level_of(level_text));
  });
}

}  // namespace

void init_logging(std::string_view level_text, const std::filesystem::path& log_file, const clock::Source& clocks) {
  install(level_text, &log_file, &clocks);
}

void init_logging(std::string_view level_text) { install(level_text, nullptr, nullptr); }

}  // namespace tolvaran::agent::logsetup
