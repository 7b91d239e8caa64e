// The QUIC handshake probe: at the probe's interval (0.25 s at the least) it opens a new QUIC
// connection from a fresh UDP socket of its own, and times the first flight: from the first
// datagram sent to the first datagram the engine takes for the connection. The connection is
// closed again at once; no stream is opened. A first answer that came only after the client had
// to send more than its first flight is a loss, as is an attempt without answer or one answered
// by a port unreachable. Errors of this machine (socket, engine, send) are refusals.
//
// The attempt works through two small seams, so that its rules (first flight, deadline,
// unreachable) run on fakes with a ManualSource: `QuicSocket`, the attempt's UDP socket connected
// to the target (the platform's, `open_quic_socket`), and `QuicEngine`, one client connection of
// the QUIC engine (ngtcp2 with GnuTLS, `open_quic_engine`). The attempt reads time only through
// the clocks it is handed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr
#include "tolvaran/core/probe/framework.hpp"

namespace tolvaran::probe {

namespace quic {

// What a probe connects to: the server name (sent as the TLS server name and checked against the
// certificate), and the address and port.
struct Target {
  std::string server_name;
  std::uint16_t port = 0;
  platform::IpAddr address;

  platform::SocketAddr socket() const { return {address, port}; }
};

// The TLS configuration of a probe, shared read-only by all its attempts: TLS 1.3 only, the
// server certificate verified against the system's trust store (and any extra anchors it was
// made with), no client certificate, the application protocol "h3" alone.
class Tls;
using TlsRef = std::shared_ptr<const Tls>;

// Makes the TLS configuration. `extra_anchors_pem` holds certificates (PEM) trusted beside the
// system's, such as a test's own authority; empty for none. An error carries the TLS library's
// text.
std::expected<TlsRef, ProbeError> platform_tls(std::string_view extra_anchors_pem = {});

// The first answer came within the first flight, `ms` after the first send.
struct Answered {
  double ms = 0.0;
  friend bool operator==(const Answered&, const Answered&) = default;
};
enum class LossReason : std::uint8_t {
  silent,         // the deadline passed and the client sent no more than its first flight
  retransmitted,  // the client sent more than its first flight, before an answer or the deadline
  unreachable,    // the target's port refused the datagrams (ICMP port unreachable)
};
struct Lost {
  LossReason reason = LossReason::silent;
  friend bool operator==(const Lost&, const Lost&) = default;
};

// The probe's tallies.
struct Counters {
  std::uint64_t replies = 0;
  std::uint64_t silent = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t unreachable = 0;

  // "Counters { replies: 12, silent: 0, retransmitted: 1, unreachable: 0 }"
  std::string text() const;
  friend bool operator==(const Counters&, const Counters&) = default;
};

}  // namespace quic

using QuicOutcome = std::variant<quic::Answered, quic::Lost>;

// How one attempt is timed.
struct QuicTiming {
  // How long the attempt may wait for the first answer.
  std::chrono::nanoseconds timeout{0};
  // The engine's initial round-trip estimate.
  std::chrono::nanoseconds initial_rtt = std::chrono::milliseconds(333);

  // The timing of an attempt at `interval` seconds: a timeout of 90 % of the interval, at most
  // 0.9 s and at least 0.05 s.
  static QuicTiming for_interval(double interval);
};

// The largest datagram the probe sends or reads.
inline constexpr std::size_t quic_datagram_max = 4096;

// One attempt's UDP socket, bound to the wildcard address of the target's family and connected
// to the target.
class QuicSocket {
 public:
  virtual ~QuicSocket() = default;
  // The socket's own address.
  virtual platform::SocketAddr local() const = 0;
  // Sends one datagram to the target.
  virtual std::expected<void, ProbeError> send(std::span<const std::uint8_t> datagram) = 0;
  // Waits at most `wait` for one datagram (longer ones are cut to `quic_datagram_max`); empty
  // when none came in time. The error ECONNREFUSED means the target's port refused an earlier
  // datagram.
  virtual std::expected<std::optional<std::vector<std::uint8_t>>, ProbeError> receive(
      std::chrono::nanoseconds wait) = 0;
};

// One client connection of the QUIC engine, driven by hand on the probe's thread. Times are
// instants of the attempt's monotonic clock.
class QuicEngine {
 public:
  virtual ~QuicEngine() = default;
  // Writes the next datagram to send at `now` into `out`; 0 when there is none. An error is a
  // failure of the engine.
  virtual std::expected<std::size_t, ProbeError> write(std::span<std::uint8_t> out, Instant now) = 0;
  // Gives the engine a datagram from the target, received at `now`. True when the engine took a
  // packet of it for the connection; false when it dropped it.
  virtual bool read(std::span<const std::uint8_t> datagram, Instant now) = 0;
  // When the connection's next timer runs out; none when no timer is set.
  virtual std::optional<Instant> next_timer() const = 0;
  // Lets the connection handle its timer at `now` (a retransmission, say).
  virtual std::expected<void, ProbeError> handle_timer(Instant now) = 0;
  // Closes the connection with error code 0 and no reason; writes the closing datagram into
  // `out` and returns its size, 0 when there is none.
  virtual std::size_t close(std::span<std::uint8_t> out, Instant now) = 0;
};

// Opens the two seams of one attempt.
struct QuicOpener {
  std::function<std::expected<std::unique_ptr<QuicSocket>, ProbeError>(const platform::SocketAddr& target)> socket;
  // A client connection at `now` from `local` to the target, with the given TLS configuration
  // and timing.
  std::function<std::expected<std::unique_ptr<QuicEngine>, ProbeError>(
      const quic::Target& target, const platform::SocketAddr& local, const quic::TlsRef& tls,
      const QuicTiming& timing, Instant now)>
      engine;
};

// The platform's UDP socket. Defined with the platform's socket code.
std::expected<std::unique_ptr<QuicSocket>, ProbeError> open_quic_socket(const platform::SocketAddr& target);
// The engine (ngtcp2 with GnuTLS). Refuses a missing TLS configuration and a server name that is
// neither a DNS name nor an address.
std::expected<std::unique_ptr<QuicEngine>, ProbeError> open_quic_engine(const quic::Target& target,
                                                                        const platform::SocketAddr& local,
                                                                        const quic::TlsRef& tls,
                                                                        const QuicTiming& timing, Instant now);
// The real seams.
QuicOpener quic_transport();

namespace quic {

// One attempt, on `clocks`. An error is a failure of this machine (socket, engine or send).
std::expected<QuicOutcome, ProbeError> handshake(const Target& target, const TlsRef& tls, const QuicTiming& timing,
                                                 const clock::Source& clocks,
                                                 const QuicOpener& open = quic_transport());

// The probe loop: an attempt per turn at the control's interval until the probe is stopped, on
// the control's clocks. Returns the tallies.
Counters run(const Target& target, const ProbeControl& control, const TlsRef& tls,
             const QuicOpener& open = quic_transport());

// The probe thread's body: `run`, then the line "quic probe to {address} stopped: {tallies}"
// (debug).
void run_and_report(const Target& target, const ProbeControl& control, const TlsRef& tls,
                    const QuicOpener& open = quic_transport());

}  // namespace quic

// Starts a QUIC probe on a thread named quic-<key>, described by the target's socket address. The
// TLS configuration is made first (with `extra_anchors_pem` trusted beside the system's); its
// error is returned before any thread starts.
std::expected<ProbeHandle, ProbeError> spawn_quic(std::string key, const quic::Target& target, SeriesRef series,
                                                  LoadPhase phase, double interval,
                                                  std::string_view extra_anchors_pem = {});

}  // namespace tolvaran::probe
