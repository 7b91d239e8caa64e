/*
 * Sends ICMP echo requests to one IPv4 target and books each answer, quoted error or timeout. On
 * every turn the loop drops what a stall made meaningless, sends if due, reads at most one message
 * and then expires what is overdue. An incoming datagram passes through parse_reply(), match() and
 * settle(), which removes the request it answers from the pending set. run_with_backoff() sits
 * around the loop and retries when the transport cannot be opened. The packet, matching and
 * round-trip helpers also serve the paired probe.
 */
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/platform/random.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe {
namespace {

using platform::IpAddr;

constexpr std::string_view loop_target = "tolvaran_core::probe::icmp_unix";
constexpr std::string_view thread_target = "tolvaran_core::probe";

// Reads two bytes in network order. The caller must already have checked that at + 1 lies inside
// the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::string backoff_text(double seconds) { return std::to_string(static_cast<long long>(std::llround(seconds))); }

// The loop of one run, on an open transport, until the probe is stopped.
void probe_until_stopped(const IpAddr& target, EchoTransport& transport, const ProbeControl& control) {
  auto log = log::get(loop_target);
  const clock::Source& clocks = control.clocks();
  const std::string target_text = target.text();
  // The token is drawn anew for each run, so an echo of a request from an earlier run fails the
  // token check even if its sequence number is in use again.
  const icmp_unix::Ours ours{target, transport.identifier(), icmp_unix::draw_token()};
  // Only the low 16 bits go on the wire: request 65536 carries sequence 0 and request 65537
  // carries 1.
  std::uint32_t counter = 0;
  Pending pending;
  StreamSchedule schedule(clocks.mono(), clocks.awake());

  while (!control.stopped()) {
    const double interval = control.interval();
    const auto turn = schedule.begin_turn(clocks.mono(), clocks.awake(), interval);
    // Stalled requests are dropped without a loss being booked, since clear() is not given the
    // control. This has to come before the send, or it would also wipe the request sent in this
    // turn.
    if (turn.stalled) {
      if (!pending.empty()) {
        log->debug("icmp to {}: {} probe(s) outstanding across a stall, forgotten", target_text, pending.size());
      }
      pending.clear();
    }

    if (schedule.send_due(clocks.mono())) {
      // Advances even when the send then fails, so a failed send leaves a gap in the sequence
      // rather than a number used twice.
      ++counter;
      const auto packet = echo_request(ours.identifier, static_cast<std::uint16_t>(counter), ours.token);
      // The wall clock is read before the send and the monotonic clock after it;
      // echo_round_trip_ms() relies on exactly this pairing.
      const double wall = clocks.wall();
      if (auto sent = transport.send(packet); !sent) {
        const std::string& err = sent.error().text;
        if (control.refused(sent.error(), wall)) {
          log->warn("icmp to {}: the send was refused ({}); this machine is not putting probes on the wire, so the "
                    "leg reads unknown \u2014 it is not packet loss and not the router",
                    target_text, err);
        } else {
          log->debug("icmp send to {}: {}", target_text, err);
        }
      } else {
        const Instant after = clocks.mono();
        control.transmitted();
        pending.push(static_cast<std::uint16_t>(counter), after, wall);
      }
      // The schedule is told about failed sends as well, so an error does not lead to an immediate
      // second attempt.
      schedule.sent(clocks.mono(), interval);
    }

    if (!pending.empty()) {
      // The wait takes account of both the next send and the oldest expiry, so a silent target
      // delays neither.
      const auto wait = reply_wait(clocks.mono(), schedule.next_send(), pending.next_expiry(turn.limit));
      auto got = transport.receive(wait);
      if (!got) {
        log->debug("icmp recv: {}", got.error().text);
      } else if (*got) {
        icmp_unix::settle(**got, ours, pending, control, clocks.mono(), clocks.wall());
      }
      // Runs after settle(), so an answer read in this turn removes its request before that
      // request can be counted as overdue.
      pending.expire(control, turn.limit, clocks.mono());
    } else {
      const Instant now = clocks.mono();
      const Instant next = schedule.next_send();
      // With nothing outstanding there is no reply to wait for. A send time already past gives a
      // sleep of zero, not a negative one.
      control.sleep(next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now)
                               : std::chrono::nanoseconds{0});
    }
  }

  pending.drain_as_lost(control);
}

}  // namespace

