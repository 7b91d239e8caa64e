#include "tolvaran/base/files.hpp"

#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/random.hpp"
#include "tolvaran/base/utf8.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::statefile {

namespace {

// The key of the temporary names drawn on this thread: 128 bits from the system's random source,
// drawn at the thread's first name, and a count of the names drawn with it.
struct TempNameKey {
  bool drawn = false;
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};
  std::uint64_t count = 0;
};
thread_local TempNameKey temp_name_key;

// A child of fork() is a copy of the forking thread, key and count included: it draws a key of
// its own before its first name, so it never repeats its parent's next names.
void forget_temp_name_key() { temp_name_key.drawn = false; }

}  // namespace

std::string detail::temp_name_suffix() {
  static const bool forks_redraw = ::pthread_atfork(nullptr, nullptr, forget_temp_name_key) == 0;
  TempNameKey& k = temp_name_key;
  if (!k.drawn || !forks_redraw) {
    if (!system_random(k.key)) return {};
    k.drawn = true;
    k.count = 0;
  }
  // The keyed hash (SipHash-2-4) of the count: a name seen tells nothing of the next one to
  // anyone without the key.
  std::array<std::uint8_t, 8> count{};
  std::memcpy(count.data(), &k.count, count.size());
  ++k.count;
  std::array<std::uint8_t, crypto_shorthash_BYTES> name{};
  crypto_shorthash(name.data(), count.data(), count.size(), k.key.data());
  return hex_lower(name);
}

namespace {

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A full flush of the file to the storage device, repeated while interrupted.
int flush_fd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

IoError IoError::from_errno(int e) {
  IoError err;
  err.os_code = e;
  err.message = os_error(e);
  switch (e) {
    case ENOENT:
      err.kind = ErrorKind::not_found;
      break;
    case EEXIST:
      err.kind = ErrorKind::already_exists;
      break;
    case EACCES:
    case EPERM:
      err.kind = ErrorKind::permission_denied;
      break;
    default:
      err.kind = ErrorKind::os;
      break;
  }
  return err;
}

IoError IoError::invalid_data(std::string text) { return IoError{ErrorKind::invalid_data, 0, std::move(text)}; }

IoError IoError::invalid_input(std::string text) { return IoError{ErrorKind::invalid_input, 0, std::move(text)}; }

// ---- the atomic write ----

namespace {

// Removes the temporary file on every way out unless it was handed over to the target name.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::filesystem::path path;
  UniqueFd fd;
};

}  // namespace

IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, WriteMode mode) {
  return detail::write_atomic(target, bytes, mode, detail::temp_name_suffix);
}

IoResult<void> detail::write_atomic(const std::filesystem::path& target, std::string_view bytes, WriteMode mode,
                                    const TempSuffix& suffix) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name))
    return std::unexpected(IoError::invalid_input("no file name to write"));
  const std::filesystem::path dir = target.parent_path();

  TempFile temp;
  for (int attempt = 0; attempt < 8 && !temp.fd; ++attempt) {
    const std::string drawn = suffix();
    if (drawn.empty()) {
      return std::unexpected(IoError{ErrorKind::os, 0,
                                     fmt::format("the system's random source failed, so no temporary name "
                                                 "beside {} could be drawn", target.string())});
    }
    std::filesystem::path candidate = dir / (name + "." + drawn + ".tmp");
    int opened;
    do {
      opened = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0) {
      temp.fd.reset(opened);
      temp.path = std::move(candidate);
    } else if (errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  if (!temp.fd)
    return std::unexpected(IoError{ErrorKind::already_exists, EEXIST,
                                   fmt::format("no free temporary name beside {}", target.string())});

  if (mode.permissions != 0600 && ::fchmod(temp.fd.get(), static_cast<mode_t>(mode.permissions)) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  TOLVARAN_TRY(write_all(temp.fd.get(), bytes));
  if (mode.flush && flush_fd(temp.fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  // A failed close may mean the data never reached the file (network file systems report
  // late write errors here), so it fails the write rather than publishing a short file.
  if (::close(temp.fd.release()) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));

  if (mode.replace) {
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    temp.path.clear();  // it is the target now
  } else {
    // link() never replaces: an existing entry of the target name, a dangling link included,
    // makes it fail with EEXIST.
    if (::link(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    const std::filesystem::path stray = std::exchange(temp.path, {});
    if (::unlink(stray.c_str()) != 0) {
      int e = errno;
      if (::unlink(stray.c_str()) != 0) {
        // The target is in place with the new content; the stray temporary name is only
        // clutter, left for a later clean-up.
        log::get("tolvaran_core::statefile")
            ->warn("statefile: {} written, but its temporary file {} could not be removed: {}", target.string(),
                   stray.string(), os_error(e));
      }
    }
  }

  if (mode.flush && !dir.empty()) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) (void)flush_fd(dfd.get());
  }
  return {};
}

// ---- capped reads ----

bool CappedBuffer::add(std::string_view piece) {
  if (over_) return false;
  const std::uint64_t room = cap_ - std::min<std::uint64_t>(cap_, bytes_.size());
  if (piece.size() > room) {
    bytes_.append(piece.substr(0, static_cast<std::size_t>(room)));
    over_ = true;
    return false;
  }
  bytes_.append(piece);
  return true;
}

IoResult<Capped> read_capped(const Reader& reader, std::uint64_t cap) {
  std::string buf;
  // Bytes still allowed to be asked for: cap + 1, so that one byte past the cap tells "over".
  std::uint64_t left = cap == UINT64_MAX ? cap : cap + 1;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, read_step));
    std::size_t held = buf.size();
    buf.resize(held + want);
    const std::size_t got = TOLVARAN_TRY(reader(std::span<char>(buf.data() + held, want)));
    std::size_t n = std::min(got, want);
    buf.resize(held + n);
    if (n == 0) return Capped{std::move(buf), false};
    left -= n;
    if (buf.size() > cap) {
      buf.resize(static_cast<std::size_t>(cap));
      return Capped{std::move(buf), true};
    }
  }
  return Capped{std::move(buf), false};
}

