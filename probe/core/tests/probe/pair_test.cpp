/*
 * Checks the paired probe, which times a router and an anchor together and records how much longer
 * the anchor took. The first tests feed plain values to echo_round_trip_ms and to Book, which
 * matches answers to open pairs and settles them. The loop tests go through Rig: the loop sends
 * through the scripted net, the net calls on_send, and that hook schedules replies at times
 * counted from s.at, which the loop reads back and turns into samples. Results land in one of two
 * series, the control's own or router_lost. A loop test's hook has to call control.stop(), as that
 * is what ends the run.
 */
#include "tolvaran/core/probe/pair.hpp"

#include <gtest/gtest.h>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/scripted_echo.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using pair::Book;
using pair::Booked;
using pair::Settled;
using pair::Side;
using platform::IpAddr;
using testing::EchoScript;
using testing::EchoSent;
using testing::PairScript;

// Stands for the value of a sample that has a send time but no measured time.
constexpr std::optional<double> lost = std::nullopt;

// Seconds on the monotonic clock since its epoch, to compare with plain numbers.
double at_s(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The kernel's arrival is a wall time, so it is taken only when it gives a believable figure.
// 1001.0 gives 1000 ms, 970 ms away from the monotonic 30 ms, and is used; 1005.010 gives 5010 ms
// and is not. 999.9 gives -100 ms, which is only 130 ms away but negative, and falls back to 30 ms
// too.
TEST(EchoRoundTrip, KernelArrivalLessTheWallBeforeTheSendUnlessTheWallClockStepped) {
  const Instant t0 = Instant{} + 100s;
  const SendStamp sent{t0, 1000.0};
  struct Case {
    const char* name;
    ReplyStamp reply;
    double want;
  };
  const Case cases[] = {
      {"no kernel time: the monotonic readings", {t0 + 30ms, std::nullopt}, 30.0},
      {"the kernel's time, without the wait for this thread", {t0 + 30ms, 1000.010}, 10.0},
      {"a figure within 1 s of the monotonic one", {t0 + 30ms, 1001.0}, 1000.0},
      {"the wall clock stepped forward", {t0 + 30ms, 1005.010}, 30.0},
      {"the wall clock stepped back", {t0 + 30ms, 999.9}, 30.0},
  };
  // The tolerance is for the subtraction of wall times near 1000, which doubles do not hold
  // exactly.
  for (const Case& c : cases) EXPECT_NEAR(echo_round_trip_ms(sent, c.reply), c.want, 1e-6) << c.name;
}

// ---- Book ----

// How one side of a pair ends.
struct Outcome {
  enum { answer, quoted, silent } how;
  // Counted from the send, and read only when the side answers.
  std::chrono::nanoseconds after{};
};

// With both answers the value is anchor minus router, rounded to three decimals: 14.3456 - 2.1 =
// 12.2456 gives 12.246. It may be negative, as 4 - 9 = -5. If only the anchor is missing, the pair
// series gets a lost sample. Without a router time there is no difference to take, so the
// router-lost list gets the anchor's time, or a lost sample if that is missing as well.
TEST(PairBook, SettlesAPairOnceBothSidesAreKnown) {
  const Instant t0 = Instant{} + 100s;
  const double limit = 1.5;
  struct Case {
    const char* name;
    Outcome router;
    Outcome anchor;
    // The first list is for the pair series, the second for the router-lost one; an entry is the
    // wall time of the send and the value.
    Settled want;
  };
  const Case cases[] = {
      {"both answer", {Outcome::answer, 2100us}, {Outcome::answer, 14345600ns}, {{{1000.0, 12.246}}, {}}},
      {"the anchor faster than the router", {Outcome::answer, 9ms}, {Outcome::answer, 4ms}, {{{1000.0, -5.0}}, {}}},
      {"the anchor silent", {Outcome::answer, 2ms}, {Outcome::silent}, {{{1000.0, lost}}, {}}},
      {"the router silent", {Outcome::silent}, {Outcome::answer, 20ms}, {{}, {{1000.0, 20.0}}}},
      {"the router's request quoted", {Outcome::quoted}, {Outcome::answer, 20ms}, {{}, {{1000.0, 20.0}}}},
      {"both silent", {Outcome::silent}, {Outcome::silent}, {{}, {{1000.0, lost}}}},
      {"both quoted", {Outcome::quoted}, {Outcome::quoted}, {{}, {{1000.0, lost}}}},
  };
  for (const Case& c : cases) {
    Book book;
    book.sent(7, SendStamp{t0, 1000.0}, SendStamp{t0, 1000.0}, 1000.0);
    // A silent side makes no call at all, so the book still has it as waiting. The two calls
    // return true because they change a side that was waiting.
    auto apply = [&](Side side, const Outcome& o) {
      if (o.how == Outcome::answer) {
        EXPECT_TRUE(book.answered(side, 7, ReplyStamp{t0 + o.after, std::nullopt}));
      } else if (o.how == Outcome::quoted) {
        EXPECT_TRUE(book.missed(side, 7));
      }
    };
    apply(Side::router, c.router);
    apply(Side::anchor, c.anchor);
    if (c.router.how == Outcome::silent || c.anchor.how == Outcome::silent) {
      // A side still waits: the pair stays open up to the limit, and settles once past it.
      EXPECT_EQ(book.finished(t0 + 1500ms, limit), Settled{}) << c.name;
      EXPECT_EQ(book.size(), 1u) << c.name;
    }
    // One nanosecond past the limit is enough, while exactly 1.5 s above was not: the limit itself
    // still belongs to the wait.
    const Settled got = book.finished(t0 + 1500ms + 1ns, limit);
    EXPECT_EQ(got, c.want) << c.name;
    // Settling takes the pair out of the book, so it cannot be reported twice.
    EXPECT_TRUE(book.empty()) << c.name;
  }
}

// Two open pairs can share an id, and the earliest one is the only candidate. An answer it has no
// use for is turned down and not passed on to the later pair, even though that pair's router side
// still waits.
TEST(PairBook, AnswersGoToTheEarliestPairOfTheirIdAndCountOnce) {
  const Instant t0 = Instant{} + 100s;
  Book book;
  book.sent(1, SendStamp{t0, 1.0}, SendStamp{t0, 1.0}, 1.0);
  book.sent(1, SendStamp{t0 + 1s, 2.0}, SendStamp{t0 + 1s, 2.0}, 2.0);  // after the sequence wrapped
  EXPECT_TRUE(book.answered(Side::router, 1, ReplyStamp{t0 + 3ms, std::nullopt}));
  // The earliest pair's router side has its answer: a second one changes nothing.
  EXPECT_FALSE(book.answered(Side::router, 1, ReplyStamp{t0 + 9ms, std::nullopt}));
  // An error after the answer does not undo the answer.
  EXPECT_FALSE(book.missed(Side::router, 1));
  // No open pair has id 2.
  EXPECT_FALSE(book.answered(Side::anchor, 2, ReplyStamp{t0 + 9ms, std::nullopt}));
  // The first answer's 3 ms stands; the one at 9 ms did not replace it.
  EXPECT_EQ(book.opens()[0].router_ms, 3.0);
  EXPECT_EQ(book.opens()[1].router, pair::SideState::waiting);
  // The earliest pair decides: t0 + 1.5 s, not the second pair's t0 + 2.5 s.
  EXPECT_EQ(book.next_expiry(1.5), t0 + 1500ms);
  // A negative limit counts as zero, so the expiry never lies before the send.
  EXPECT_EQ(book.next_expiry(-1.0), t0);
  // With nothing open there is no time to wake up for.
  EXPECT_EQ(Book{}.next_expiry(1.5), std::nullopt);
}

// ---- the loop, on a scripted network and a hand-moved clock ----

struct Rig {
  explicit Rig(double interval = 0.2)
      : control(ProbeControl::make(make_series(), make_phase(), interval, clocks)), router_lost(make_series()) {
    // Waits move the clock forward instead of blocking, so seconds of probing take no real time.
    clocks.jump_on_wait(true);
  }
  // Returns once a hook has stopped the control. A failed ASSERT_TRUE leaves only this function,
  // so the calling test goes on with empty series.
  void run() {
    auto sides = pair::unix::open(router, anchor, std::nullopt, net.opener());
    ASSERT_TRUE(sides) << sides.error().text;
    pair::unix::run(*sides, control, router_lost);
  }
  std::vector<Sample> pairs() const { return control.series()->samples(); }
  std::vector<Sample> lost_pairs() const { return router_lost->samples(); }
  // The request of the same pair to the other side.
  const EchoSent& partner(const EchoSent& s) const {
    for (const EchoSent& x : net.sent()) {
      if (x.sequence == s.sequence && x.to != s.to) return x;
    }
    // The other request is not out yet. A hook that needs the real partner must wait for the
    // second send of the pair.
    return s;
  }

  // Static, so that hooks and tables can name the addresses without a rig.
  static inline const IpAddr router = IpAddr::v4(192, 168, 1, 1);
  static inline const IpAddr anchor = IpAddr::v4(198, 51, 100, 7);
  // Declared before net and control because both are built from it, and members are initialised in
  // declaration order.
  clock::ManualSource clocks{1000.0, 50.0};
  PairScript net{clocks};
  ProbeControl control;
  SeriesRef router_lost;
  // The two series' sizes at each pair's first send.
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  // Called from on_send at a pair's first send, so entry k tells what had settled by the time pair
  // k + 1 began.
  void note_sizes() { sizes.emplace_back(control.series()->size(), router_lost->size()); }
};

// Relies on the net listing a request before it calls on_send: the first send of a pair then finds
// one entry with its sequence, itself, and the second finds two.
bool first_of_pair(const EchoSent& s, const PairScript& net) {
  std::size_t n = 0;
  for (const EchoSent& x : net.sent()) n += x.sequence == s.sequence;
  return n == 1;
}

TEST(PairLoop, BothAnswerThePairSeriesGetsTheDifferenceAtTheSendTime) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    const bool router = s.to == Rig::router;
    rig.net.deliver(router ? Side::router : Side::anchor, s.at + (router ? 2100us : 14345600ns),
                    EchoScript::reply(s, s.to));
    // Pairs 1 to 3 settle about 14 ms after their sends, well within the 200 ms turn, so they are
    // complete by now.
    if (s.sequence == 4 && !first_of_pair(s, rig.net)) rig.control.stop();
    return {};
  };
  rig.run();
  const auto p = rig.pairs();
  ASSERT_EQ(p.size(), 3u);  // the fourth pair was still open at the stop: dropped
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Exact comparison works because the difference is rounded to three decimals.
    EXPECT_EQ(p[i].rtt, 12.246);
    EXPECT_NEAR(p[i].at, 1000.0 + 0.2 * static_cast<double>(i), 1e-9);  // the sending turn's wall time
  }
  EXPECT_TRUE(rig.lost_pairs().empty());
}

