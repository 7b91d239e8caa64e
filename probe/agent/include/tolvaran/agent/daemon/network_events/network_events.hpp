// Thread: called only on the daemon's measuring thread.
// The journal's watches over the network, outside the legs: failing name lookups with their
// diagnosis, the reach check that finds sign-in pages (and public addresses), part of the
// internet unreachable, and no route. Each keeps its event's slot; the daemon feeds them every
// tick and closes them all at once on a pause or a gap in watching.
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
#include "tolvaran/core/probe/reach.hpp"
#include "tolvaran/core/wire/partial.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::agent {

// ---- the lookup diagnosis ----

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

// ---- the reach check ----


struct ReachContext {
  std::uint64_t generation = 0;
};

class ReachCheck {
 public:
  std::optional<probe::reach::Verdict> verdict;
  std::optional<std::int64_t> checked_ts;
  std::uint32_t misses = 0;
  double due = 0.0;
  bool captive = false;
  std::optional<double> captive_since;
  std::optional<Job<ReachAnswer, ReachContext>> job;
  std::uint64_t generation = 0;
  std::optional<wire::PublicAddr> fresh;
  bool answered_here = false;   // set by the tick before each poll
  bool lookups_failing = false;  // set by the tick before each poll

  void poll(double now);
  void reset();
  // Asks the trace page of the speed-test host `host`.
  void start(CheckRunner& checks, const std::string& host, double now);
  // The captive rule from the kept verdict and misses.
  void decide(double now);
  void shift_wall(const WallShift& shift) {
    shift(due);
    shift(captive_since);
    shift(job);
  }

 private:
  void take(const ReachAnswer& answer, double now);
};

// ---- part of the internet unreachable ----

// "Cloudflare's network", "Google's network", "the service and the far target".
std::string_view part_group_name(partial::Episode episode);

}  // namespace tolvaran::agent
