// Request files: how the command line and the panel ask the running daemon for something
// without talking to it. An asker writes a small JSON request (id, time, asker) into the state
// directory; the daemon takes it by renaming it to a name that carries its process id, reads
// and deletes it, and refuses it when it is unreadable, has no usable id, is stale or is dated
// too far ahead. An asker that gives up before the take withdraws its request by id. The leave,
// update and connect exchanges all use this one mechanism.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::requestfile {

// The oldest and the furthest ahead, in seconds, that a request may be dated and be honoured.
inline constexpr std::int64_t max_skew = 120;
// Ids a taker accepts: 1 to 64 bytes.
inline constexpr std::size_t max_id_bytes = 64;
// What the writer keeps of the asker's word, in characters.
inline constexpr std::size_t max_from_chars = 16;

// Who asked: the command line or the panel. The daemon only names the asker in its log, so a
// word of another asker is kept as it is.
enum class Asker : std::uint8_t { cli, panel };
inline constexpr json::Words<Asker, 2> asker_words{{"cli", "panel"}, "a string"};
constexpr const auto& json_words(Asker) { return asker_words; }
using OpenAsker = json::OpenWord<Asker>;

// The request of the leave and update exchanges; other requests carry the same first three keys.
struct Request {
  std::string id;
  std::int64_t at = 0;
  OpenAsker from;

  static constexpr auto json_fields() {
    return json::fields<Request>("struct Request", json::field("id", &Request::id), json::field("at", &Request::at),
                                 json::field("from", &Request::from));
  }
  static json::Result<Request> from_json(const json::Value& v);
  static json::Result<Request> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Request&, const Request&) = default;
};

// A fresh request id: 8 random bytes as 16 lower-case hexadecimal digits.
std::string new_id();

// The asker's word as the writer keeps it: valid UTF-8, at most 16 characters.
std::string cut_from(std::string_view from);
OpenAsker cut_from(const OpenAsker& from);

// How one exchange names its request in refusals: "a leave request", "an update request".
struct Kind {
  StateFile file;         // `leave-request.json`
  std::string_view noun;  // "a leave request"

  std::string unreadable() const;             // "not a leave request"
  std::string no_id() const;                  // "a leave request with no usable id"
  std::string too_old(std::int64_t age) const;  // "a leave request 121 s old; not honoured"
  std::string future() const;                 // "a leave request dated in the future; not honoured"
};

// What `take` gives: nothing (no request, or another taker won it), the request, or a refusal.
template <class T>
struct Taken {
  std::optional<T> request;
  std::optional<std::string> refused;

  bool nothing() const { return !request && !refused; }
};

namespace detail {
// Moves the entry `file` of `dir` to its taken name "<name>.<pid>.taken" (no link followed); the
// taken path, or none when there is nothing to take or the rename failed.
std::optional<std::filesystem::path> move_to_taken(const StateDir& dir, const StateFile& file);
// The refusal of a record read whole (id, age), or none when it may be honoured.
std::optional<std::string> check(const Kind& kind, std::string_view id, std::int64_t at, std::int64_t now);
bool remove(const std::filesystem::path& path);
}  // namespace detail

// Takes the request in `dir`'s entry `kind.file`: renames it to its taken name, reads it, deletes it, then
// refuses it when it is unreadable, has an id empty or longer than 64 bytes, is more than 120 s
// old or more than 120 s ahead of `now` (Unix seconds), in that order.
template <class T>
Taken<T> take(const StateDir& dir, const Kind& kind, std::int64_t now) {
  Taken<T> out;
  auto taken = detail::move_to_taken(dir, kind.file);
  if (!taken) return out;
  // The taken name is no entry of the folder; it is read under the entry's cap and link rule.
  std::optional<T> record;
  if (auto bytes = statefile::read_small_file(*taken, kind.file.cap, kind.file.links)) {
    if (auto parsed = json::read<T>(*bytes)) record = std::move(*parsed);
  }
  detail::remove(*taken);
  if (!record) {
    out.refused = kind.unreadable();
  } else if (auto refusal = detail::check(kind, record->id, record->at, now)) {
    out.refused = std::move(*refusal);
  } else {
    out.request = std::move(*record);
  }
  return out;
}

// The request now in `dir`'s entry `file`, read in place; none when there is none or it cannot
// be read.
template <class T>
std::optional<T> pending(const StateDir& dir, const StateFile& file) {
  return files::read_state_json<T>(dir, file);
}

// Deletes the pending request when its id is exactly `id`; true when it was deleted.
template <class T>
bool withdraw(const StateDir& dir, const StateFile& file, std::string_view id) {
  auto request = pending<T>(dir, file);
  if (!request || request->id != id) return false;
  return detail::remove(dir / file);
}

// Writes a request or an answer: `bytes` replace `dir`'s entry `file` atomically and reach the disk.
statefile::IoResult<void> write(const StateDir& dir, const StateFile& file, std::string_view bytes);

// Writes a request of the common form with a fresh id, `from` cut to 16 characters and `at`.
statefile::IoResult<Request> write_request(const StateDir& dir, const StateFile& file,
                                           const OpenAsker& from, std::int64_t at);

}  // namespace tolvaran::requestfile