TEST(PairLoop, PairsAlternateWhichSideIsSentFirst) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    // Stopping on the second send of pair 3 lets both its requests out, which makes six.
    if (s.sequence == 3 && !first_of_pair(s, rig.net)) rig.control.stop();
    return {};
  };
  rig.run();
  const auto& sent = rig.net.sent();
  ASSERT_EQ(sent.size(), 6u);
  const IpAddr want[] = {Rig::anchor, Rig::router, Rig::router, Rig::anchor, Rig::anchor, Rig::router};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].to, want[i]) << i;
    // Both requests of a pair carry its number: sends 0 and 1 have sequence 1, sends 2 and 3 have
    // 2.
    EXPECT_EQ(sent[i].sequence, i / 2 + 1) << i;
    EXPECT_EQ(sent[i].identifier, sent[i].to == Rig::router ? rig.net.router_identifier : rig.net.anchor_identifier);
  }
  // Each side has its own token, the same in every pair.
  EXPECT_NE(sent[0].token, sent[1].token);
  // By the order above, sends 0 and 3 go to the anchor, 1 and 2 to the router.
  EXPECT_EQ(sent[0].token, sent[3].token);
  EXPECT_EQ(sent[1].token, sent[2].token);
}

TEST(PairLoop, ASilentRouterPutsTheAnchorsTimeInTheRouterLostSeriesOncePastTheLimit) {
  Rig rig;  // interval 0.2 s: a pair expires 2.5 × 0.2 + 1 = 1.5 s after its send
  // Set before the run, so the samples checked below must come out as loaded.
  rig.control.phase()->store(1);
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (first_of_pair(s, rig.net)) rig.note_sizes();
    if (s.to == Rig::anchor) rig.net.deliver(Side::anchor, s.at + 20ms, EchoScript::reply(s, s.to));
    // Pair 11 starts at 2.0 s. Pairs 1 to 3 expired at 1.5, 1.7 and 1.9 s, while pair 4 would need
    // until 2.1 s, hence three samples.
    if (s.sequence == 11) rig.control.stop();
    return {};
  };
  rig.run();
  using Sizes = std::vector<std::pair<std::size_t, std::size_t>>;
  // Pair 1 (sent at 0 s) is still open at 1.4 s, and in the router-lost series by 1.6 s.
  EXPECT_EQ(rig.sizes, (Sizes{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 2}, {0, 3}}));
  const auto lost_pairs = rig.lost_pairs();
  ASSERT_EQ(lost_pairs.size(), 3u);
  for (std::size_t i = 0; i < lost_pairs.size(); ++i) {
    ASSERT_TRUE(lost_pairs[i].rtt);
    EXPECT_NEAR(*lost_pairs[i].rtt, 20.0, 1e-6);
    EXPECT_NEAR(lost_pairs[i].at, 1000.0 + 0.2 * static_cast<double>(i), 1e-9);
    EXPECT_TRUE(lost_pairs[i].loaded);
  }
  EXPECT_TRUE(rig.pairs().empty());
}

