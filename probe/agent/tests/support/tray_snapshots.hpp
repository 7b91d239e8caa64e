// Readings for the tray and notice tests.
#pragma once

#include "tolvaran/agent/tray/snapshot.hpp"

namespace tolvaran::test_support {

// An enrolled reading on Wi-Fi below the blame floor with every leg measured, at `at`: the near
// leg 4 ms (95th percentile `near_p95_ms`), the far leg 20 ms (10 ms); each test changes it.
inline tray::TraySnapshot degraded_snapshot(double at, double near_p95_ms) {
  tray::TraySnapshot s;
  s.at = at;
  s.state = StateWord::ok;
  s.enrolled = true;
  s.has_reading = true;
  s.wifi = true;
  s.index = 60;
  s.responsiveness = 50.0;
  s.reliability = 90.0;
  s.near_ms = 4.0;
  s.far_ms = 20.0;
  s.round_trip_ms = 24.0;
  s.near_p95_ms = near_p95_ms;
  s.far_p95_ms = 10.0;
  return s;
}

}  // namespace tolvaran::test_support
