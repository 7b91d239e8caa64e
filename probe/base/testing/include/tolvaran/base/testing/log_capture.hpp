// Log capture for tests: a sink that keeps every record in memory, and a scope that installs
// one in place of the current sinks.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/log.hpp"

namespace tolvaran::log {

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Keeps every record in memory.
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

// Installs a memory sink for its lifetime, with every level let through, and puts the earlier
// sinks and level back after.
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