// The quoted error at 5 ms closes the router's side and the anchor's answer at 20 ms the other, so
// the pair is in the router-lost series by the next send at 0.2 s instead of after the 1.5 s
// limit.
TEST(PairLoop, AQuotedRouterRequestSettlesThePairAtOnce) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (first_of_pair(s, rig.net)) rig.note_sizes();
    if (s.to == Rig::router) {
      rig.net.deliver(Side::router, s.at + 5ms, EchoScript::quoted(s, 3, s.identifier, s.to));
    } else {
      rig.net.deliver(Side::anchor, s.at + 20ms, EchoScript::reply(s, s.to));
    }
    if (s.sequence == 3) rig.control.stop();
    return {};
  };
  rig.run();
  using Sizes = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(rig.sizes, (Sizes{{0, 0}, {0, 1}, {0, 2}}));
  ASSERT_EQ(rig.lost_pairs().size(), 2u);
  // A lost sample would read as 0 here and fail the check, without dereferencing an empty
  // optional.
  EXPECT_NEAR(rig.lost_pairs()[1].rtt.value_or(0), 20.0, 1e-6);
}

TEST(PairLoop, MessagesThatAreNotASidesOwnCountForNeitherSide) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    // The messages below are built from both requests, so nothing is delivered until the second
    // one is out.
    if (first_of_pair(s, rig.net)) return {};
    // Sides alternate in going first, so s may be either request; a is the anchor's and r the
    // router's.
    const EchoSent& a = s.to == Rig::anchor ? s : rig.partner(s);
    const EchoSent& r = s.to == Rig::router ? s : rig.partner(s);
    // From the router's address with the anchor's token, on both sockets (as raw sockets see it).
    rig.net.deliver(Side::router, s.at + 3ms, EchoScript::reply(a, Rig::router));
    rig.net.deliver(Side::anchor, s.at + 3ms, EchoScript::reply(a, Rig::router));
    // The anchor's reply on the router's socket; the router's on the anchor's.
    rig.net.deliver(Side::router, s.at + 4ms, EchoScript::reply(a, Rig::anchor));
    rig.net.deliver(Side::anchor, s.at + 4ms, EchoScript::reply(r, Rig::router));
    // Error messages about another program's request, and about the other side's.
    rig.net.deliver(Side::router, s.at + 5ms, EchoScript::quoted(r, 3, r.identifier ^ 0x0101, Rig::router));
    // The identifier is the router side's own but the quoted destination is the anchor, so a
    // matching identifier alone must not count.
    rig.net.deliver(Side::router, s.at + 5ms, EchoScript::quoted(a, 3, r.identifier, Rig::anchor));
    rig.net.deliver(Side::anchor, s.at + 5ms, EchoScript::quoted(a, 11, r.identifier, Rig::anchor));
    // Pair 9 goes out at 1.6 s, after pair 1 expired at 1.5 s and before pair 2 does at 1.7 s.
    if (s.sequence == 9) rig.control.stop();
    return {};
  };
  rig.run();
  // Both sides silent: each pair becomes one lost sample of the router-lost series at the limit.
  EXPECT_TRUE(rig.pairs().empty());
  const auto lost_pairs = rig.lost_pairs();
  ASSERT_EQ(lost_pairs.size(), 1u);
  EXPECT_EQ(lost_pairs[0].rtt, lost);
  EXPECT_NEAR(lost_pairs[0].at, 1000.0, 1e-9);
}

