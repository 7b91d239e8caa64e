// Connecting the computer to a service: the panel writes `connect-request.json` (an enrolment
// link or code, or a sign-in through a home service) and, for a sign-in waiting on the person,
// `connect-cancel.json`; the daemon takes them and reports in `connect-result.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::connect {

inline constexpr StateFile request_file = StateDir::connect_request;
inline constexpr StateFile cancel_file = StateDir::connect_cancel;
inline constexpr StateFile outcome_file = StateDir::connect_result;
inline constexpr requestfile::Kind kind{request_file, "a connect request"};

// Character limits of what the panel writes, applied after trimming.
inline constexpr std::size_t max_entry_chars = 600;
inline constexpr std::size_t max_server_chars = 300;

struct Request {
  std::string id;
  std::int64_t at = 0;
  requestfile::OpenAsker from;
  std::string entry;   // the link or code as entered; empty for a sign-in
  std::string server;  // the server that came with a code, or the home service to sign in with
  bool sign_in = false;

  static constexpr auto json_fields() {
    return json::fields<Request>("struct Request", json::field("id", &Request::id), json::field("at", &Request::at),
                                 json::field("from", &Request::from), json::field("entry", &Request::entry),
                                 json::defaulted("server", &Request::server),
                                 json::omit_if_default("sign_in", &Request::sign_in));
  }
  static json::Result<Request> from_json(const json::Value& v);
  static json::Result<Request> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Cancel {
  std::string id;  // the request whose sign-in is to stop
  std::int64_t at = 0;

  static constexpr auto json_fields() {
    return json::fields<Cancel>("struct Cancel", json::field("id", &Cancel::id), json::field("at", &Cancel::at));
  }
  static json::Result<Cancel> from_json(const json::Value& v);
  static json::Result<Cancel> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

enum class State : std::uint8_t { connecting, signing_in, connected, failed, cancelled };
inline constexpr json::Words<State, 5> state_words{{"connecting", "signing-in", "connected", "failed", "cancelled"},
                                                   "string"};
constexpr const auto& json_words(State) { return state_words; }
constexpr bool ends_connect(State s) { return s == State::connected || s == State::failed || s == State::cancelled; }

struct Outcome {
  std::string id;
  std::int64_t at = 0;
  State state = State::connecting;
  std::optional<std::string> service;  // written as null when absent
  std::string message;
  std::optional<std::string> open;  // the page for the person to open; left out when absent

  static constexpr auto json_fields() {
    return json::fields<Outcome>("struct Outcome", json::field("id", &Outcome::id), json::field("at", &Outcome::at),
                                 json::field("state", &Outcome::state), json::null_if_none("service", &Outcome::service),
                                 json::defaulted("message", &Outcome::message).null_as_default(),
                                 json::omit_if_none("open", &Outcome::open));
  }
  static json::Result<Outcome> from_json(const json::Value& v);
  static json::Result<Outcome> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Daemon side.
requestfile::Taken<Request> take(const StateDir& dir, std::int64_t now);
// The id in the cancel file, read in place and deleted whatever it held; none when there is no
// file or it is not a cancel.
std::optional<std::string> take_cancel(const StateDir& dir);
statefile::IoResult<void> write_outcome(const StateDir& dir, const Outcome& outcome);

// Panel side.
statefile::IoResult<Request> write_request(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::string_view entry, std::string_view server, std::int64_t at);
statefile::IoResult<Request> write_sign_in(const StateDir& dir, const requestfile::OpenAsker& from,
                                           std::string_view service, std::int64_t at);
statefile::IoResult<void> write_cancel(const StateDir& dir, std::string_view id, std::int64_t at);
std::optional<Request> pending(const StateDir& dir);
bool withdraw(const StateDir& dir, std::string_view id);
std::optional<Outcome> read_outcome(const StateDir& dir);

}  // namespace tolvaran::connect
