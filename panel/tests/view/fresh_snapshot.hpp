// The snapshot the summary's tests start from, and the view of one snapshot at a time.
#pragma once

#include <optional>

#include "tolvaran/panel/view/summary.hpp"

namespace tolvaran::panel::view::fixture {

inline constexpr double now = 1700000100.0;

// A fresh, enrolled snapshot on Wi-Fi behind a router, with internet figures and nothing else.
inline LiveFile fresh() {
  LiveFile f;
  f.t = now - 2.0;
  f.agent_version = "0.1.81";
  f.state = OpenStateWord("ok");
  f.upload.enrolled = true;
  f.route = LiveRoute{"wlan0", "wifi", "192.168.1.1", "private"};
  f.internet.count = 60;
  f.internet.loss = 0.0;
  f.internet.p50 = 18.5;
  f.internet.p75 = 20.0;
  f.internet.p95 = 30.0;
  f.internet.jitter = 2.0;
  return f;
}

// The same snapshot with a full tunnel over its route.
inline LiveFile with_vpn(LiveFile f) {
  f.vpn = LiveVpn{};
  f.vpn->iface = "wg0";
  f.vpn->scope = "full";
  return f;
}

// Statistics of `count` samples with a median and a loss figure.
inline Stats stats(std::uint64_t count, std::optional<double> p50, std::optional<double> loss = 0.0) {
  Stats s;
  s.count = count;
  s.p50 = p50;
  s.loss = count > 0 ? loss : std::nullopt;
  return s;
}

// The summary of one snapshot and nothing else at `at`.
inline PanelView view_of_snapshot(const LiveFile& live, double at = now) {
  SummaryInput in;
  in.live = live;
  return summarize(in, at);
}

}  // namespace tolvaran::panel::view::fixture