// By the time of reading both replies took 30 ms, and the difference would be 0. The kernel's
// times give 12 - 2 = 10 ms.
TEST(PairLoop, TheKernelsArrivalTimeLeavesOutTheWaitForTheThread) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence == 2) {
      rig.control.stop();
      return {};
    }
    const bool router = s.to == Rig::router;
    // Both replies are read 30 ms late; the kernel saw them at 2 and 12 ms.
    auto reply = EchoScript::reply(s, s.to);
    reply.arrived = s.wall + (router ? 0.002 : 0.012);
    rig.net.deliver(router ? Side::router : Side::anchor, s.at + 30ms, reply);
    return {};
  };
  rig.run();
  ASSERT_EQ(rig.pairs().size(), 1u);
  EXPECT_EQ(rig.pairs()[0].rtt, 10.0);
}

TEST(PairLoop, RefusedSendsBookNoPairAndWarnOncePerRun) {
  log::Capture capture;
  Rig rig;
  std::optional<Blocked> blocked_after_second;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    // Pairs 1 to 3: the anchor's request is refused (the router's leaves).
    if (s.sequence <= 3 && s.to == Rig::anchor) return std::unexpected(ProbeError::os(EPERM));
    // Read at pair 4's first send, while the refusals of pairs 1 to 3 still stand.
    if (s.sequence == 4 && first_of_pair(s, rig.net)) blocked_after_second = rig.control.blocked();
    if (s.sequence == 5) {
      if (!first_of_pair(s, rig.net)) rig.control.stop();
      return {};
    }
    // Replies to the router's requests of the unbooked pairs too: they match nothing.
    rig.net.deliver(s.to == Rig::router ? Side::router : Side::anchor, s.at + 1ms, EchoScript::reply(s, s.to));
    return {};
  };
  rig.run();
  ASSERT_TRUE(blocked_after_second);
  EXPECT_TRUE(blocked_after_second->error.for_permission());
  // The block dates from the first refusal, not from the latest one.
  EXPECT_EQ(blocked_after_second->since, 1000.0);
  EXPECT_EQ(rig.control.blocked(), std::nullopt);  // pair 4 left: the run ended
  // Only pair 4 was booked and settled (pair 5 was open at the stop).
  ASSERT_EQ(rig.pairs().size(), 1u);
  // Pair 4 is sent three turns of 0.2 s after the start, so refused pairs keep their turns.
  EXPECT_NEAR(rig.pairs()[0].at, 1000.6, 1e-9);
  // Gathers warnings of any target, so a second one from anywhere would fail the comparison.
  std::vector<std::string> warnings;
  for (const auto& r : capture.sink().records()) {
    if (r.level == spdlog::level::warn) warnings.push_back(r.target + ": " + r.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"tolvaran_core::probe::pair: paired probe: a send was refused "
                                               "(Operation not permitted (os error 1)); no pairs until it is not"});
}

