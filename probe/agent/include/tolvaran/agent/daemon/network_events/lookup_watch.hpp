// Thread: called only on the daemon's measuring thread.
// Failing name lookups with their diagnosis: the watch keeps the open dns-failing event, the
// networks where the dns instrument answered and the diagnosis in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::agent {

// When a new diagnosis may start: none ever started, the last start 60 s or more ago, or the last
// start in the future (the wall clock went back).
bool lookup_check_may_start(const std::optional<double>& last_start, double now);
inline constexpr double lookup_check_every_s = 60.0;

// Completes a diagnosis into the finding the daemon keeps: whose resolver it is ("vpn" when the
// way to it goes through a tunnel, "router" when it is the route's gateway, else "server").
probe::dns_check::Finding complete_finding(const probe::dns_check::Diagnosis& diagnosis,
                                           const probe::dns_check::Checked& answer,
                                           const std::optional<platform::Route>& route, double now);

// What the lookups watch needs from one tick.
struct LookupTick {
  double now = 0.0;
  std::optional<std::string> zone;  // the first dns instrument's target; none without one
  std::vector<Sample> samples;      // its samples of the last 60 s not before watching resumed
  std::string network;              // the network identity, or empty
  bool legs_fine = false;           // route usable, a current route, no leg outage
  bool resumed = true;
  std::optional<platform::Route> route;
};

class LookupWatch {
 public:
  probe::FailWatch fail_watch;
  std::optional<std::int64_t> event;                  // the open dns-failing event
  std::set<std::string, std::less<>> answered_on;     // networks where the dns instrument answered
  std::optional<Job<probe::dns_check::Checked>> job;  // the running diagnosis
  std::optional<double> last_start;
  std::optional<probe::dns_check::Finding> finding;

  void step(store::Store& store, CheckRunner& checks, const LookupTick& tick);
  // Takes the finding, drops the diagnosis; closes the event at `at` (with the finding's text as
  // its detail when one is held).
  void close_event(store::Store& store, double at);
  // Forgets the fail watch; closes the event when it was failing.
  void clear(store::Store& store, double at);
  bool answered_here(std::string_view network) const { return answered_on.contains(network); }
  bool failing() const { return event.has_value(); }
  void shift_wall(const WallShift& shift) {
    shift(job);
    shift(last_start);
  }

 private:
  void diagnose(store::Store& store, CheckRunner& checks, const LookupTick& tick);
};

}  // namespace tolvaran::agent
