/*
 * Keeps one echo socket towards the router and one towards the anchor, and waits on both at once.
 * open_pair_transport() opens the two through EchoPair::open() and returns them behind the
 * PairTransport interface.
 */
#include "tolvaran/core/platform/linux/pair_socket.hpp"

#include <poll.h>

#include <algorithm>

#include "tolvaran/base/deadline.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::platform {

std::expected<EchoPair, probe::ProbeError> EchoPair::open(const IpAddr& router, const IpAddr& anchor,
                                                          const std::optional<probe::Interface>& iface) {
  EchoSocket router_socket = TOLVARAN_TRY(EchoSocket::open(router, iface));
  // The interface is passed on for the router's socket alone; the anchor's is opened without one.
  EchoSocket anchor_socket = TOLVARAN_TRY(EchoSocket::open(anchor, std::nullopt));
  return EchoPair(std::move(router_socket), std::move(anchor_socket));
}

// Queued messages are checked first because poll() cannot see what has already left the kernel,
// and the wait could run its full time for nothing. A failed wait gives false, just like a
// timeout.
bool EchoPair::wait(std::chrono::nanoseconds wait) {
  // Error messages already read off a socket's error queue are waiting to be handed out.
  if (router_.has_queued() || anchor_.has_queued()) return true;
  pollfd p[2] = {{router_.fd(), POLLIN, 0}, {anchor_.fd(), POLLIN, 0}};
  return wait_ready(p, deadline_in(wait)).value_or(0) > 0;
}

}  // namespace tolvaran::platform

namespace tolvaran::probe {

std::expected<std::unique_ptr<PairTransport>, ProbeError> open_pair_transport(const platform::IpAddr& router,
                                                                              const platform::IpAddr& anchor,
                                                                              const std::optional<Interface>& iface) {
  auto pair = TOLVARAN_TRY(platform::EchoPair::open(router, anchor, iface));
  return std::make_unique<platform::EchoPair>(std::move(pair));
}

}  // namespace tolvaran::probe
