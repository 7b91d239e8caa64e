/*
 * Copies log records into memory and, for the life of a `Capture`, routes the facade's logging
 * there.
 */
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::log {

std::vector<Record> MemorySink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

bool MemorySink::contains(std::string_view part, std::string_view target) {
  std::lock_guard lock(mutex_);
  for (const Record& r : records_) {
    if (!target.empty() && r.target != target) continue;
    if (r.message.find(part) != std::string::npos) return true;
  }
  return false;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// spdlog's `base_sink` calls this with `mutex_` already held, so locking it here would deadlock.
// The strings are copied because the message only views its text.
void MemorySink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(Record{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
}

// The earlier sinks and level are read in the initialisers, before the body replaces them. Nested
// captures must therefore end in reverse order.
Capture::Capture() : sink_(std::make_shared<MemorySink>()), saved_(sinks()), saved_level_(level()) {
  set_sinks({sink_});
  set_level(spdlog::level::trace);
}

Capture::~Capture() {
  set_sinks(saved_);
  set_level(saved_level_);
}

}  // namespace tolvaran::log