// The ones' complement sum of big-endian 16-bit words, with carries folded back in. The bytes 01
// 02 03 sum to 0x0102 + 0x0300 = 0x0402, which gives 0xFBFD. The 32-bit sum cannot overflow for
// inputs up to 128 KiB.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The 64 bytes are an 8-byte ICMP header, the 8-byte token and 48 filler bytes counting up from 0.
std::array<std::uint8_t, 64> echo_request(std::uint16_t identifier, std::uint16_t sequence, std::uint64_t token) {
  std::array<std::uint8_t, 64> p{};
  p[0] = 8;
  p[1] = 0;
  p[4] = static_cast<std::uint8_t>(identifier >> 8);
  p[5] = static_cast<std::uint8_t>(identifier);
  p[6] = static_cast<std::uint8_t>(sequence >> 8);
  p[7] = static_cast<std::uint8_t>(sequence);
  // Copied in the machine's own byte order. parse_reply() copies it back the same way, so the
  // value survives the trip on any platform.
  std::memcpy(p.data() + 8, &token, 8);
  for (std::uint8_t i = 0; i < 48; ++i) p[16 + i] = i;
  // The checksum covers the whole message with its own field still zero, so it has to be filled in
  // last.
  const std::uint16_t sum = internet_checksum(p);
  p[2] = static_cast<std::uint8_t>(sum >> 8);
  p[3] = static_cast<std::uint8_t>(sum);
  return p;
}

// Starting from 1 second the waits are 1, 2, 4, 8, 16, 30 and then 30 from there on.
double next_backoff(double backoff) { return std::min(backoff * 2.0, 30.0); }

// Prefers the arrival stamp, which leaves out the delay before this program read the message. Sent
// at wall 100.000, arrived at 100.012 and read 15 ms after the send gives 12 ms. Without a stamp,
// or with a negative or implausible difference, the monotonic figure is used.
double echo_round_trip_ms(const SendStamp& sent, const ReplyStamp& reply) {
  const double mono_ms = std::chrono::duration<double, std::milli>(reply.read - sent.after).count();
  if (!reply.arrived) return mono_ms;
  const double wall_ms = (*reply.arrived - sent.wall_before) * 1000.0;
  // A wall clock stepped between the two readings shows as a figure far from the monotonic one.
  if (!(wall_ms >= 0.0) || std::fabs(wall_ms - mono_ms) > 1000.0) return mono_ms;
  return wall_ms;
}

namespace icmp_unix {

// Accepts datagrams with or without a leading IPv4 header. The first byte tells them apart: a
// header starts with the nibble 4, while the ICMP types handled here, 0, 3 and 11, have a high
// nibble of 0. Anything too short becomes Other, so the fixed offsets are checked before they are
// read.
EchoReply parse_reply(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n == 0) return Other{};
  std::size_t start = 0;
  // The low nibble counts 32-bit words, so 0x45 means 20 bytes and 0x46 means 24.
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
  // Destination unreachable and time exceeded quote the packet that caused them. The 28 bytes are
  // this message's ICMP header plus the smallest quoted IPv4 header.
  if (type == 3 || type == 11) {
    if (n < start + 28) return Other{};
    const std::size_t inner = start + 8;
    const std::size_t inner_len = static_cast<std::size_t>(d[inner] & 0x0F) * 4;
    const std::size_t quoted = inner + inner_len;
    // Only a quoted echo request is of interest. With two plain headers the inner one starts at 28
    // and the quoted ICMP message at 48, so 56 bytes are needed.
    if (n < quoted + 8 || d[quoted] != 8) return Other{};
    Quoted q;
    q.type = type;
    q.identifier = be16(d, quoted + 4);
    q.sequence = be16(d, quoted + 6);
    // The destination address is 16 bytes into the quoted IPv4 header, which itself begins 8 bytes
    // after start.
    std::memcpy(q.destination.data(), d.data() + start + 24, 4);
    return q;
  }
  return Other{};
}

std::uint64_t draw_token() { return platform::random_u64(); }

