/*
 * Times one QUIC handshake per turn and turns each result into a series value, a loss or a
 * refusal. The path runs from spawn_quic through start_probe and run_and_report to run, which
 * calls handshake once in each timed turn. Inside handshake the engine decides what to send and
 * when to wake, while the socket only moves datagrams. A ProbeError means that the attempt could
 * not be made, and a Lost outcome means that it was made and brought no usable time. The counters
 * belong to one run and are logged when it stops.
 */
#include "tolvaran/core/probe/quic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe {
namespace {

constexpr std::string_view log_target = "tolvaran_core::probe::quic";

using quic::Answered;
using quic::LossReason;
using quic::Lost;

}  // namespace

// The timeout is nine tenths of the interval, held between 0.05 and 0.9 s, so an attempt ends
// before the next turn is due: 0.5 s gives 0.45 s, and 2 s gives 0.9 s.
QuicTiming QuicTiming::for_interval(double interval) {
  double seconds = std::max(std::min(0.9 * interval, 0.9), 0.05);
  // A NaN interval passes through both min and max, because each comparison with it is false, and
  // it has no meaningful conversion to whole nanoseconds.
  if (std::isnan(seconds)) seconds = 0.05;
  QuicTiming t;
  t.timeout = std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return t;
}

QuicOpener quic_transport() { return QuicOpener{open_quic_socket, open_quic_engine}; }

