// The route follower: one thread per process ("route-follow") that looks once a second whether
// the default route or, for each address the probe set asked it to follow, the way the system
// would send traffic there may have changed, and reads them again when so. The tick only copies
// the latest results under short locks, so it never waits on a routing-table read.
//
// With a watch of the kernel's change announcements the tables are read only after an
// announcement, a change of the targets, or `refresh` without a read; without one, every second.
//
// `RouteFollower` holds the three separately locked parts of the follower's state and does one
// pass at a time; the real one runs `run_forever` on its thread, tests call `pass` by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"

namespace tolvaran::agent {

// A place the probe set measures towards: an internet instrument's key, "edge:" and an edge
// instrument's key, or "content".
struct FollowTarget {
  std::string name;
  platform::IpAddr address;
  friend bool operator==(const FollowTarget&, const FollowTarget&) = default;
};

// The follower's reading of the default route: not yet known before the first read, else the
// route or none.
struct RouteSeen {
  bool known = false;
  std::optional<platform::Route> route;
  friend bool operator==(const RouteSeen&, const RouteSeen&) = default;
};

struct TargetEgress {
  std::string name;
  platform::IpAddr address;
  std::optional<vpn::Egress> egress;
  friend bool operator==(const TargetEgress&, const TargetEgress&) = default;
};

// One completed pass.
struct FollowedEgress {
  std::optional<vpn::Egress> gateway;  // towards the route's gateway; none without one
  std::vector<TargetEgress> targets;
  std::uint64_t generation = 0;  // passes completed, from 1
  friend bool operator==(const FollowedEgress&, const FollowedEgress&) = default;

  // The egress recorded for the target of that name and address.
  const std::optional<vpn::Egress>* egress_of(std::string_view name, const platform::IpAddr& address) const;
};

class RouteFollower {
 public:
  // A read at least this often even when no change was announced.
  static constexpr std::chrono::seconds refresh{30};

  // `reader`, `clocks` and `changes` (none: read every second) must outlive the follower.
  RouteFollower(platform::RouteReader& reader, const clock::Source& clocks,
                platform::RouteChanges* changes = nullptr);
  RouteFollower(const RouteFollower&) = delete;
  RouteFollower& operator=(const RouteFollower&) = delete;

  // Starts the thread "route-follow" the first time it is called; later calls do nothing. A
  // thread that cannot start is logged once and the readings stay not yet known. The follower
  // must then live as long as the process.
  void start(const ThreadStarter& starter = start_detached);

  // One pass: the route, then the egress towards the gateway and each target, then the snapshot.
  // No platform call is made under a lock, and the three locks are never held together.
  void pass();
  // One pass when a change was announced, the targets changed or `refresh` passed since the
  // last pass (always without a watch, and before the first pass); whether it made one.
  bool pass_if_changed();

  RouteSeen route();
  void set_targets(std::vector<FollowTarget> targets);
  std::optional<FollowedEgress> snapshot();

 private:
  void run_forever();

  platform::RouteReader* reader_;
  const clock::Source* clocks_;
  platform::RouteChanges* changes_;
  std::once_flag started_;
  std::uint64_t passes_ = 0;                 // the follower thread's alone
  std::optional<clock::Instant> last_pass_;  // the follower thread's alone

  std::mutex route_lock_;
  RouteSeen route_;
  std::mutex targets_lock_;
  std::vector<FollowTarget> targets_;
  bool targets_changed_ = false;  // set by set_targets, taken by pass_if_changed
  std::mutex snapshot_lock_;
  std::optional<FollowedEgress> snapshot_;
};

// The process-wide follower over the system's route reader; never destroyed.
RouteFollower& system_route_follower();

}  // namespace tolvaran::agent