// An echo is recognised by its sender and token. An error is recognised by identifier and quoted
// destination instead: it comes from whichever host reports the problem, and parse_reply()
// extracts no token from it.
std::optional<Answer> match(const Received& message, const Ours& ours) {
  if (const auto* e = std::get_if<Echo>(&message.reply)) {
    const auto& sender = message.sender;
    if (!sender || !sender->is_v4() || *sender != ours.target || e->token != ours.token) return std::nullopt;
    return Answer{Answer::Kind::reply, e->sequence};
  }
  if (const auto* q = std::get_if<Quoted>(&message.reply)) {
    // A raw socket sees the error messages of every program on this machine: one about another
    // program's request to the same target may carry one of our sequence numbers.
    if (q->identifier != ours.identifier || IpAddr::v4_bytes(q->destination.data()) != ours.target) {
      return std::nullopt;
    }
    return Answer{Answer::Kind::quoted, q->sequence};
  }
  return std::nullopt;
}

// Returns true only if the message closed a pending request. take() removes the entry, so a
// duplicate reply finds nothing and adds no second sample.
bool settle(const Received& message, const Ours& ours, Pending& pending, const ProbeControl& control, Instant now,
            double wall) {
  const auto answer = match(message, ours);
  if (!answer) return false;
  auto entry = pending.take(answer->sequence);
  if (!entry) return false;
  if (answer->kind == Answer::Kind::quoted) {
    // An error counts as a loss dated at the send, whereas a reply below is dated at the time it
    // was read.
    control.add(entry->wall, std::nullopt);
    return true;
  }
  // The entry's wall time was read immediately before its send.
  const double ms = echo_round_trip_ms(SendStamp{entry->sent, entry->wall}, ReplyStamp{now, message.arrived});
  control.add(wall, round_half_even(3, std::max(ms, 0.0)));
  return true;
}

// An error means the target is not IPv4 or the transport did not open. Once the loop has started,
// the return is a success and comes only after a stop.
std::expected<void, ProbeError> run(const IpAddr& target, const std::optional<Interface>& iface,
                                    const ProbeControl& control, const EchoOpener& open) {
  if (!target.is_v4()) return std::unexpected(ProbeError::unsupported("IPv6 ICMP is not implemented yet"));
  const std::unique_ptr<EchoTransport> transport = TOLVARAN_TRY(open(target, iface));
  probe_until_stopped(target, *transport, control);
  return {};
}

void run_with_backoff(const IpAddr& target, const std::optional<Interface>& iface, const ProbeControl& control,
                      const EchoOpener& open) {
  auto log = log::get(thread_target);
  // Needs no reset after a good run, because run() succeeds only when the probe has been stopped.
  double backoff = 1.0;
  while (!control.stopped()) {
    auto r = run(target, iface, control, open);
    // A stop that arrives during a failing open ends here, without a warning or another wait.
    if (control.stopped()) return;
    if (r) continue;
    log->warn("icmp probe to {}: {}; retrying in {} s", target.text(), r.error().text, backoff_text(backoff));
    control.sleep_seconds(backoff);
    backoff = next_backoff(backoff);
  }
}

}  // namespace icmp_unix

// The transport opened for the check is discarded, and the running probe opens its own. Without an
// interface, an open failure does not reach the caller and is retried with backoff.
std::expected<ProbeHandle, ProbeError> spawn_icmp(std::string key, const IpAddr& target,
                                                  const std::optional<Interface>& iface, SeriesRef series,
                                                  double interval, LoadPhase phase) {
  if (iface && target.is_v4()) {
    // Open the transport once, so a socket that cannot be pinned is reported before any thread.
    // (An IPv6 target fails in the thread, which retries it like any other error.)
    TOLVARAN_TRY(open_echo_transport(target, iface));
  }
  std::string description = iface ? target.text() + " on " + iface->name : target.text();
  ProbeControl control = ProbeControl::make(std::move(series), std::move(phase),
                                            at_least(interval, kind_minimum(bench::Kind::icmp)), clock::system());
  return start_probe(bench::Kind::icmp, key, std::move(description), "icmp-" + key, control,
                     [target, iface](const ProbeControl& c) { icmp_unix::run_with_backoff(target, iface, c); });
}

}  // namespace tolvaran::probe