IoResult<Capped> read_capped(int fd, std::uint64_t cap) {
  return read_capped(
      [fd](std::span<char> out) -> IoResult<std::size_t> {
        for (;;) {
          ssize_t n = ::read(fd, out.data(), out.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno == EINTR) continue;
          return std::unexpected(IoError::from_errno(errno));
        }
      },
      cap);
}

namespace {

// The open of open_regular: the descriptor, or the errno value of a failed open.
std::expected<UniqueFd, int> open_nonblocking(const std::filesystem::path& path, Links links) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  int raw;
  do {
    raw = ::open(path.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno);
  return UniqueFd(raw);
}

IoResult<OpenFile> as_regular(UniqueFd fd) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::invalid_data("not a regular file"));
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

IoResult<OpenFile> open_regular(const std::filesystem::path& path, Links links) {
  auto fd = open_nonblocking(path, links);
  if (!fd) return std::unexpected(IoError::from_errno(fd.error()));
  return as_regular(std::move(*fd));
}

IoResult<Capped> read_file_capped(const std::filesystem::path& path, std::uint64_t cap, Links links) {
  const OpenFile file = TOLVARAN_TRY(open_regular(path, links));
  return read_capped(file.fd.get(), cap);
}

IoResult<std::optional<OpenFile>> open_regular_if_present(const std::filesystem::path& path, Links links) {
  auto fd = open_nonblocking(path, links);
  if (!fd && fd.error() == ENOENT) return std::optional<OpenFile>();
  if (!fd) return std::unexpected(IoError::from_errno(fd.error()));
  OpenFile file = TOLVARAN_TRY(as_regular(std::move(*fd)));
  return std::optional<OpenFile>(std::move(file));
}

IoResult<std::optional<Capped>> read_file_capped_if_present(const std::filesystem::path& path, std::uint64_t cap,
                                                            Links links) {
  const std::optional<OpenFile> file = TOLVARAN_TRY(open_regular_if_present(path, links));
  if (!file) return std::optional<Capped>();
  Capped got = TOLVARAN_TRY(read_capped(file->fd.get(), cap));
  return std::optional<Capped>(std::move(got));
}

IoResult<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t cap, Links links) {
  const OpenFile file = TOLVARAN_TRY(open_regular(path, links));
  if (file.size > cap) return std::unexpected(IoError::invalid_data("file too large"));
  Capped got = TOLVARAN_TRY(read_capped(file.fd.get(), cap));
  if (got.over) return std::unexpected(IoError::invalid_data("file too large"));
  return std::move(got.bytes);
}

std::optional<std::string> read_state_bytes(const std::filesystem::path& path) {
  auto bytes = read_small_file(path, state_json_cap, Links::refuse);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace tolvaran::statefile
