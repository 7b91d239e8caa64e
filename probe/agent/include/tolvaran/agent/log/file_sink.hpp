// The file part of the agent's log: one line a record, "<unix seconds> <LEVEL padded to 5>
// <target>: <message>", appended to agent.log, which is rotated into agent.log.1 … agent.log.3
// before a line would take it past its size limit.
//
// Installed beside a standard-error sink through `log::set_sinks`; the level filter is the
// facade's. Lines are written unbuffered, each whole under the sink's one lock, so lines from
// different threads never interleave and no thread sees a rotation half done. Nothing here ever
// reports a failure to the logging code: a line that cannot be written is lost.
#pragma once

#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/fd.hpp"

namespace tolvaran::agent::logfile {

inline constexpr std::uint64_t default_limit = 5242880;  // 5 MiB
inline constexpr int kept_files = 3;                      // agent.log.1 … agent.log.3

struct OpenError {
  std::string message;  // the system's sentence
  const std::string& text() const { return message; }
};

// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"; critical is written as "ERROR".
std::string_view level_word(spdlog::level::level_enum level);

// "<seconds> <LEVEL> <target>: <message>\n".
std::string format_line(std::int64_t seconds, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message);

// The path of the n-th older file: the log's path with ".n" added (`agent.log` → `agent.log.1`).
std::filesystem::path older(const std::filesystem::path& path, int n);

class FileSink final : public spdlog::sinks::sink {
 public:
  // Opens `path` to append (created when missing, permission bits 0666 before the umask), with
  // its written size set to the file's current size. `clocks` dates the lines; it must outlive
  // the sink.
  static std::expected<std::shared_ptr<FileSink>, OpenError> open(const std::filesystem::path& path,
                                                                  std::uint64_t limit,
                                                                  const clock::Source& clocks);

  void log(const spdlog::details::log_msg& msg) override;
  // Lines are written unbuffered: takes and releases the lock, nothing more.
  void flush() override;
  // Lines have one fixed form; patterns and formatters are not used.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Bytes in the current file as the sink counts them.
  std::uint64_t written();

  FileSink(std::filesystem::path path, UniqueFd fd, std::uint64_t written, std::uint64_t limit,
           const clock::Source& clocks);

 private:
  // Moves .2 to .3, .1 to .2 and the log to .1, then opens a fresh log; when that fails the old
  // descriptor (now .1) stays in use and `written_` is left, so the next line tries again.
  void rotate();

  std::mutex lock_;
  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_ = default_limit;
  const clock::Source* clocks_;
};

}  // namespace tolvaran::agent::logfile
