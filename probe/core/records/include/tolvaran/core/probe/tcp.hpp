// The TCP connect probe: one connect to one target per turn, at the probe's interval (0.25 s at
// the least), closed as soon as it is made. A connect's time is its sample; a connect that failed
// on the network is a loss; one that never left this machine (or a name that does not resolve)
// is a refusal, not a loss. A connect 900 ms or more slower than the median of the recent ones
// counts as lost too (see retransmits.hpp): its SYN was retransmitted.
//
// The loop works through a small transport, `TcpTransport` (resolve a name, connect once), and
// reads time only through the control's clocks: the real transport is the platform's resolver
// and TCP socket (`open_tcp_transport`); tests hand the loop a scripted one on a ManualSource.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr
#include "tolvaran/core/probe/framework.hpp"

namespace tolvaran::probe {

namespace tcp {

// The target gave no socket address.
struct Unresolved {
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};
// The connect failed in a way that shows it never reached the network.
struct NotSent {
  ProbeError error;
  friend bool operator==(const NotSent&, const NotSent&) = default;
};
// The connect failed on the network: a time-out, a refusal by the far end, any other error.
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The connection was made, in `ms` milliseconds.
struct Connected {
  double ms = 0.0;
  friend bool operator==(const Connected&, const Connected&) = default;
};

// How long one connect may take before it counts as failed.
inline constexpr std::chrono::seconds connect_timeout{2};
// How long one name lookup may take before it counts as failed.
inline constexpr std::chrono::seconds lookup_limit{2};
// A connect time above this spans a freeze of the process or the computer: no sample.
inline constexpr double freeze_ms = 2500.0;

}  // namespace tcp

using ConnectOutcome = std::variant<tcp::Unresolved, tcp::NotSent, tcp::Failed, tcp::Connected>;

// What the TCP loop needs of the network: for one run of the loop, to one target.
class TcpTransport {
 public:
  virtual ~TcpTransport() = default;
  // The first socket address of `host` and `port`; an address literal needs no lookup. None
  // when the name does not resolve, or its lookup failed or took longer than `tcp::lookup_limit`.
  virtual std::optional<platform::SocketAddr> resolve(const std::string& host, std::uint16_t port) = 0;
  // Connects to `to` with a time-out of `tcp::connect_timeout` and closes the connection at once.
  // The error carries the system's error number (ETIMEDOUT for the time-out).
  virtual std::expected<void, ProbeError> connect(const platform::SocketAddr& to) = 0;
};

// Opens the transport of one run of the loop; its waits read `clocks`.
using TcpOpener = std::function<std::unique_ptr<TcpTransport>(const clock::Source& clocks)>;

// The platform's resolver (bounded, at most one lookup in flight) and TCP socket. Defined with
// the platform's socket code.
std::unique_ptr<TcpTransport> open_tcp_transport(const clock::Source& clocks);

namespace tcp {

// One attempt: resolve, then connect, timed on `clocks`' monotonic clock from just before the
// connect to just after it.
ConnectOutcome handshake(const std::string& host, std::uint16_t port, TcpTransport& net, const clock::Source& clocks);

// Whether a failed connect never reached the network: permission refused (EACCES, EPERM), no
// route to the network (ENETUNREACH), no such local address (EADDRNOTAVAIL) or the network down
// (ENETDOWN); host unreachable (EHOSTUNREACH) only when it came back within 20 ms (the local
// table knew it at once, no neighbour was asked). Time-outs and refusals by the far end reached
// it.
bool never_reached_the_wire(const ProbeError& error, double ms);

// The probe loop: a connect per turn at the control's interval until the probe is stopped.
void run(const std::string& host, std::uint16_t port, const ProbeControl& control,
         const TcpOpener& open = open_tcp_transport);

}  // namespace tcp

// Starts a TCP probe on a thread named tcp-<key>, described as "host:port".
std::expected<ProbeHandle, ProbeError> spawn_tcp(std::string key, std::string host, std::uint16_t port,
                                                 double interval, SeriesRef series, LoadPhase phase);

}  // namespace tolvaran::probe
