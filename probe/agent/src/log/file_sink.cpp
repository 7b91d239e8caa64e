/*
 * Appends log lines to a file and moves it aside once it would pass a size limit. Opening takes
 * over the size of an existing file, so lines from earlier runs count towards the limit. Each
 * message is formatted, checked against the limit and written while one lock is held, which also
 * guards the descriptor and the byte count. Rotation runs inside that lock, so no line can fall
 * between two files.
 */
#include "tolvaran/agent/log/file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "tolvaran/core/wire/client.hpp"

namespace tolvaran::agent::logfile {
namespace {

UniqueFd open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs the agent starts.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

// Writes all of `bytes`, going on after short writes; gives the bytes that reached the file.
std::uint64_t write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

// Words are padded to five characters so the columns line up. Levels without a word of their own
// read as ERROR.
std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO ";
    case spdlog::level::warn: return "WARN ";
    case spdlog::level::err:
    case spdlog::level::critical:
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
  }
  return "ERROR";
}

std::string format_line(std::int64_t seconds, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message) {
  return fmt::format("{} {} {}: {}\n", seconds, level_word(level), target, message);
}

std::filesystem::path older(const std::filesystem::path& path, int n) {
  std::filesystem::path p = path;
  // Plain text is added to the name, so "agent.log" with 2 gives "agent.log.2" and the extension
  // stays.
  p += "." + std::to_string(n);
  return p;
}

std::expected<std::shared_ptr<FileSink>, OpenError> FileSink::open(const std::filesystem::path& path,
                                                                   std::uint64_t limit,
                                                                   const clock::Source& clocks) {
  UniqueFd fd = open_append(path);
  if (!fd) return std::unexpected(OpenError{os_error(errno)});
  struct stat st {};
  // If the size cannot be read, counting starts at 0 and the first rotation merely comes later.
  const std::uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::make_shared<FileSink>(path, std::move(fd), size, limit, clocks);
}

// The clock source is held by pointer, so it must outlive the sink.
FileSink::FileSink(std::filesystem::path path, UniqueFd fd, std::uint64_t written, std::uint64_t limit,
                   const clock::Source& clocks)
    : path_(std::move(path)), fd_(std::move(fd)), written_(written), limit_(limit), clocks_(&clocks) {}

void FileSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard hold(lock_);
  if (!fd_) return;
  const std::string line =
      format_line(wire::unix_seconds(*clocks_), msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()));
  // A line that exactly fills the limit still fits: with a limit of 100 and 90 written, 10 bytes
  // go in and 11 rotate first. A line longer than the whole limit is written uncut.
  if (written_ + line.size() > limit_) rotate();
  written_ += write_all(fd_.get(), line);
}

void FileSink::rotate() {
  // Goes from the oldest down so each name is free before it is needed. If kept_files were 3, .2
  // would replace .3, .1 become .2 and the live file .1.
  for (int n = kept_files - 1; n >= 0; --n) {
    const std::filesystem::path from = n == 0 ? path_ : older(path_, n);
    // A missing file is no reason to stop: the older ones still move along.
    (void)std::rename(from.c_str(), older(path_, n + 1).c_str());
  }
  UniqueFd fresh = open_append(path_);
  // Without a new file the sink keeps its old descriptor, which follows the renamed file, so lines
  // are still written.
  if (!fresh) return;
  fd_ = std::move(fresh);
  written_ = 0;
}

// Lines go straight to the system with nothing buffered here; taking the lock only waits for a
// write in progress.
void FileSink::flush() { std::lock_guard hold(lock_); }

std::uint64_t FileSink::written() {
  std::lock_guard hold(lock_);
  return written_;
}

}  // namespace tolvaran::agent::logfile
