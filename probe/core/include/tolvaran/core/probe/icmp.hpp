// The ICMP echo probe: echo requests to one IPv4 address at the probe's interval (0.2 s at the
// least), each reply time or loss recorded in the instrument's series. It needs no privilege
// where the system allows unprivileged ICMP (SOCK_DGRAM/IPPROTO_ICMP, allowed by
// net.ipv4.ping_group_range); otherwise it falls back to a raw socket when the process may open
// one. Optionally pinned to one interface (the daemon pins its probe of the router). The packet
// format and reply parsing are shared with the paired router-and-anchor probe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tolvaran/core/clock.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/framework.hpp"

namespace tolvaran::probe {

// An interface as the platform layer reports it.
struct Interface {
  std::string name;
  std::uint32_t index = 0;
};

// An open echo socket; closed when dropped.
class EchoSocket {
 public:
  EchoSocket() = default;
  EchoSocket(int fd, bool raw) : fd_(fd), raw_(raw) {}
  EchoSocket(EchoSocket&& o) noexcept : fd_(o.fd_), raw_(o.raw_) { o.fd_ = -1; }
  EchoSocket& operator=(EchoSocket&& o) noexcept;
  EchoSocket(const EchoSocket&) = delete;
  EchoSocket& operator=(const EchoSocket&) = delete;
  ~EchoSocket();

  int fd() const { return fd_; }
  // A raw socket (the fallback): it sees IP headers and every ICMP message of the machine.
  bool raw() const { return raw_; }

 private:
  int fd_ = -1;
  bool raw_ = false;
};

// An IPv4 ICMP socket: the unprivileged datagram kind, or a raw one where ping_group_range
// refuses that and the process may open one. Pinned to `iface` when given; a socket that cannot
// be pinned is closed and the error returned.
std::expected<EchoSocket, ProbeError> open_echo_socket(const std::optional<Interface>& iface);

// Binds the socket to the interface (SO_BINDTOIFINDEX, or SO_BINDTODEVICE where the kernel lacks
// it). An index of 0 fails with "no interface index to pin to".
std::expected<void, ProbeError> pin_to_interface(int fd, const Interface& iface);

// The 64-byte echo request: type 8, code 0, checksum, identifier and sequence (big-endian), the
// token (8 bytes in this machine's byte order) and the bytes 0 to 47.
std::array<std::uint8_t, 64> echo_request(std::uint16_t identifier, std::uint16_t sequence, std::uint64_t token);

// The Internet checksum (RFC 1071) of `bytes`.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// "{message} (os error {n})" for an errno value.
std::string os_error_text(int err);

namespace icmp_unix {

struct Echo {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::uint64_t token = 0;
  friend bool operator==(const Echo&, const Echo&) = default;
};
// A destination-unreachable (3) or time-exceeded (11) message quoting one of our requests.
struct Quoted {
  std::uint8_t type = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::array<std::uint8_t, 4> destination{};  // the quoted IPv4 destination, as on the wire
  friend bool operator==(const Quoted&, const Quoted&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
using EchoReply = std::variant<Echo, Quoted, Other>;

// Reads one received datagram, with or without a leading IPv4 header.
EchoReply parse_reply(std::span<const std::uint8_t> datagram);

// Settles one parsed reply against the outstanding probes: an echo from the target carrying our
// token becomes a reply time (ms, 3 decimals) at wall time `wall`; a quoted request to the
// target becomes a loss at its send time. Anything else is ignored. True when an outstanding
// probe was settled.
bool settle(const EchoReply& reply, const std::optional<platform::IpAddr>& sender, const platform::IpAddr& target,
            std::uint64_t token, Pending& pending, const ProbeControl& control, Instant now, double wall);

// Runs the probe loop until the probe is stopped: success only after a stop, an error when the
// socket cannot be set up. Probes still outstanding at the stop are recorded as lost.
std::expected<void, ProbeError> run(const platform::IpAddr& target, const std::optional<Interface>& iface,
                                    const ProbeControl& control, const clock::Source& clocks = clock::system());

}  // namespace icmp_unix

// The thread's wait after a failed run: 1 s, doubling to 30 s at most.
double next_backoff(double backoff);

// Starts an ICMP probe on a thread named icmp-<key>, which runs the loop again after an error,
// with backoff. With an interface the socket set-up is tried first and its error returned before
// any thread starts.
std::expected<ProbeHandle, ProbeError> spawn_icmp(std::string key, const platform::IpAddr& target,
                                                  const std::optional<Interface>& iface, SeriesRef series,
                                                  double interval, LoadPhase phase);

}  // namespace tolvaran::probe
