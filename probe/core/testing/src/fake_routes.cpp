/*
 * Holds routing answers in memory: setters store what the readers later return as copies, and each
 * member function keeps the lock for its whole body, so a test may change answers while another
 * thread reads them. Route changes are a separate flag that a test raises and the reader clears.
 */
#include "tolvaran/core/testing/fake_routes.hpp"

namespace tolvaran::platform {

void FakeRouteReader::set_default_route(std::optional<Route> r) {
  std::lock_guard lock(lock_);
  route_ = std::move(r);
}

// Replaces the entry for a known destination, so `egress_` holds one per address.
void FakeRouteReader::set_egress(const IpAddr& dst, std::optional<vpn::Egress> e) {
  std::lock_guard lock(lock_);
  for (auto& [addr, eg] : egress_) {
    if (addr == dst) {
      eg = std::move(e);
      return;
    }
  }
  egress_.emplace_back(dst, std::move(e));
}

void FakeRouteReader::set_gateway_mac(std::optional<std::string> mac) {
  std::lock_guard lock(lock_);
  mac_ = std::move(mac);
}

void FakeRouteReader::set_counters(std::optional<Counters> c) {
  std::lock_guard lock(lock_);
  counters_ = c;
}

int FakeRouteReader::default_route_reads() const {
  std::lock_guard lock(lock_);
  return reads_;
}

std::optional<Route> FakeRouteReader::default_route() {
  std::lock_guard lock(lock_);
  ++reads_;
  return route_;
}

std::optional<vpn::Egress> FakeRouteReader::egress(const IpAddr& dst) {
  std::lock_guard lock(lock_);
  for (const auto& [addr, eg] : egress_) {
    if (addr == dst) return eg;
  }
  return std::nullopt;
}

// Without an IPv4 gateway the stored address is withheld.
std::optional<std::string> FakeRouteReader::gateway_mac(const Route& route) {
  std::lock_guard lock(lock_);
  if (!route.gateway || !route.gateway->is_v4()) return std::nullopt;
  return mac_;
}

std::optional<Counters> FakeRouteReader::counters(const Route&) {
  std::lock_guard lock(lock_);
  return counters_;
}

void FakeRouteChanges::announce() {
  std::lock_guard lock(lock_);
  changed_ = true;
}

// Reading clears the flag, so several announcements between two reads count as one.
bool FakeRouteChanges::changed() {
  std::lock_guard lock(lock_);
  return std::exchange(changed_, false);
}

}  // namespace tolvaran::platform
