// A route reader that answers what a test set.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvaran/core/platform/routes.hpp"

namespace tolvaran::platform {

// Answers what a test set. Safe to share between threads.
class FakeRouteReader final : public RouteReader {
 public:
  void set_default_route(std::optional<Route> r);
  void set_egress(const IpAddr& dst, std::optional<vpn::Egress> e);
  void set_gateway_mac(std::optional<std::string> mac);
  void set_counters(std::optional<Counters> c);
  int default_route_reads() const;

  std::optional<Route> default_route() override;
  std::optional<vpn::Egress> egress(const IpAddr& dst) override;
  std::optional<std::string> gateway_mac(const Route& route) override;
  std::optional<Counters> counters(const Route& route) override;

 private:
  mutable std::mutex lock_;
  std::optional<Route> route_;
  std::vector<std::pair<IpAddr, std::optional<vpn::Egress>>> egress_;
  std::optional<std::string> mac_;
  std::optional<Counters> counters_;
  int reads_ = 0;
};

// Route changes announced by the test. Safe to share between threads.
class FakeRouteChanges final : public RouteChanges {
 public:
  void announce();
  bool changed() override;

 private:
  std::mutex lock_;
  bool changed_ = true;  // the first look says "changed", as the real one does
};

}  // namespace tolvaran::platform
