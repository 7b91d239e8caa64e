// The Linux UDP socket of one DNS exchange, the real transport of the DNS client: bound to the
// unspecified address of the resolver's family, connected to the resolver (so the kernel passes
// on only the resolver's datagrams, and reports a closed port as a failed read), with its
// receive timeout set.
//
// Included only by its own source and by tests; the DNS client reaches it through
// `probe::open_dns_transport`.
#pragma once

#include <chrono>
#include <expected>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/resolvers.hpp"
#include "tolvaran/core/probe/dns_common.hpp"

namespace tolvaran::platform {

class DnsSocket final : public probe::DnsTransport {
 public:
  // A socket connected to `resolver` whose reads wait at most `wait` (at least 1 µs: the kernel
  // reads a zero timeout as none). A socket that cannot be set up is closed and the error
  // returned.
  static std::expected<DnsSocket, probe::ProbeError> open(const SocketAddr& resolver, std::chrono::nanoseconds wait);

  int fd() const { return fd_.get(); }

  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> query) override;
  std::expected<probe::Bytes, probe::ProbeError> receive() override;

 private:
  explicit DnsSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace tolvaran::platform
