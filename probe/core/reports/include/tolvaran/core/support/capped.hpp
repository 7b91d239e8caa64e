// The one size-capped reader of the report and support code.
//
// It reads files that other programs or the running agent keep writing (a saved support report,
// the identity file, the logs, the panic record): it never reads more than
// cap + 1 bytes, never follows a symbolic link in the last component and never blocks on a named
// pipe. Its answer is the bytes, or one status word that a support report's file list records
// unchanged; none of the words is an error for the caller, who decides what it means.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::support {

// Why nothing was read:
//   missing     nothing is at the path
//   unreadable  the path could not be opened or read, a symbolic link in its last component
//               included
//   invalid     not a regular file (a folder, a named pipe, a device), or in whole-file mode a
//               file longer than the cap
enum class ReadStatus : std::uint8_t { missing, unreadable, invalid };
inline constexpr json::Words<ReadStatus, 3> read_status_words{{"missing", "unreadable", "invalid"}};
constexpr const auto& json_words(ReadStatus) { return read_status_words; }
constexpr std::string_view word(ReadStatus s) { return read_status_words.word(s); }

enum class CapMode : std::uint8_t {
  whole,  // the whole file, or "invalid" when it is longer than the cap
  tail,   // the last `cap` bytes of a longer file, from the first full line on
};

struct CappedRead {
  std::string bytes;  // at most the cap
  // Whole mode: the file grew past the cap while it was read (the first `cap` bytes are kept).
  // Tail mode: the start of the file was left out.
  bool truncated = false;
};

using ReadResult = std::expected<CappedRead, ReadStatus>;

// Reads `path` under `cap` in the given mode. On the caller's thread; takes no lock; never
// writes. In tail mode a file longer than the cap is read from `cap` bytes before its end, and
// everything up to and including the first line feed of that part is dropped (all of it when it
// holds none), so no partial first line is returned.
ReadResult read_file_capped(const std::filesystem::path& path, std::uint64_t cap, CapMode mode);

namespace detail {
// The read of a file already open, whose size was taken when it was opened: the seam that lets a
// test make the file grow between the size check and the read.
ReadResult read_open(const statefile::OpenFile& file, std::uint64_t cap, CapMode mode);
}  // namespace detail

}  // namespace tolvaran::support
