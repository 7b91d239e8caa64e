/*
 * Measures an IPv4 target with ICMP echo requests on Linux, recording a round trip for a reply and
 * a loss for an ICMP error. spawn_icmp() starts a thread that calls run() and, when run() fails,
 * calls it again after a growing pause. run() sends on a schedule and keeps each request in
 * `pending`; parse_reply() decodes what arrives and settle() matches it to its request. Errors
 * reach a datagram socket through its error queue and a raw socket as ordinary packets, and both
 * ways end in settle().
 */
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/model/log.hpp"
#include "tolvaran/model/round.hpp"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace tolvaran::probe {
namespace {

using platform::IpAddr;

constexpr std::string_view loop_target = "tolvaran_core::probe::icmp_unix";
constexpr std::string_view thread_target = "tolvaran_core::probe";

std::unexpected<ProbeError> fail(std::string text) { return std::unexpected(ProbeError{std::move(text)}); }

// Reads in network byte order without a bounds check, so callers must first make sure that at + 1
// is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint64_t draw_token() {
  std::uint64_t token = 0;
  std::size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&token);
  while (got < sizeof token) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, hence the loop
    // and the moving offset.
    ssize_t n = ::getrandom(p + got, sizeof token - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return token;
}

std::string backoff_text(double seconds) { return std::to_string(static_cast<long long>(std::llround(seconds))); }

// Reads the ICMP errors that the kernel queued for a datagram socket (IP_RECVERR): each one
// quotes the request it answers.
void read_error_queue(int fd, const IpAddr& target, std::uint64_t token, Pending& pending, const ProbeControl& control) {
  // The cap keeps a flood of queued errors from holding up the sending loop. Normally the loop
  // ends earlier, when recvmsg finds the queue empty and returns -1.
  for (int i = 0; i < 64; ++i) {
    std::uint8_t data[1500];
    alignas(cmsghdr) char ctrl[512];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee{};
      // Copied out instead of cast, so the access does not depend on how the control data is
      // aligned.
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // Type 3 is destination unreachable and 11 is time exceeded. The length test covers the
      // 8-byte ICMP header that is read below.
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP || (ee.ee_type != 3 && ee.ee_type != 11) || n < 8) continue;
      // The payload is our own request as sent; the name is its destination.
      std::span<const std::uint8_t> req(data, static_cast<std::size_t>(n));
      if (req[0] != 8) continue;
      icmp_unix::Quoted q;
      q.type = ee.ee_type;
      q.identifier = be16(req, 4);
      q.sequence = be16(req, 6);
      std::memcpy(q.destination.data(), &from.sin_addr, 4);
      // No sender is passed, because settle() judges a quoted request by its destination alone.
      icmp_unix::settle(q, std::nullopt, target, token, pending, control, Mono::now(), wall_now());
    }
  }
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here. Without the self-assignment test the object would close its own socket.
EchoSocket& EchoSocket::operator=(EchoSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    raw_ = o.raw_;
    o.fd_ = -1;
  }
  return *this;
}

EchoSocket::~EchoSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<void, ProbeError> pin_to_interface(int fd, const Interface& iface) {
  // Index 0 would tell the kernel to remove a binding, and the socket would then silently use any
  // interface.
  if (iface.index == 0) return fail("no interface index to pin to");
  const int index = static_cast<int>(iface.index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  const int err = errno;
  // Only ENOPROTOOPT means that the kernel lacks the option; another error is a real refusal,
  // which the name form must not hide.
  if (err != ENOPROTOOPT) return fail(os_error_text(err));
  // Kernels before 5.0 know only the name form.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(), static_cast<socklen_t>(iface.name.size())) == 0) {
    return {};
  }
  return fail(os_error_text(errno));
}

