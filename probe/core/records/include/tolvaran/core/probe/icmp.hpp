// The ICMP echo probe: echo requests to one IPv4 address at the probe's interval (0.2 s at the
// least), each reply time or loss recorded in the instrument's series. Optionally pinned to one
// interface (the daemon pins its probe of the router). The packet format and reply parsing are
// shared with the paired router-and-anchor probe.
//
// The loop's rules (sending on the stream schedule, expiry of unanswered probes as losses,
// refusals, the stall rule, the retry backoff) work through a small transport, `EchoTransport`:
// the real one is the platform's ICMP socket (`open_echo_transport`); tests hand the loop a
// scripted one and a ManualSource, so every rule runs without a network and without real time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/framework.hpp"

namespace tolvaran::probe {

// An interface as the platform layer reports it.
struct Interface {
  std::string name;
  std::uint32_t index = 0;
};

// The 64-byte echo request: type 8, code 0, checksum, identifier and sequence (big-endian), the
// token (8 bytes in this machine's byte order) and the bytes 0 to 47.
std::array<std::uint8_t, 64> echo_request(std::uint16_t identifier, std::uint16_t sequence, std::uint64_t token);

// The Internet checksum (RFC 1071) of `bytes`.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

namespace icmp_unix {

struct Echo {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::uint64_t token = 0;
  friend bool operator==(const Echo&, const Echo&) = default;
};
// A destination-unreachable (3) or time-exceeded (11) message quoting an echo request.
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

}  // namespace icmp_unix

// One message a transport received: what it says, who sent it (empty when not known), and when
// it arrived by the kernel's timestamp, in wall-clock seconds (CLOCK_REALTIME; empty when the
// transport has none).
struct Received {
  icmp_unix::EchoReply reply;
  std::optional<platform::IpAddr> sender;
  std::optional<double> arrived;
  friend bool operator==(const Received&, const Received&) = default;
};

// When an echo request left: the monotonic instant read right after the send (expiry and the
// fallback figure) and the wall-clock reading taken immediately before it.
struct SendStamp {
  Instant after;
  double wall_before = 0.0;
};

// When its answer came: the monotonic instant read after the read returned, and the kernel's
// arrival time when the transport gave one.
struct ReplyStamp {
  Instant read;
  std::optional<double> arrived;
};

// The round trip of one echo in ms, not rounded. From the kernel's arrival time less the wall
// reading before the send, so that the time this thread took to get to the reply is not counted
// as network delay; from the monotonic readings when there is no kernel time, or when the two
// figures differ by more than 1 s or the wall figure is negative (the wall clock stepped).
double echo_round_trip_ms(const SendStamp& sent, const ReplyStamp& reply);

// What the echo loop needs of a socket: one open socket to one target, for one run of the loop.
class EchoTransport {
 public:
  virtual ~EchoTransport() = default;
  // The identifier the requests carry on the wire. An error message quoting another identifier
  // is about another program's request.
  virtual std::uint16_t identifier() const = 0;
  // Sends one echo request to the target. An error means the request did not leave this machine
  // (a refusal).
  virtual std::expected<void, ProbeError> send(std::span<const std::uint8_t> packet) = 0;
  // Waits at most `wait` for one message (a reply, or an ICMP error about a request); empty when
  // none came. An error is a failed read, which the loop only logs.
  virtual std::expected<std::optional<Received>, ProbeError> receive(std::chrono::nanoseconds wait) = 0;
};

// Opens the transport of one run of the loop, to `target`, pinned to `iface` when given.
using EchoOpener = std::function<std::expected<std::unique_ptr<EchoTransport>, ProbeError>(
    const platform::IpAddr& target, const std::optional<Interface>& iface)>;

// The platform's ICMP socket: the unprivileged datagram kind, or a raw one where the system
// refuses that and the process may open one; pinned to `iface` when given. Defined with the
// platform's socket code.
std::expected<std::unique_ptr<EchoTransport>, ProbeError> open_echo_transport(const platform::IpAddr& target,
                                                                              const std::optional<Interface>& iface);

// Which ICMP socket this process gets: the unprivileged datagram kind, or the raw fallback.
enum class EchoSocketKind : std::uint8_t { datagram, raw };

// Opens an IPv4 ICMP socket exactly as the echo probe does, and closes it at once: which kind
// this process gets, or the probe's refusal (which names net.ipv4.ping_group_range when neither
// kind opens). Defined with the platform's socket code.
std::expected<EchoSocketKind, ProbeError> open_echo_socket();

namespace icmp_unix {

// A random 64-bit token from the system's strong random source, drawn once per socket: a reply
// carrying another token is not ours.
std::uint64_t draw_token();

// What a loop knows of its own requests, to tell its messages from everyone else's.
struct Ours {
  platform::IpAddr target;
  std::uint16_t identifier = 0;
  std::uint64_t token = 0;
};

// What a received message says about one of our requests: its reply, or an error message
// quoting it.
struct Answer {
  enum class Kind : std::uint8_t { reply, quoted };
  Kind kind = Kind::reply;
  std::uint16_t sequence = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// An echo from the target carrying our token is a reply (the identifier is not compared:
// datagram sockets rewrite it); an error message quoting a request with our identifier to the
// target is about one of ours. Anything else, such as an error about another program's request
// seen on a raw socket, is not ours.
std::optional<Answer> match(const Received& message, const Ours& ours);

// Settles one received message against the outstanding probes: a reply (see `match`) becomes a
// reply time (ms, 3 decimals, `echo_round_trip_ms` with `now` as the read instant) at wall time
// `wall`; an error message quoting one of our requests becomes a loss at its send time. Anything
// else is ignored. True when an outstanding probe was settled.
bool settle(const Received& message, const Ours& ours, Pending& pending, const ProbeControl& control, Instant now,
            double wall);

// One run of the loop: opens a transport and probes until the probe is stopped, on the
// control's clocks. Success only after a stop; an error when the target is IPv6 or the transport
// cannot be opened. Probes still outstanding at the stop are recorded as lost.
std::expected<void, ProbeError> run(const platform::IpAddr& target, const std::optional<Interface>& iface,
                                    const ProbeControl& control, const EchoOpener& open = open_echo_transport);

// The probe thread's body: `run` again and again until the probe is stopped, waiting after a
// failed run for a backoff of 1 s that doubles up to 30 s.
void run_with_backoff(const platform::IpAddr& target, const std::optional<Interface>& iface,
                      const ProbeControl& control, const EchoOpener& open = open_echo_transport);

}  // namespace icmp_unix

// The thread's wait after a failed run: 1 s, doubling to 30 s at most.
double next_backoff(double backoff);

// Starts an ICMP probe on a thread named icmp-<key>, which runs the loop again after an error,
// with backoff. With an interface the transport is opened once first, and its error returned
// before any thread starts.
std::expected<ProbeHandle, ProbeError> spawn_icmp(std::string key, const platform::IpAddr& target,
                                                  const std::optional<Interface>& iface, SeriesRef series,
                                                  double interval, LoadPhase phase);

}  // namespace tolvaran::probe
