// State files: the one atomic write and the capped reads.
//
// Every file the agent, the panel or the updater keeps in the state directory is written with
// `write_atomic`: readers see the previous complete file or the new complete file, never a
// partial one, and a create-only file is never replaced.
//
// Every file read from the state directory (or any other size-limited input) goes through the
// capped reads below:
//   * `read_capped(reader, cap)` / `read_capped(fd, cap)`: read at most cap + 1 bytes from a
//     stream and say whether more than `cap` arrived; the rest is never drained.
//   * `open_regular(path, links)`: opens a file with O_RDONLY | O_NONBLOCK | O_CLOEXEC (plus
//     O_NOFOLLOW unless `Links::follow` is asked for) and refuses anything but a regular file,
//     so a FIFO or a device never blocks the caller.
//   * `read_file_capped(path, cap, links)`: the two above together; gives the bytes (at most
//     `cap`) and whether the file held more.
//   * `open_regular_if_present`, `read_file_capped_if_present`: the same for a file that is
//     usually absent; its absence is none, not an error.
//   * `read_small_file(path, cap, links)`: a whole file of at most `cap` bytes, or the error
//     "file too large".
// Only `identity.json` is read through a symbolic link; everything else uses the default
// `Links::refuse`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/base/fd.hpp"

namespace tolvaran::statefile {

// What went wrong with a file operation; callers branch on the kind and put their own prefix
// before the text.
enum class ErrorKind {
  not_found,          // ENOENT
  already_exists,     // EEXIST, or no free temporary name
  permission_denied,  // EACCES, EPERM
  invalid_data,       // the file is there but is not what it must be
  invalid_input,      // the caller's argument cannot work
  os,                 // any other error of the operating system
};

struct IoError {
  ErrorKind kind = ErrorKind::os;
  int os_code = 0;      // errno when the operating system gave the error, else 0
  std::string message;  // a sentence: "File exists (os error 17)", "file too large"

  const std::string& text() const { return message; }

  // The error of `errno_value` with the system's own wording and its number.
  static IoError from_errno(int errno_value);
  static IoError invalid_data(std::string text);
  static IoError invalid_input(std::string text);
};

template <class T>
using IoResult = std::expected<T, IoError>;

// ---- the atomic write ----

struct WriteMode {
  // true: create the target, or replace it in one step. false: create-only; fails with
  // ErrorKind::already_exists when any entry of that name exists and leaves it untouched.
  bool replace = true;
  // true: the file's data reaches stable storage before it takes the target name, and the
  // folder is flushed after. Slow; leave it off for files rewritten every few seconds.
  bool flush = true;
  // The file's permission bits, set on the temporary file before it takes the target name, so
  // that the target never stands there with other bits (the process's umask does not apply).
  unsigned permissions = 0600;
};

// Writes `bytes` to `target` through an exclusively created temporary file beside it
// ("<name>.<16 hex digits>.tmp", mode 0600 or `mode.permissions`, up to 8 random names), then renames it over the
// target (replace) or hard-links it to the target name (create-only).
// When all 8 names are taken it fails with ErrorKind::already_exists, "no free temporary name
// beside <target>"; without the system's random source it fails with "the system's random source
// failed, so no temporary name beside <target> could be drawn".
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, WriteMode mode);

namespace detail {
// The 16 characters between "<name>." and ".tmp" of one temporary name; the empty text stands for
// a random source that failed.
using TempSuffix = std::function<std::string()>;
// The suffixes `write_atomic` draws: a keyed hash of a running count under a key drawn from the
// system's random source once per thread (and again in a child after fork), so a write every
// two seconds does not ask the system each time; a suffix seen does not tell the next one. The
// empty text when the key cannot be drawn.
std::string temp_name_suffix();
// `write_atomic` with the temporary names drawn from `suffix` instead of the random source, so
// that a test can take every name it will try.
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, WriteMode mode,
                            const TempSuffix& suffix);
}  // namespace detail

// ---- capped reads ----

struct Capped {
  std::string bytes;  // at most the cap
  bool over = false;  // more than the cap arrived; `bytes` holds the first `cap` of them
};

// A source of bytes: fills the span with up to its size, gives the count (0 at the end).
using Reader = std::function<IoResult<std::size_t>(std::span<char>)>;

// The step in which capped reads ask for bytes.
inline constexpr std::size_t read_step = 16384;

// Reads in steps of at most 16384 bytes and never asks for more than cap + 1 bytes in total.
// As soon as more than `cap` bytes are held the buffer is cut to `cap` and reading stops.
// A read error is passed up unchanged.
IoResult<Capped> read_capped(const Reader& reader, std::uint64_t cap);
// The same on an open file descriptor (EINTR is retried; EAGAIN is an error, never a wait).
IoResult<Capped> read_capped(int fd, std::uint64_t cap);

// Collects bytes that arrive in pieces (an HTTP answer), keeping at most `cap`; once more than
// `cap` have arrived it refuses further bytes, so the sender can stop.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::uint64_t cap) : cap_(cap) {}
  // Takes a piece; false once more than the cap has arrived (the piece is cut at the cap).
  bool add(std::string_view piece);
  bool over() const { return over_; }
  std::string& bytes() { return bytes_; }
  Capped take() { return Capped{std::move(bytes_), over_}; }

 private:
  std::uint64_t cap_;
  bool over_ = false;
  std::string bytes_;
};

enum class Links { refuse, follow };


struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // st_size when opened
};

// Opens `path` read-only, non-blocking, closed on exec, without following a link unless asked;
// anything but a regular file gives invalid_data "not a regular file". A link refused with
// Links::refuse gives the operating system's error (ELOOP).
IoResult<OpenFile> open_regular(const std::filesystem::path& path, Links links = Links::refuse);

// open_regular, then read_capped.
IoResult<Capped> read_file_capped(const std::filesystem::path& path, std::uint64_t cap,
                                  Links links = Links::refuse);

// The same two for a file that is usually absent (a request or an answer waiting to be taken,
// looked for every second or two): none when nothing of that name is there (ENOENT), told
// without making an error's sentence; every other failure as above.
IoResult<std::optional<OpenFile>> open_regular_if_present(const std::filesystem::path& path,
                                                          Links links = Links::refuse);
IoResult<std::optional<Capped>> read_file_capped_if_present(const std::filesystem::path& path, std::uint64_t cap,
                                                            Links links = Links::refuse);

// A whole regular file of at most `cap` bytes: a larger file (by its size when opened or by
// what could be read) gives invalid_data "file too large".
IoResult<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t cap,
                                      Links links = Links::refuse);

// ---- small state files ----

// The largest small state file (`read_state_bytes`, and `read_state_json` above it).
inline constexpr std::uint64_t state_json_cap = 16384;

// The bytes of a small state file: a regular file, not a link, of at most 16384 bytes.
// Any failure is absent.
std::optional<std::string> read_state_bytes(const std::filesystem::path& path);

}  // namespace tolvaran::statefile