// Tries the datagram ICMP socket first, as it needs no capability, and falls back to a raw one
// only on a permission error. `sock` owns the descriptor as soon as it is open, so the error
// return after a failed pin closes it.
std::expected<EchoSocket, ProbeError> open_echo_socket(const std::optional<Interface>& iface) {
  EchoSocket sock;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    sock = EchoSocket(fd, false);
  } else {
    const int dgram_err = errno;
    if (dgram_err != EACCES && dgram_err != EPERM) return fail(os_error_text(dgram_err));
    // Unprivileged ICMP is switched off for this group; a raw socket works where the process
    // holds CAP_NET_RAW.
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      const int raw_err = errno;
      if (raw_err == EPERM || raw_err == EACCES) {
        return fail("unprivileged ICMP is switched off on this machine by net.ipv4.ping_group_range, "
                    "and this process may not open a raw ICMP socket (" + os_error_text(dgram_err) + ")");
      }
      return fail(os_error_text(raw_err));
    }
    sock = EchoSocket(fd, true);
    // Only the three types the probe reads; the machine's other ICMP traffic stays out.
    icmp_filter filter{};
    // A set bit blocks its ICMP type, so the mask is inverted: bits 0, 3 and 11 make 0x809, and
    // the filter becomes 0xFFFFF7F6.
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  if (iface) {
    if (auto pinned = pin_to_interface(sock.fd(), *iface); !pinned) return std::unexpected(pinned.error());
  }
  return sock;
}

// Adds the bytes as big-endian 16-bit words, folds the carries back in and inverts the result; an
// odd last byte counts as the high half of a word. For FF FF 00 02 the sum is 0x10001, which folds
// to 0x0002 and gives 0xFFFD.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Lays out an 8-byte ICMP header, the 8-byte token and 48 filler bytes counting up from 0. The
// token is copied in the machine's own byte order, which works because parse_reply() copies it
// back the same way.
std::array<std::uint8_t, 64> echo_request(std::uint16_t identifier, std::uint16_t sequence, std::uint64_t token) {
  std::array<std::uint8_t, 64> p{};
  p[0] = 8;
  p[1] = 0;
  p[4] = static_cast<std::uint8_t>(identifier >> 8);
  p[5] = static_cast<std::uint8_t>(identifier);
  p[6] = static_cast<std::uint8_t>(sequence >> 8);
  p[7] = static_cast<std::uint8_t>(sequence);
  std::memcpy(p.data() + 8, &token, 8);
  for (std::uint8_t i = 0; i < 48; ++i) p[16 + i] = i;
  // Must come after every other byte is set, and while bytes 2 and 3 are still zero, since the
  // checksum is defined over a zero checksum field.
  const std::uint16_t sum = internet_checksum(p);
  p[2] = static_cast<std::uint8_t>(sum >> 8);
  p[3] = static_cast<std::uint8_t>(sum);
  return p;
}

// Starting from 1 the pauses run 2, 4, 8, 16 and then stay at 30, because 32 is over the cap.
double next_backoff(double backoff) { return std::min(backoff * 2.0, 30.0); }

namespace icmp_unix {

// Accepts a message with or without its outer IPv4 header, since raw sockets deliver the header.
// Anything too short, or of a type not read here, becomes Other, which settle() ignores.
EchoReply parse_reply(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n == 0) return Other{};
  std::size_t start = 0;
  // The high half of the first byte is 4 for an IPv4 header but 0 for ICMP types 0, 3 and 11,
  // which tells the two forms apart. The low half counts 4-byte words: 0x45 gives 5 * 4 = 20.
  if ((d[0] >> 4) == 4 && n >= 20) start = static_cast<std::size_t>(d[0] & 0x0F) * 4;
  if (n < start + 8) return Other{};
  const std::uint8_t type = d[start];
  if (type == 0) {
    if (n < start + 16) return Other{};
    Echo e;
    e.identifier = be16(d, start + 4);
    e.sequence = be16(d, start + 6);
    std::memcpy(&e.token, d.data() + start + 8, 8);
    return e;
  }
  if (type == 3 || type == 11) {
    // 28 is the error's 8-byte ICMP header plus the smallest IPv4 header, 20 bytes, of the packet
    // it quotes.
    if (n < start + 28) return Other{};
    const std::size_t inner = start + 8;
    const std::size_t inner_len = static_cast<std::size_t>(d[inner] & 0x0F) * 4;
    const std::size_t quoted = inner + inner_len;
    // Errors quote at least the first 8 bytes after the inner IP header, enough for type,
    // identifier and sequence but not for the token. With a 20-byte inner header the message must
    // reach start + 36.
    if (n < quoted + 8 || d[quoted] != 8) return Other{};
    Quoted q;
    q.type = type;
    q.identifier = be16(d, quoted + 4);
    q.sequence = be16(d, quoted + 6);
    // The destination is at offset 16 of the quoted IPv4 header, which itself begins 8 bytes into
    // the message: 8 + 16 = 24.
    std::memcpy(q.destination.data(), d.data() + start + 24, 4);
    return q;
  }
  return Other{};
}

