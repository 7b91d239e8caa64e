// A small reader of gzip-compressed tar archives (ustar, GNU and PAX headers) that hands each
// entry to its caller as it stands in the archive: GNU long names and PAX local headers are
// applied to the entry after them, and every other type (links, devices, contiguous and sparse
// files, global headers) is handed on with its own type letter, for the caller to refuse.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvaran::updater {

struct TarEntry {
  std::string path;      // after the GNU long name or the PAX "path", if any
  std::string link;      // the link target of a link entry
  char type = '0';       // the header's type letter; '\0' reads as '0'
  std::uint32_t mode = 0;
  std::uint64_t size = 0;  // the recorded size (the PAX "size" when given)
  std::int64_t mtime = 0;

  bool regular() const { return type == '0'; }
  bool directory() const { return type == '5'; }
};

// Decompresses a gzip stream in pieces.
class GzipStream {
 public:
  explicit GzipStream(std::string_view compressed);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Fills `out` fully, or fails: "the archive ends early" for a stream that stops before the
  // bytes asked for, or the decompressor's error ("corrupt gzip stream: …").
  std::expected<void, std::string> read_exact(std::span<char> out);
  // Reads up to out.size() bytes; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read_some(std::span<char> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class TarReader {
 public:
  // Keeps a view of `compressed`, which must outlive the reader.
  explicit TarReader(std::string_view compressed) : gz_(compressed) {}

  // The next entry, or none at the end of the archive. The entry's data must be taken with
  // `read_data` (or is skipped by the next call).
  std::expected<std::optional<TarEntry>, std::string> next();
  // Up to out.size() bytes of the current entry's data; 0 when it is all read.
  std::expected<std::size_t, std::string> read_data(std::span<char> out);

 private:
  std::expected<void, std::string> skip_rest();

  GzipStream gz_;
  std::uint64_t left_ = 0;     // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;  // padding after it up to the next 512-byte block
  bool done_ = false;
};

}  // namespace tolvaran::updater
