// The Linux ICMP echo socket, the real transport of the echo probes: the unprivileged datagram
// kind (SOCK_DGRAM/IPPROTO_ICMP, allowed by net.ipv4.ping_group_range), or a raw socket where that
// is refused and the process may open one; optionally pinned to one interface.
//
// Included only by its own source and by tests; the probes reach it through
// `probe::open_echo_transport`.
#pragma once

#include <deque>
#include <expected>
#include <optional>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/icmp.hpp"

namespace tolvaran::platform {

class EchoSocket final : public probe::EchoTransport {
 public:
  // An IPv4 ICMP socket to `target`, pinned to `iface` when given; a socket that cannot be set up
  // is closed and the error returned. An IPv6 target fails with "IPv6 ICMP is not implemented
  // yet".
  static std::expected<EchoSocket, probe::ProbeError> open(const IpAddr& target,
                                                          const std::optional<probe::Interface>& iface);

  // A raw socket (the fallback): it sees IP headers and every ICMP message of the machine.
  bool raw() const { return raw_; }
  int fd() const { return fd_.get(); }

  // On a raw socket the low 16 bits of the process id; on a datagram socket the identifier the
  // kernel gave the socket, which it writes into every request in place of ours.
  std::uint16_t identifier() const override { return identifier_; }
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> packet) override;
  // Reads one datagram, or the ICMP errors the kernel queued for a datagram socket (each one
  // quoting the request it answers), which come out one a call. A datagram carries the kernel's
  // arrival time (SO_TIMESTAMPNS).
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(std::chrono::nanoseconds wait) override;
  // Messages already read from the socket that `receive` has still to hand out.
  bool has_queued() const { return !queued_.empty(); }

 private:
  EchoSocket(UniqueFd fd, bool raw, const IpAddr& target, std::uint16_t identifier)
      : fd_(std::move(fd)), raw_(raw), target_(target), identifier_(identifier) {}
  void read_error_queue();

  UniqueFd fd_;
  bool raw_ = false;
  IpAddr target_;
  std::uint16_t identifier_ = 0;
  std::deque<probe::Received> queued_;
};

// Binds the socket to the interface (SO_BINDTOIFINDEX, or SO_BINDTODEVICE where the kernel lacks
// it). An index of 0 fails with "no interface index to pin to".
std::expected<void, probe::ProbeError> pin_to_interface(int fd, const probe::Interface& iface);

}  // namespace tolvaran::platform
