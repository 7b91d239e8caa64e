/*
 * Measures how much longer the anchor takes to answer than the router, by sending both an echo
 * request under one sequence number in the same turn. Book keeps each pair from its send until
 * both sides are answered or missed, and finished() then hands it out as a pair or as a lost
 * router reply. The loop sends, reads both sides, and only then settles, so replies already
 * waiting are normally used before a pair expires. Packets and message matching come from the ICMP
 * probe.
 */
#include "tolvaran/core/probe/pair.hpp"

#include <algorithm>
#include <cmath>

#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe {
namespace pair {
namespace {

using platform::IpAddr;

constexpr std::string_view loop_target = "tolvaran_core::probe::pair";

// A socket that keeps delivering faster than it can be read would otherwise hold the thread in
// the reading step for ever: no sends, no expiry, no stop. What is left is read next turn.
constexpr int most_reads_per_turn = 64;

// NaN fails every comparison, so it is tested by name. Infinity passes through unchanged, and with
// such a limit no pair grows too old.
double seconds_or_zero(double s) { return std::isnan(s) || s < 0.0 ? 0.0 : s; }

}  // namespace

// ---- Book ----

void Book::sent(std::uint16_t id, SendStamp router, SendStamp anchor, double wall) {
  Open o;
  o.router_sent = router;
  o.anchor_sent = anchor;
  o.wall = wall;
  o.id = id;
  // Appending keeps the pairs in send order, which earliest() depends on.
  opens_.push_back(o);
}

// Sequence numbers repeat after 65536 turns, so the oldest match wins. The pointer goes into the
// deque and must not be kept across a call that changes it.
Open* Book::earliest(std::uint16_t id) {
  auto it = std::find_if(opens_.begin(), opens_.end(), [id](const Open& o) { return o.id == id; });
  return it == opens_.end() ? nullptr : &*it;
}

// The first answer for a side counts. A duplicate, or a reply after the side was marked missed,
// returns false and leaves the stored time alone.
bool Book::answered(Side side, std::uint16_t id, const ReplyStamp& reply) {
  Open* o = earliest(id);
  if (o == nullptr) return false;
  SideState& state = side == Side::router ? o->router : o->anchor;
  if (state != SideState::waiting) return false;
  const SendStamp& sent = side == Side::router ? o->router_sent : o->anchor_sent;
  (side == Side::router ? o->router_ms : o->anchor_ms) = echo_round_trip_ms(sent, reply);
  state = SideState::answered;
  return true;
}

// Only a waiting side can become missed, so an error message arriving after the reply does not
// undo the answer.
bool Book::missed(Side side, std::uint16_t id) {
  Open* o = earliest(id);
  if (o == nullptr) return false;
  SideState& state = side == Side::router ? o->router : o->anchor;
  if (state != SideState::waiting) return false;
  state = SideState::missed;
  return true;
}

// A pair's age runs from the router's send stamp for both sides, here and in finished(), whichever
// request went out first.
std::optional<Instant> Book::next_expiry(double limit_s) const {
  if (opens_.empty()) return std::nullopt;
  Instant earliest = opens_.front().router_sent.after;
  for (const Open& o : opens_) earliest = std::min(earliest, o.router_sent.after);
  return earliest + seconds_to_duration(limit_s);
}

// Removes every pair with both sides decided and returns it. Router 3.2 ms and anchor 20.5 ms give
// a pair value of 17.3. If only the anchor is missing the pair is still reported, with no value;
// if the router is missing it goes to the other list.
Settled Book::finished(Instant now, double limit_s) {
  const double limit = seconds_or_zero(limit_s);
  Settled out;
  std::deque<Open> kept;
  for (Open& o : opens_) {
    // A reading earlier than the send stamp counts as age zero, so it cannot expire the pair.
    const double age = now > o.router_sent.after ? std::chrono::duration<double>(now - o.router_sent.after).count() : 0.0;
    // A pair exactly at the limit is kept. Past it only the sides still waiting turn into misses,
    // and an answer already received keeps its time.
    if (age > limit) {
      if (o.router == SideState::waiting) o.router = SideState::missed;
      if (o.anchor == SideState::waiting) o.anchor = SideState::missed;
    }
    // One decided side is not enough: the pair stays until the other side answers, is reported
    // missed or runs out of time.
    if (o.router == SideState::waiting || o.anchor == SideState::waiting) {
      kept.push_back(o);
      continue;
    }
    const bool anchor_answered = o.anchor == SideState::answered;
    if (o.router == SideState::answered) {
      out.pair.push_back(Booked{o.wall, anchor_answered ? std::optional(round_half_even(3, o.anchor_ms - o.router_ms))
                                                        : std::nullopt});
    } else {
      // The anchor's own round trip is stored here, not a difference, and it is not rounded. An
      // empty value means neither side answered.
      out.router_lost.push_back(Booked{o.wall, anchor_answered ? std::optional(o.anchor_ms) : std::nullopt});
    }
  }
  opens_.swap(kept);
  return out;
}

// ---- the loop ----

namespace unix {
namespace {

// One side of the loop: what tells its messages apart.
icmp_unix::Ours ours(const Sides& sides, Side side) {
  const bool router = side == Side::router;
  return icmp_unix::Ours{router ? sides.router : sides.anchor, sides.transport->identifier(side),
                         router ? sides.router_token : sides.anchor_token};
}

// The results of answered() and missed() are ignored on purpose: a message for an unknown or
// already decided side simply changes nothing.
void handle(Book& book, const Sides& sides, Side side, const Received& message, Instant read) {
  const auto answer = icmp_unix::match(message, ours(sides, side));
  if (!answer) return;
  if (answer->kind == icmp_unix::Answer::Kind::reply) {
    book.answered(side, answer->sequence, ReplyStamp{read, message.arrived});
  } else {
    book.missed(side, answer->sequence);
  }
}

}  // namespace

// Both sides share one transport, but each has its own token and identifier, and these let match()
// tell their messages apart.
std::expected<Sides, ProbeError> open(const IpAddr& router, const IpAddr& anchor,
                                      const std::optional<Interface>& iface, const PairOpener& opener) {
  if (!router.is_v4() || !anchor.is_v4()) {
    return std::unexpected(ProbeError::unsupported("the paired probe is IPv4 only"));
  }
  Sides sides;
  sides.router = router;
  sides.anchor = anchor;
  sides.transport = TOLVARAN_TRY(opener(router, anchor, iface));
  sides.router_token = icmp_unix::draw_token();
  sides.anchor_token = icmp_unix::draw_token();
  return sides;
}

// Expects sides that open() has filled and a non-null router_lost, which is dereferenced without a
// check.
void run(Sides& sides, const ProbeControl& control, const SeriesRef& router_lost) {
  auto log = log::get(loop_target);
  const clock::Source& clocks = control.clocks();
  PairTransport& transport = *sides.transport;
  std::uint32_t counter = 0;
  Book book;
  StreamSchedule schedule(clocks.mono(), clocks.awake());

  while (!control.stopped()) {
    const double interval = control.interval();
    const auto turn = schedule.begin_turn(clocks.mono(), clocks.awake(), interval);
    if (turn.stalled) {
      if (!book.empty()) log->debug("paired probe: {} pair(s) outstanding across a stall, forgotten", book.size());
      // Forgotten pairs give no sample in either series. Clearing comes before the send so that
      // the new pair is not lost with them.
      book.clear();
    }

    if (schedule.send_due(clocks.mono())) {
      const double wall = clocks.wall();
      // The order alternates: sequence 1 goes to the anchor first, sequence 2 to the router first.
      // Neither side is therefore always the one sent second.
      const bool anchor_first = counter % 2 == 0;
      ++counter;
      const auto sequence = static_cast<std::uint16_t>(counter);
      const Side order[2] = {anchor_first ? Side::anchor : Side::router, anchor_first ? Side::router : Side::anchor};
      // Slot 0 is the router and slot 1 the anchor, whatever the sending order was.
      SendStamp stamps[2];
      std::optional<ProbeError> failure;
      for (Side side : order) {
        const bool router = side == Side::router;
        const auto packet = echo_request(transport.identifier(side), sequence,
                                         router ? sides.router_token : sides.anchor_token);
        const double before = clocks.wall();
        // The second send is attempted even if the first failed. If both fail, the later error is
        // the one kept.
        if (auto sent = transport.send(side, packet); sent) {
          stamps[router ? 0 : 1] = SendStamp{clocks.mono(), before};
        } else {
          failure = std::move(sent.error());
        }
      }
      // A pair is booked only if both requests went out. If just one did, its reply finds no entry
      // for this turn and is dropped.
      if (!failure) {
        control.transmitted();
        book.sent(sequence, stamps[0], stamps[1], wall);
      } else if (control.refused(*failure, wall)) {
        log->warn("paired probe: a send was refused ({}); no pairs until it is not", failure->text);
      }
      schedule.sent(clocks.mono(), interval);
    }

    if (!book.empty()) {
      const auto wait = reply_wait(clocks.mono(), schedule.next_send(), book.next_expiry(turn.limit));
      if (transport.wait(wait)) {
        // Each side is read until it is empty, reports an error or reaches the cap. An error on
        // the router side does not keep the anchor side from being read.
        for (Side side : {Side::router, Side::anchor}) {
          for (int i = 0; i < most_reads_per_turn; ++i) {
            auto got = transport.receive(side);
            if (!got) {
              log->debug("paired probe recv: {}", got.error().text);
              break;
            }
            if (!*got) break;
            // The clock is read for each message separately, so time spent on earlier ones is not
            // hidden in a shared stamp.
            handle(book, sides, side, **got, clocks.mono());
          }
        }
      }
      const Settled settled = book.finished(clocks.mono(), turn.limit);
      for (const Booked& b : settled.pair) control.add(b.at, b.rtt);
      for (const Booked& b : settled.router_lost) {
        // The load flag is the one in force when the pair is settled, while b.at is the wall time
        // of its send.
        const bool loaded = control.phase()->load(std::memory_order_relaxed) != 0;
        router_lost->add(Sample{b.rtt, b.at, loaded});
      }
    } else {
      const Instant now = clocks.mono();
      const Instant next = schedule.next_send();
      control.sleep(next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now)
                               : std::chrono::nanoseconds{0});
    }
  }
  // Pairs still open at the stop are dropped without samples.
}

}  // namespace unix
}  // namespace pair

// The sides are opened here, so a failure goes straight to the caller and no probe starts. Unlike
// the single ICMP probe, there is no retry loop around the open.
std::expected<ProbeHandle, ProbeError> spawn_pair(std::string key, const platform::IpAddr& router,
                                                  const platform::IpAddr& anchor,
                                                  const std::optional<Interface>& iface, double interval,
                                                  SeriesRef pair_series, SeriesRef router_lost, LoadPhase phase) {
  auto sides = std::make_shared<pair::unix::Sides>(TOLVARAN_TRY(pair::unix::open(router, anchor, iface)));
  // The loop writes to this series unconditionally, so a caller who passes none gets a fresh one
  // that is kept alive by the closure.
  if (!router_lost) router_lost = make_series();
  ProbeControl control = ProbeControl::make(std::move(pair_series), std::move(phase),
                                            at_least(interval, kind_minimum(bench::Kind::icmp)), clock::system());
  // The paired probe shares the ICMP kind: its minimum interval, and a stop that waits for it.
  return start_probe(bench::Kind::icmp, key, router.text() + " + " + anchor.text(), "pair-" + key, control,
                     [sides, router_lost](const ProbeControl& c) { pair::unix::run(*sides, c, router_lost); });
}

}  // namespace tolvaran::probe