TEST(PairLoop, OpenPairsAreForgottenAcrossAStall) {
  log::Capture capture;
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence == 3 && !first_of_pair(s, rig.net)) {
      // The hour does not show in the monotonic readings, since the next send is expected at 0.45
      // s.
      rig.clocks.sleep(1h);
      // Comes from an address of neither side, so it answers nothing; it only wakes the loop at
      // 0.45 s, 50 ms after the third pair's send.
      rig.net.deliver(Side::router, s.at + 50ms, EchoScript::reply(s, IpAddr::v4(10, 0, 0, 1)));
    }
    // Pairs 4 to 6 are sent after the stall and are all younger than the 1.5 s limit here, so they
    // leave no samples either.
    if (s.sequence == 6 && !first_of_pair(s, rig.net)) rig.control.stop();
    return {};
  };
  rig.run();
  EXPECT_TRUE(capture.sink().contains("paired probe: 3 pair(s) outstanding across a stall, forgotten",
                                      "tolvaran_core::probe::pair"));
  EXPECT_TRUE(rig.pairs().empty());
  EXPECT_TRUE(rig.lost_pairs().empty());
  const auto& sent = rig.net.sent();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_NEAR(at_s(sent[6].at), 0.45, 1e-9);  // at once after the stall, not at the 0.6 s it was due
}