namespace quic {

std::string Counters::text() const {
  return fmt::format("Counters {{ replies: {}, silent: {}, retransmitted: {}, unreachable: {} }}", replies, silent,
                     retransmitted, unreachable);
}

// Alternates between draining the engine and waiting on the socket until a datagram of this
// connection arrives or the deadline passes. Running out of time is a Lost outcome, not an error.
std::expected<QuicOutcome, ProbeError> handshake(const Target& target, const TlsRef& tls, const QuicTiming& timing,
                                                 const clock::Source& clocks, const QuicOpener& open) {
  const std::unique_ptr<QuicSocket> socket = TOLVARAN_TRY(open.socket(target.socket()));
  // Read after the socket is open, so opening it does not use up the timeout; making the engine
  // does.
  const Instant connect_at = clocks.mono();
  const std::unique_ptr<QuicEngine> engine =
      TOLVARAN_TRY(open.engine(target, socket->local(), tls, timing, connect_at));
  const Instant deadline = connect_at + timing.timeout;

  std::array<std::uint8_t, quic_datagram_max> out;
  std::uint32_t sent = 0;
  std::optional<std::uint32_t> first_flight;
  std::optional<Instant> first_send;
  // True once more datagrams have left than the first drain sent. With a first flight of two, the
  // third makes it true. The floor of 1 keeps a single datagram from counting as a resend when the
  // first drain sent nothing.
  const auto past_first_flight = [&] { return sent > std::max<std::uint32_t>(first_flight.value_or(0), 1); };

  for (;;) {
    // Everything the engine has to send now.
    const Instant now = clocks.mono();
    for (;;) {
      const std::size_t n = TOLVARAN_TRY(engine->write(out, now));
      if (n == 0) break;
      // Taken just before the first send, so the measured time leaves out the making of the engine
      // but includes the send call.
      if (!first_send) first_send = clocks.mono();
      if (auto s = socket->send(std::span(out).first(n)); !s) {
        // A connected socket reports the port unreachable of an earlier datagram on whichever
        // call comes next; that datagram did leave this machine.
        if (s.error().err == ECONNREFUSED) return Lost{LossReason::unreachable};
        return std::unexpected(std::move(s).error());
      }
      if (sent < std::numeric_limits<std::uint32_t>::max()) ++sent;
    }
    if (!first_flight) first_flight = sent;

    // Sending may have taken a while, so the deadline is compared with a fresh reading.
    const Instant checked = clocks.mono();
    if (checked >= deadline) return Lost{past_first_flight() ? LossReason::retransmitted : LossReason::silent};
    const std::optional<Instant> timer = engine->next_timer();
    const Instant wake = timer && *timer < deadline ? *timer : deadline;
    // A timer already due is handled without waiting, which also keeps the wait passed to receive
    // above zero. The next pass sends whatever the timer produced.
    if (wake <= checked) {
      TOLVARAN_TRY(engine->handle_timer(checked));
      continue;
    }

    auto got = socket->receive(wake - checked);
    if (!got) {
      if (got.error().err == ECONNREFUSED) return Lost{LossReason::unreachable};
      return std::unexpected(std::move(got).error());
    }
    if (*got) {
      const Instant receipt = clocks.mono();
      if (!engine->read(**got, receipt)) continue;  // not for the connection
      const double ms = std::chrono::duration<double, std::milli>(receipt - first_send.value_or(connect_at)).count();
      // A reply after a resend is a loss, since its time would include the wait before that
      // resend.
      const QuicOutcome outcome = past_first_flight() ? QuicOutcome(Lost{LossReason::retransmitted})
                                                      : QuicOutcome(Answered{ms});
      const std::size_t n = engine->close(out, clocks.mono());
      if (n > 0) (void)socket->send(std::span(out).first(n));  // a close that cannot go out changes nothing
      return outcome;
    }
    const Instant after = clocks.mono();
    // A receive that ends before the wake time must not fire the timer; the loop then works out a
    // new wait.
    if (after >= wake) TOLVARAN_TRY(engine->handle_timer(after));
  }
}

// An attempt that ends in an error goes to refused and touches neither the counters nor the
// transmitted count, so a local failure does not look like loss.
Counters run(const Target& target, const ProbeControl& control, const TlsRef& tls, const QuicOpener& open) {
  auto log = log::get(log_target);
  const std::string where = target.socket().text();
  Counters counters;
  run_timed_turns(control, [&](double wall) {
    const QuicTiming timing = QuicTiming::for_interval(control.interval());
    auto outcome = handshake(target, tls, timing, control.clocks(), open);
    if (!outcome) {
      if (control.refused(outcome.error(), wall)) {
        log->warn("quic probe to {}: cannot send: {}", where, outcome.error().text);
      }
      return;
    }
    control.transmitted();
    if (const auto* answered = std::get_if<Answered>(&*outcome)) {
      ++counters.replies;
      control.add(wall, round_half_even(2, answered->ms));
      return;
    }
    switch (std::get<Lost>(*outcome).reason) {
      case LossReason::silent:
        ++counters.silent;
        break;
      case LossReason::retransmitted:
        ++counters.retransmitted;
        break;
      case LossReason::unreachable:
        ++counters.unreachable;
        break;
    }
    // The series sees the same empty value for all three reasons; only the counters keep them
    // apart.
    control.add(wall, std::nullopt);
  });
  return counters;
}

void run_and_report(const Target& target, const ProbeControl& control, const TlsRef& tls, const QuicOpener& open) {
  const Counters counters = run(target, control, tls, open);
  log::get(log_target)->debug("quic probe to {} stopped: {}", target.socket().text(), counters.text());
}

}  // namespace quic

std::expected<ProbeHandle, ProbeError> spawn_quic(std::string key, const quic::Target& target, SeriesRef series,
                                                  LoadPhase phase, double interval,
                                                  std::string_view extra_anchors_pem) {
  quic::TlsRef tls = TOLVARAN_TRY(quic::platform_tls(extra_anchors_pem));
  ProbeControl control = ProbeControl::make(std::move(series), std::move(phase),
                                            at_least(interval, kind_minimum(bench::Kind::quic)), clock::system());
  // The function keeps its own copy of the target and its own TLS reference, because it outlives
  // this call.
  return start_probe(bench::Kind::quic, key, target.socket().text(), "quic-" + key, control,
                     [target, tls = std::move(tls)](const ProbeControl& c) { quic::run_and_report(target, c, tls); });
}

}  // namespace tolvaran::probe
