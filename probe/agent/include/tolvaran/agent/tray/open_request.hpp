// open-request.json: a second start of the agent found this one running and asks it to show its
// window. The running tray reads it once, deletes it whatever it held, and acts on it only while
// its time is within a minute of its own clock.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::tray {

struct OpenRequest {
  double t = 0.0;  // when the second copy wrote it, Unix seconds

  static constexpr auto json_fields() { return json::fields<OpenRequest>("struct OpenRequest", json::field("t", &OpenRequest::t)); }
  static json::Result<OpenRequest> read(std::string_view text) { return json::read<OpenRequest>(text); }
  std::string to_json() const { return json::to_string(*this); }
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// How far the request's time may lie from the reader's clock, either way.
inline constexpr double open_request_window_s = 60.0;

// Whether `bytes` ask for the window at `now`: an object with one numeric `t` within the window.
inline bool open_request_accepted(std::string_view bytes, double now) {
  auto request = OpenRequest::read(bytes);
  return request && std::isfinite(request->t) && std::fabs(request->t - now) <= open_request_window_s;
}

}  // namespace tolvaran::tray
