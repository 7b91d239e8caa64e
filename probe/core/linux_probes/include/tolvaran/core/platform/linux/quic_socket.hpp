// The Linux UDP socket of one QUIC attempt: bound to the wildcard address of the target's family
// and connected to the target, so that the kernel hands it only the target's datagrams and
// reports the target's port unreachable as ECONNREFUSED.
//
// Included only by its own source and by tests; the probe reaches it through
// `probe::open_quic_socket`.
#pragma once

#include <expected>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr
#include "tolvaran/core/probe/quic.hpp"

namespace tolvaran::platform {

class UdpSocket final : public probe::QuicSocket {
 public:
  static std::expected<UdpSocket, probe::ProbeError> open(const SocketAddr& target);

  SocketAddr local() const override { return local_; }
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> datagram) override;
  std::expected<std::optional<std::vector<std::uint8_t>>, probe::ProbeError> receive(
      std::chrono::nanoseconds wait) override;

 private:
  UdpSocket(UniqueFd fd, SocketAddr local) : fd_(std::move(fd)), local_(local) {}

  UniqueFd fd_;
  SocketAddr local_;
};

}  // namespace tolvaran::platform
