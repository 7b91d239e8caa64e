#include "tolvaran/core/files/requestfile.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::requestfile {

std::string new_id() {
  std::array<unsigned char, 8> raw{};
  randombytes_buf(raw.data(), raw.size());
  return hex_lower(raw);
}

std::string cut_from(std::string_view from) {
  const std::string text = utf8::lossy(from);
  return std::string(utf8::first_chars(text, max_from_chars));
}

OpenAsker cut_from(const OpenAsker& from) {
  if (from.known()) return from;
  return OpenAsker(cut_from(from.word()));
}

std::string Kind::unreadable() const { return fmt::format("not {}", noun); }
std::string Kind::no_id() const { return fmt::format("{} with no usable id", noun); }
std::string Kind::too_old(std::int64_t age) const { return fmt::format("{} {} s old; not honoured", noun, age); }
std::string Kind::future() const { return fmt::format("{} dated in the future; not honoured", noun); }

namespace detail {

std::optional<std::filesystem::path> move_to_taken(const StateDir& dir, const StateFile& file) {
  // Looked for every two seconds and nearly always absent: the name is joined as plain text (a
  // path object would split it into its parts first) for one lstat.
  const std::string_view name = file.name;
  std::string from = dir.folder().native();
  if (!from.empty() && from.back() != '/') from += '/';
  from += name;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::nullopt;
  // The process id in the name keeps takers in two processes apart; the rename makes the take
  // exclusive, since only one of them can move the file.
  std::filesystem::path to = dir.folder() / fmt::format("{}.{}.taken", name, ::getpid());
  if (::rename(from.c_str(), to.c_str()) != 0) return std::nullopt;
  return to;
}

std::optional<std::string> check(const Kind& kind, std::string_view id, std::int64_t at, std::int64_t now) {
  if (id.empty() || id.size() > max_id_bytes) return kind.no_id();
  // Differences in 128 bits: `at` comes from outside and may be anywhere in the 64-bit range.
  const __int128 age = static_cast<__int128>(now) - at;
  if (age > max_skew) {
    const auto shown = age > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(age);
    return kind.too_old(shown);
  }
  if (-age > max_skew) return kind.future();
  return std::nullopt;
}

bool remove(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace detail

statefile::IoResult<void> write(const StateDir& dir, const StateFile& file, std::string_view bytes) {
  return statefile::write_atomic(dir / file, bytes, statefile::WriteMode{.replace = true, .flush = true});
}

statefile::IoResult<Request> write_request(const StateDir& dir, const StateFile& file,
                                           const OpenAsker& from, std::int64_t at) {
  Request request{new_id(), at, cut_from(from)};
  if (auto written = write(dir, file, request.to_json()); !written) return std::unexpected(written.error());
  return request;
}

json::Result<Request> Request::from_json(const json::Value& v) { return json::read_record<Request>(v); }
json::Result<Request> Request::read(std::string_view text) { return json::read<Request>(text); }
std::string Request::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::requestfile
