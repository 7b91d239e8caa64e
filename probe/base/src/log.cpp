#include "tolvaran/base/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace tolvaran::log {
namespace {

// Every logger writes to one distributing sink, whose list of sinks can be replaced under its
// own lock while other threads log; a logger's own sink list is never changed after it is made.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  bool sinks_set = false;
};

Registry& registry() {
  // Never destroyed: threads that log while the process ends must not find it gone.
  static Registry* r = new Registry();
  return *r;
}

void default_sinks(Registry& r) {
  if (!r.sinks_set) {
    r.sinks = {std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    r.dist->set_sinks(r.sinks);
    r.sinks_set = true;
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  default_sinks(r);
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  logger->set_level(r.level);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.sinks_set = true;
  r.dist->set_sinks(r.sinks);
}

std::vector<spdlog::sink_ptr> sinks() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  default_sinks(r);
  return r.sinks;
}

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum level() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level;
}

bool set_level(std::string_view word) {
  static const std::pair<std::string_view, spdlog::level::level_enum> words[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [w, level] : words) {
    if (w == word) {
      set_level(level);
      return true;
    }
  }
  return false;
}

}  // namespace tolvaran::log
