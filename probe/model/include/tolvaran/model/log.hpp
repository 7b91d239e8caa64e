// The logging facade: one spdlog logger per log target, a target being a module path such as
// "tolvaran_core::probe::icmp_unix". Every logger writes to the sinks installed here, so the
// agent's file sink, standard error or a test's memory sink see every target alike.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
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
// "trace", "debug", "info", "warn", "error", "off"; false for any other word.
bool set_level(std::string_view word);

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Keeps every record in memory, for tests.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records();
  // True when some record of `target` (any target when empty) contains `part`.
  bool contains(std::string_view part, std::string_view target = {});
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Installs a memory sink for its lifetime and puts the earlier sinks and level back after.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::vector<spdlog::sink_ptr> saved_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace tolvaran::log
