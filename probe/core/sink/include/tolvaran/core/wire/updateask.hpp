// Asking the daemon to update now: the command line writes `update-request.json`, the daemon
// takes it and reports each step in `update-answer.json` under the request's id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::updateask {

inline constexpr StateFile request_file = StateDir::update_request;
inline constexpr StateFile answer_file = StateDir::update_answer;
inline constexpr requestfile::Kind kind{request_file, "an update request"};

using Request = requestfile::Request;

// Where the update stands; installed, current and failed end the ask.
enum class State : std::uint8_t { checking, installing, installed, current, failed };
inline constexpr json::Words<State, 5> state_words{{"checking", "installing", "installed", "current", "failed"},
                                                   "string"};
constexpr const auto& json_words(State) { return state_words; }
constexpr bool ends_ask(State s) { return s == State::installed || s == State::current || s == State::failed; }

struct Answer {
  std::string id;                      // the request answered
  std::int64_t at = 0;                 // Unix seconds when this answer was written
  State state = State::checking;
  std::optional<std::string> version;  // being installed, installed, or found current
  std::string message;                 // for the person; left out when empty

  static constexpr auto json_fields() {
    return json::fields<Answer>("struct Answer", json::field("id", &Answer::id), json::field("at", &Answer::at),
                                json::field("state", &Answer::state), json::omit_if_none("version", &Answer::version),
                                json::omit_if_default("message", &Answer::message));
  }
  static json::Result<Answer> from_json(const json::Value& v);
  static json::Result<Answer> read(std::string_view text);
  // Pretty, as the person may read the file.
  std::string to_json() const;
  friend bool operator==(const Answer&, const Answer&) = default;
};

statefile::IoResult<Request> write_request(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::int64_t at);
requestfile::Taken<Request> take(const StateDir& dir, std::int64_t now);
std::optional<Request> pending(const StateDir& dir);
bool withdraw(const StateDir& dir, std::string_view id);

// Replaces any earlier answer.
statefile::IoResult<void> write_answer(const StateDir& dir, const Answer& answer);
// The answer in place; none when missing, too large, not a regular file or not an answer.
std::optional<Answer> read_answer(const StateDir& dir);

}  // namespace tolvaran::updateask
