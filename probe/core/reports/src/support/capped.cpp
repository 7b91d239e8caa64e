#include "tolvaran/core/support/capped.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace tolvaran::support {

namespace detail {

ReadResult read_open(const statefile::OpenFile& file, std::uint64_t cap, CapMode mode) {
  const bool over_cap = file.size > cap;
  if (over_cap) {
    if (mode == CapMode::whole) return std::unexpected(ReadStatus::invalid);
    // `cap` is below the file's size here, so it fits a file offset.
    if (::lseek(file.fd.get(), -static_cast<off_t>(cap), SEEK_END) < 0) {
      return std::unexpected(ReadStatus::unreadable);
    }
  }
  auto got = statefile::read_capped(file.fd.get(), cap);
  if (!got) return std::unexpected(ReadStatus::unreadable);

  CappedRead out{std::move(got->bytes), got->over};
  if (mode == CapMode::tail && over_cap) {
    // The cut fell somewhere inside a line: drop through the first line feed.
    const auto lf = out.bytes.find('\n');
    out.bytes.erase(0, lf == std::string::npos ? out.bytes.size() : lf + 1);
    out.truncated = true;
  }
  return out;
}

}  // namespace detail

ReadResult read_file_capped(const std::filesystem::path& path, std::uint64_t cap, CapMode mode) {
  auto file = statefile::open_regular(path, statefile::Links::refuse);
  if (!file) {
    switch (file.error().kind) {
      case statefile::ErrorKind::not_found:
        return std::unexpected(ReadStatus::missing);
      case statefile::ErrorKind::invalid_data:  // there, but not a regular file
        return std::unexpected(ReadStatus::invalid);
      default:  // a symbolic link (ELOOP), no permission, any other failure
        return std::unexpected(ReadStatus::unreadable);
    }
  }
  return detail::read_open(*file, cap, mode);
}

}  // namespace tolvaran::support
