// Leaving the sink: the request file `leave-request.json` (written by the command line or the
// panel, taken by the daemon), its outcome `leave-result.json`, the sink's answer, the record
// "left.json" kept beside the set-aside key, and the removal record with the sentence that tells
// the person who removed the computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::leave {

inline constexpr StateFile request_file = StateDir::leave_request;
inline constexpr requestfile::Kind kind{request_file, "a leave request"};

using Request = requestfile::Request;

// A fresh request id: 16 lower-case hexadecimal digits from the system's random source.
inline std::string new_id() { return requestfile::new_id(); }

// Writes a request with a fresh id, `from` cut to 16 characters and `at` (Unix seconds).
statefile::IoResult<Request> write_request(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::int64_t at);
// The daemon's take at `now` (Unix seconds).
requestfile::Taken<Request> take(const StateDir& dir, std::int64_t now);
std::optional<Request> pending(const StateDir& dir);
bool withdraw(const StateDir& dir, std::string_view id);

inline constexpr StateFile outcome_file = StateDir::leave_result;
inline constexpr std::string_view left_file = "left.json";

// Why the sink removed the computer. Any word but the first four reads as `unknown`, so a sink
// that learns a new reason never makes a record unreadable.
struct RemovalReason {
  enum class Value : std::uint8_t { silent, owner, operator_, left, unknown };
  Value value = Value::unknown;

  // Exactly "silent", "owner", "operator" or "left" give that reason; anything else, unknown.
  static RemovalReason from_wire(std::optional<std::string_view> text);
  std::string_view word() const;

  static json::Result<RemovalReason> from_json(const json::Value& v);
  void write_json(json::Writer& w) const { w.string(word()); }
  friend bool operator==(const RemovalReason&, const RemovalReason&) = default;
};

// The sink's answer to a leave: a word, or {"removed": reason}.
struct SinkAnswer {
  enum class Kind : std::uint8_t { confirmed, already_stopped, not_recognised, unreached, removed };
  Kind kind = Kind::confirmed;
  RemovalReason reason;  // for removed only

  // Whether the sink stopped taking this computer's measurements.
  bool confirmed() const;

  static json::Result<SinkAnswer> from_json(const json::Value& v);
  void write_json(json::Writer& w) const;
  friend bool operator==(const SinkAnswer&, const SinkAnswer&) = default;
};

enum class State : std::uint8_t { leaving, left, not_enrolled, failed };
inline constexpr json::Words<State, 4> state_words{{"leaving", "left", "not-enrolled", "failed"}, "string"};
constexpr const auto& json_words(State) { return state_words; }

struct Outcome {
  std::string id;
  std::int64_t at = 0;
  State state = State::leaving;
  std::optional<std::string> sink;
  std::optional<std::string> device_id;
  std::optional<SinkAnswer> answer;
  std::optional<std::string> set_aside;
  std::string message;  // sentences separated by newlines

  static constexpr auto json_fields() {
    return json::fields<Outcome>(
        "struct Outcome", json::field("id", &Outcome::id), json::field("at", &Outcome::at),
        json::field("state", &Outcome::state), json::null_if_none("sink", &Outcome::sink),
        json::null_if_none("device_id", &Outcome::device_id), json::null_if_none("answer", &Outcome::answer),
        json::null_if_none("set_aside", &Outcome::set_aside), json::defaulted("message", &Outcome::message));
  }
  static json::Result<Outcome> from_json(const json::Value& v);
  static json::Result<Outcome> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

statefile::IoResult<void> write_outcome(const StateDir& dir, const Outcome& outcome);
std::optional<Outcome> read_outcome(const StateDir& dir);

struct LeftRecord {
  std::string sink;
  std::string device_id;
  std::int64_t left_at = 0;
  SinkAnswer answer;

  // Pretty; `sink_confirmed` is derived from the answer.
  std::string to_json() const;
  friend bool operator==(const LeftRecord&, const LeftRecord&) = default;
};

// Writes "left.json" into `folder`, never replacing one that is there (already_exists).
statefile::IoResult<void> write_left_record(const std::filesystem::path& folder, const LeftRecord& record);

// The four sentence forms of a removal, from the built-in word table.
struct RemovedWords {
  std::string silent;
  std::string owner;
  std::string operator_;
  std::string plain;

  static constexpr auto json_fields() {
    return json::fields<RemovedWords>("struct RemovedWords", json::field("silent", &RemovedWords::silent),
                                      json::field("owner", &RemovedWords::owner),
                                      json::field("operator", &RemovedWords::operator_),
                                      json::field("plain", &RemovedWords::plain));
  }
  static json::Result<RemovedWords> from_json(const json::Value& v);
  // The "removed" object of a whole word table; other top-level keys are ignored.
  static json::Result<RemovedWords> read(std::string_view table);
  // The built-in table, read once; a broken one stops the program.
  static const RemovedWords& builtin();
  friend bool operator==(const RemovedWords&, const RemovedWords&) = default;
};

// Kept while the computer stays removed (compact).
// Read from an object or from an array of the three values in this order.
struct Removal {
  std::int64_t at = 0;
  RemovalReason reason;
  std::string service;

  static constexpr auto json_fields() {
    return json::fields<Removal>("struct Removal", json::field("at", &Removal::at),
                                 json::field("reason", &Removal::reason),
                                 json::defaulted("service", &Removal::service)).or_array();
  }
  static json::Result<Removal> from_json(const json::Value& v);
  static json::Result<Removal> read(std::string_view text);
  std::string to_json() const;

  // The sentence for the person, with the service named ("the service" when blank).
  std::string note() const;
  friend bool operator==(const Removal&, const Removal&) = default;
};

}  // namespace tolvaran::leave
