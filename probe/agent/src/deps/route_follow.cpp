#include "tolvaran/agent/deps/route_follow.hpp"

#include <chrono>
#include <condition_variable>

#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {

const std::optional<vpn::Egress>* FollowedEgress::egress_of(std::string_view name,
                                                           const platform::IpAddr& address) const {
  for (const TargetEgress& t : targets) {
    if (t.name == name && t.address == address) return &t.egress;
  }
  return nullptr;
}

RouteFollower::RouteFollower(platform::RouteReader& reader, const clock::Source& clocks)
    : reader_(&reader), clocks_(&clocks) {}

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
      route_ = RouteSeen{true, read};
    }
    if (read && read->gateway) gateway = reader_->egress(*read->gateway);
  }
  std::vector<FollowTarget> targets;
  {
    std::lock_guard hold(targets_lock_);
    targets = targets_;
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

RouteSeen RouteFollower::route() {
  std::lock_guard hold(route_lock_);
  return route_;
}

void RouteFollower::set_targets(std::vector<FollowTarget> targets) {
  std::lock_guard hold(targets_lock_);
  targets_ = std::move(targets);
}

std::optional<FollowedEgress> RouteFollower::snapshot() {
  std::lock_guard hold(snapshot_lock_);
  return snapshot_;
}

void RouteFollower::run_forever() {
  for (;;) {
    pass();
    clock::sleep_until(*clocks_, clocks_->mono() + std::chrono::seconds(1));
  }
}

RouteFollower& system_route_follower() {
  static RouteFollower* follower = new RouteFollower(platform::system_routes(), clock::system());
  return *follower;
}

}  // namespace tolvaran::agent