// Returns true only when the message settled a request that was still pending; a stranger's
// message, or one whose sequence has no entry, returns false and records nothing.
bool settle(const EchoReply& reply, const std::optional<IpAddr>& sender, const IpAddr& target, std::uint64_t token,
            Pending& pending, const ProbeControl& control, Instant now, double wall) {
  if (const auto* e = std::get_if<Echo>(&reply)) {
    // A raw socket also sees replies meant for other programs, so both the sender and the token
    // must match. The identifier is not compared, because on a datagram socket the kernel puts in
    // its own.
    if (!sender || !sender->is_v4() || *sender != target || e->token != token) return false;
    auto entry = pending.take(e->sequence);
    if (!entry) return false;
    const double ms = std::chrono::duration<double, std::milli>(now - entry->sent).count();
    // A round trip is recorded at the wall time passed in, the moment of arrival, whereas the loss
    // below is recorded at the time the request was sent.
    control.add(wall, round_half_even(3, std::max(ms, 0.0)));
    return true;
  }
  if (const auto* q = std::get_if<Quoted>(&reply)) {
    // An error usually comes from a router on the way, so the quoted destination is compared with
    // the target, not the sender.
    if (IpAddr::v4_bytes(q->destination.data()) != target) return false;
    auto entry = pending.take(q->sequence);
    if (!entry) return false;
    control.add(entry->wall, std::nullopt);
    return true;
  }
  return false;
}

