/*
 * Keeps the default route and the egress of a list of targets current on a background thread, so
 * that callers only copy the last result. The thread looks once a second and makes a full pass on
 * an announced change, a new target list or an old last pass. Route, targets and snapshot have a
 * lock each, and none is held during a read of the system, so a slow read does not block a caller.
 */
#include "tolvaran/agent/deps/route_follow.hpp"

#include <chrono>
#include <condition_variable>

#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {

// Name and address must both match. A null pointer means the target is not in this snapshot; a
// pointer to none means it was read and has no egress. The pointer is good only while the snapshot
// lives.
const std::optional<vpn::Egress>* FollowedEgress::egress_of(std::string_view name,
                                                           const platform::IpAddr& address) const {
  for (const TargetEgress& t : targets) {
    if (t.name == name && t.address == address) return &t.egress;
  }
  return nullptr;
}

RouteFollower::RouteFollower(platform::RouteReader& reader, const clock::Source& clocks,
                             platform::RouteChanges* changes)
    : reader_(&reader), clocks_(&clocks), changes_(changes) {}

void RouteFollower::start(const ThreadStarter& starter) {
  std::call_once(started_, [&] {
    auto started = starter("route-follow", [this] { run_forever(); });
    if (!started) {
      log::get("tolvaran_agent::deps")
          ->warn("route follower: no thread for it ({}); routes are read at rebuilds only", started.error().text());
    }
  });
}

void RouteFollower::pass() {
  std::optional<vpn::Egress> gateway;
  {
    // The reader fails soft: no route and an unreadable table both come as none.
    std::optional<platform::Route> read = reader_->default_route();
    {
      std::lock_guard hold(route_lock_);
      // Published before the egress reads, so a slow one does not delay the route.
      route_ = RouteSeen{true, read};
    }
    if (read && read->gateway) gateway = reader_->egress(*read->gateway);
  }
  last_pass_ = clocks_->mono();
  std::vector<FollowTarget> targets;
  {
    std::lock_guard hold(targets_lock_);
    targets = targets_;
    // Cleared under the same lock as the copy, so a list set from here on triggers another pass.
    targets_changed_ = false;
  }
  std::vector<TargetEgress> egress;
  egress.reserve(targets.size());
  for (FollowTarget& t : targets) {
    auto e = reader_->egress(t.address);
    egress.push_back(TargetEgress{std::move(t.name), t.address, std::move(e)});
  }
  ++passes_;
  std::lock_guard hold(snapshot_lock_);
  snapshot_ = FollowedEgress{std::move(gateway), std::move(egress), passes_};
}

// Without a change source each look makes a pass. last_pass_ and passes_ have no lock, so passes
// must stay on one thread.
bool RouteFollower::pass_if_changed() {
  // The announcements are taken before the read, so one that comes during the read is seen at
  // the next look.
  const bool announced = changes_ == nullptr || changes_->changed();
  bool targets_changed = false;
  {
    std::lock_guard hold(targets_lock_);
    targets_changed = targets_changed_;
  }
  const bool stale = !last_pass_ || clocks_->mono() - *last_pass_ >= refresh;
  if (!announced && !targets_changed && !stale) return false;
  pass();
  return true;
}

RouteSeen RouteFollower::route() {
  std::lock_guard hold(route_lock_);
  return route_;
}

void RouteFollower::set_targets(std::vector<FollowTarget> targets) {
  std::lock_guard hold(targets_lock_);
  if (targets == targets_) return;
  targets_ = std::move(targets);
  targets_changed_ = true;
}

std::optional<FollowedEgress> RouteFollower::snapshot() {
  std::lock_guard hold(snapshot_lock_);
  return snapshot_;
}

void RouteFollower::run_forever() {
  for (;;) {
    pass_if_changed();
    clock::sleep_until(*clocks_, clocks_->mono() + std::chrono::seconds(1));
  }
}

RouteFollower& system_route_follower() {
  // Never deleted, because its thread loops over it for the life of the process.
  static RouteFollower* follower =
      new RouteFollower(platform::system_routes(), clock::system(), &platform::system_route_changes());
  return *follower;
}

}  // namespace tolvaran::agent