TEST(PairLoop, ReadErrorsAreLoggedAndTheOtherSocketIsStillRead) {
  log::Capture capture;
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    const Side side = s.to == Rig::router ? Side::router : Side::anchor;
    // The router's socket fails a read just as the anchor's reply comes.
    if (side == Side::router) rig.net.deliver_error(Side::router, s.at + 1ms, ProbeError::os(ENOBUFS));
    // The router's reply comes 1 ms after its socket's error, so the difference of 1 - 2 = -1 ms
    // also shows that a failed read does not end the side.
    rig.net.deliver(side, s.at + (side == Side::router ? 2ms : 1ms), EchoScript::reply(s, s.to));
    if (s.sequence == 3 && !first_of_pair(s, rig.net)) rig.control.stop();
    return {};
  };
  rig.run();
  EXPECT_TRUE(capture.sink().contains("paired probe recv: No buffer space available (os error 105)",
                                      "tolvaran_core::probe::pair"));
  ASSERT_EQ(rig.pairs().size(), 2u);
  EXPECT_EQ(rig.pairs()[0].rtt, -1.0);
}

TEST(PairSetup, IPv4OnlyAndOpenFailuresComeBackBeforeAnyThread) {
  clock::ManualSource clocks{1000.0, 50.0};
  PairScript net{clocks};
  const IpAddr v6 = *IpAddr::parse("2001:db8::1");
  // The IPv6 address is tried on each side in turn.
  for (const auto& [router, anchor] : {std::pair(v6, Rig::anchor), std::pair(Rig::router, v6)}) {
    auto sides = pair::unix::open(router, anchor, std::nullopt, net.opener());
    ASSERT_FALSE(sides);
    EXPECT_EQ(sides.error().text, "the paired probe is IPv4 only");
    EXPECT_EQ(sides.error().kind, ProbeError::Kind::unsupported);
    auto spawned = spawn_pair("p", router, anchor, std::nullopt, 0.5, make_series(), make_series(), make_phase());
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().text, "the paired probe is IPv4 only");
  }
  // The address check comes before any socket is opened. This has to be looked at before the open
  // below.
  EXPECT_TRUE(net.opens().empty());
  // Queued for the next open, which must hand the error back with its permission meaning intact.
  net.open_failures.push_back(ProbeError::os(EACCES));
  auto failed = pair::unix::open(Rig::router, Rig::anchor, std::nullopt, net.opener());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().for_permission());
}

}  // namespace
}  // namespace tolvaran::probe
