// The Linux sockets of the paired probe: two ICMP echo sockets (with the echo socket's raw
// fallback and kernel timestamps), the router's pinned to an interface when one is given, the
// anchor's following the routing table, watched together.
//
// Included only by its own source and by tests; the probe reaches it through
// `probe::open_pair_transport`.
#pragma once

#include <expected>
#include <optional>

#include "tolvaran/core/platform/linux/icmp_socket.hpp"
#include "tolvaran/core/probe/pair.hpp"

namespace tolvaran::platform {

class EchoPair final : public probe::PairTransport {
 public:
  // Opens the router's socket (pinned to `iface` when given), then the anchor's; on a failure
  // the socket opened so far is closed and the error returned.
  static std::expected<EchoPair, probe::ProbeError> open(const IpAddr& router, const IpAddr& anchor,
                                                        const std::optional<probe::Interface>& iface);

  std::uint16_t identifier(probe::pair::Side side) const override { return socket(side).identifier(); }
  std::expected<void, probe::ProbeError> send(probe::pair::Side side, std::span<const std::uint8_t> packet) override {
    return side_socket(side).send(packet);
  }
  // Polls both sockets, for whole milliseconds (rounded down).
  bool wait(std::chrono::nanoseconds wait) override;
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(probe::pair::Side side) override {
    return side_socket(side).receive(std::chrono::nanoseconds{0});
  }

  const EchoSocket& socket(probe::pair::Side side) const {
    return side == probe::pair::Side::router ? router_ : anchor_;
  }

 private:
  EchoPair(EchoSocket router, EchoSocket anchor) : router_(std::move(router)), anchor_(std::move(anchor)) {}
  EchoSocket& side_socket(probe::pair::Side side) { return side == probe::pair::Side::router ? router_ : anchor_; }

  EchoSocket router_;
  EchoSocket anchor_;
};

}  // namespace tolvaran::platform
