// The panel's files in the state directory as the agent reads them: the ask for a speed check
// (`panel-request.json`), the notice switches (`panel-notices.json`) and the heartbeat of an open
// panel (`panel-open`). The panel and the assistant's speed-check tool write the two JSON files
// through the atomic write; the panel rewrites the heartbeat each time it builds its view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::panel_files {

inline constexpr std::string_view request_file = StateDir::panel_request.name;
inline constexpr std::string_view notices_file = StateDir::panel_notices.name;
inline constexpr std::string_view heartbeat_file = StateDir::panel_open.name;

// The agent reads at most this much of either JSON file, and of the heartbeat.
inline constexpr std::uint64_t request_cap = StateDir::panel_request.cap;
inline constexpr std::uint64_t heartbeat_cap = StateDir::panel_open.cap;

// The one kind of ask there is. A file of another kind still reads, and is not acted on.
enum class RequestKind : std::uint8_t { content_check };
inline constexpr json::Words<RequestKind, 1> request_kind_words{{"content-check"}, "a string"};
constexpr const auto& json_words(RequestKind) { return request_kind_words; }

// The kind word of the notices file. A file of another kind still reads, and is not acted on.
enum class NoticesKind : std::uint8_t { notices };
inline constexpr json::Words<NoticesKind, 1> notices_kind_words{{"notices"}, "a string"};
constexpr const auto& json_words(NoticesKind) { return notices_kind_words; }

// An ask for a speed check: its kind and the Unix time it was written, in seconds.
struct Request {
  json::OpenWord<RequestKind> kind = RequestKind::content_check;
  double t = 0.0;

  static constexpr auto json_fields() {
    return json::fields<Request>("struct Request", json::field("kind", &Request::kind), json::field("t", &Request::t));
  }
  static json::Result<Request> from_json(const json::Value& v);
  static json::Result<Request> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Request&, const Request&) = default;
};

// The panel's notice switches ("notices"), with the Unix time they were written. The file's keys
// stand in alphabetical order, not in the order the live snapshot lists the same switches.
struct Notices {
  json::OpenWord<NoticesKind> kind = NoticesKind::notices;
  bool outages = true;
  bool quality = true;
  double t = 0.0;
  bool wifi = true;

  static constexpr auto json_fields() {
    return json::fields<Notices>("struct Notices", json::field("kind", &Notices::kind),
                                 json::field("outages", &Notices::outages), json::field("quality", &Notices::quality),
                                 json::field("t", &Notices::t), json::field("wifi", &Notices::wifi));
  }
  static json::Result<Notices> from_json(const json::Value& v);
  static json::Result<Notices> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Notices&, const Notices&) = default;
};

// The heartbeat's text for `t`: its shortest decimal form that reads back the same, plain (no
// exponent, no newline) and without a decimal point for a whole second ("1700000000",
// "1700000000.25").
std::string heartbeat_text(double t);

// The time a heartbeat names: its bytes as UTF-8 with the white space around them trimmed, read
// as a decimal number. None for bytes that are not UTF-8 or text that is not a number.
std::optional<double> heartbeat_time(std::string_view bytes);

// Whether a heartbeat naming `t` is fresh at `now`: within 10 s either way.
bool heartbeat_fresh(double t, double now);

}  // namespace tolvaran::panel_files