// Returns an error only for an unsupported target or a failed set-up. Later send and receive
// failures are logged and the loop carries on, so a normal return means that the control was
// stopped.
std::expected<void, ProbeError> run(const IpAddr& target, const std::optional<Interface>& iface,
                                    const ProbeControl& control, const clock::Source& clocks) {
  auto log = log::get(loop_target);
  if (!target.is_v4()) return fail("IPv6 ICMP is not implemented yet");
  auto opened = open_echo_socket(iface);
  if (!opened) return std::unexpected(opened.error());
  EchoSocket sock = std::move(*opened);
  const int fd = sock.fd();

  timeval tv{0, 250000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error_text(errno));
  if (!sock.raw()) {
    // ICMP errors about our requests arrive on the error queue of a datagram socket.
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  }

  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = 0;
  std::memcpy(&dest.sin_addr, target.data(), 4);
  const std::string target_text = target.text();
  const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
  // Drawn once per run, so late replies to an earlier run's requests do not match.
  const std::uint64_t token = draw_token();
  std::uint32_t counter = 0;
  Pending pending;
  StreamSchedule schedule(clocks.mono(), clocks.awake());

  while (!control.stopped()) {
    const double interval = control.interval();
    const auto turn = schedule.begin_turn(clocks.mono(), clocks.awake(), interval);
    // Requests caught in a stall are cleared without a result, so the pause itself is not counted
    // as loss.
    if (turn.stalled) {
      if (!pending.empty()) {
        log->debug("icmp to {}: {} probe(s) outstanding across a stall, forgotten", target_text, pending.size());
      }
      pending.clear();
    }

    if (schedule.send_due(clocks.mono())) {
      // Advances even if the send then fails. Only the low 16 bits go into the packet, so request
      // 65536 carries sequence 0.
      ++counter;
      const auto packet = echo_request(identifier, static_cast<std::uint16_t>(counter), token);
      const double wall = clocks.wall();
      const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
      if (sent < 0) {
        const std::string err = os_error_text(errno);
        if (control.refused(err, wall)) {
          log->warn("icmp to {}: the send was refused ({}); this machine is not putting probes on the wire, so the "
                    "leg reads unknown \u2014 it is not packet loss and not the router",
                    target_text, err);
        } else {
          log->debug("icmp send to {}: {}", target_text, err);
        }
      } else {
        // Taken once sendto has returned, so time spent inside the call is not part of the round
        // trip.
        const Instant after = clocks.mono();
        control.transmitted();
        pending.push(static_cast<std::uint16_t>(counter), after, wall);
      }
      schedule.sent(clocks.mono(), interval);
    }

    if (!pending.empty()) {
      const auto wait = reply_wait(clocks.mono(), schedule.next_send(), pending.next_expiry(turn.limit));
      pollfd p{fd, POLLIN, 0};
      // poll takes whole milliseconds. Rounding up matters: a wait of 0.4 ms cut down to 0 would
      // make the loop spin until the time came.
      const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      // Queued errors are read first. The recvfrom below may then find nothing, which is why it
      // does not block and EAGAIN is not logged.
      if (ready > 0 && (p.revents & POLLERR) && !sock.raw()) read_error_queue(fd, target, token, pending, control);
      if (ready > 0) {
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) log->debug("icmp recv: {}", os_error_text(errno));
        } else {
          std::optional<IpAddr> sender;
          if (fromlen >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
            sender = IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&from.sin_addr));
          }
          const auto reply = parse_reply(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
          settle(reply, sender, target, token, pending, control, clocks.mono(), clocks.wall());
        }
      } else if (ready < 0 && errno != EINTR) {
        log->debug("icmp recv: {}", os_error_text(errno));
      }
      // Expiry comes after reading, so a reply that has already arrived is matched before its
      // request can be given up.
      pending.expire(control, turn.limit, clocks.mono());
    } else {
      // With nothing outstanding there is no reply to poll for, so the loop sleeps until the next
      // send; a send time already past becomes a sleep of zero.
      const Instant now = clocks.mono();
      const Instant next = schedule.next_send();
      control.sleep(next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now)
                               : std::chrono::nanoseconds{0});
    }
  }

  pending.drain_as_lost(control);
  return {};
}

}  // namespace icmp_unix

// Reports a set-up failure directly only if an interface was given. Without one, such a failure
// shows up only as a warning from the probe's thread, which keeps retrying.
std::expected<ProbeHandle, ProbeError> spawn_icmp(std::string key, const IpAddr& target,
                                                  const std::optional<Interface>& iface, SeriesRef series,
                                                  double interval, LoadPhase phase) {
  if (iface) {
    // Try the set-up once, so a socket that cannot be pinned is reported before any thread.
    auto test = open_echo_socket(iface);
    if (!test) return std::unexpected(test.error());
  }
  std::string description = iface ? target.text() + " on " + iface->name : target.text();
  ProbeControl control = ProbeControl::make(std::move(series), std::move(phase), at_least(interval, kind_minimum(bench::Kind::icmp)));
  auto log = log::get(thread_target);
  return start_probe(bench::Kind::icmp, key, std::move(description), "icmp-" + key, control,
                     [target, iface, log](const ProbeControl& c) {
                       double backoff = 1.0;
                       while (!c.stopped()) {
                         auto r = icmp_unix::run(target, iface, c);
                         // Checked before the result, so a stop that arrives while run() is
                         // failing ends the thread without a warning or another pause.
                         if (c.stopped()) return;
                         if (r) continue;
                         log->warn("icmp probe to {}: {}; retrying in {} s", target.text(), r.error().text,
                                   backoff_text(backoff));
                         c.sleep_seconds(backoff);
                         backoff = next_backoff(backoff);
                       }
                     });
}

}  // namespace tolvaran::probe
