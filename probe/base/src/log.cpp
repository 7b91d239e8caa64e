#include "tolvaran/base/log.hpp"
#include "tolvaran/base/log_filter.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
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
  // Targets whose level differs from `level`.
  std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;
  bool sinks_set = false;

  spdlog::level::level_enum level_of(std::string_view target) const {
    auto it = target_levels.find(target);
    return it == target_levels.end() ? level : it->second;
  }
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
  logger->set_level(r.level_of(target));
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
  r.target_levels.clear();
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

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \n\r\t";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// spdlog reads the same form into its own registry of loggers; the facade keeps its own, so the
// directives are read here by spdlog's rules and with its level words: the last word given for a
// name counts, and is then skipped when it is no level.
void set_filter(std::string_view directives) {
  std::map<std::string, std::string, std::less<>> words;  // "" names every target
  if (!directives.empty() && directives.size() <= 512) {
    std::size_t start = 0;
    while (start < directives.size()) {
      std::size_t end = directives.find(',', start);
      if (end == std::string_view::npos) end = directives.size();
      const std::string_view item = directives.substr(start, end - start);
      start = end + 1;
      if (item.empty()) continue;
      const auto eq = item.find('=');
      const std::string_view name = eq == std::string_view::npos ? std::string_view() : trimmed(item.substr(0, eq));
      const std::string_view word = trimmed(eq == std::string_view::npos ? item : item.substr(eq + 1));
      words.insert_or_assign(std::string(name), std::string(word));
    }
  }
  spdlog::level::level_enum every = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
  for (auto& [name, word] : words) {
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const spdlog::level::level_enum level = spdlog::level::from_str(word);
    if (level == spdlog::level::off && word != "off") continue;
    if (name.empty()) {
      every = level;
    } else {
      targets.emplace(name, level);
    }
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = every;
  r.target_levels = std::move(targets);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_of(name));
}

}  // namespace tolvaran::log
