/*
 * Checks the QUIC probe, which times a handshake from the first datagram sent to the first answer.
 * Rig runs single attempts through quic::handshake, and LoopRig adds a control to run the whole
 * loop; both use a hand-moved clock and a scripted socket and engine. The scripted net calls
 * on_send for a datagram, and the hook schedules answers or errors relative to s.at or makes the
 * send itself fail. An attempt ends as Answered, as Lost with a reason, or as an error when this
 * machine could not probe, and the loop tallies only the first two.
 */
#include "tolvaran/core/probe/quic.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/scripted_quic.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using quic::Answered;
using quic::LossReason;
using quic::Lost;
using testing::QuicScript;
using testing::QuicSent;

// The log target that the captured records are matched against.
constexpr std::string_view quic_target = "tolvaran_core::probe::quic";

double at_s(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// 0.5 s gives 450 ms. 2.0 s would give 1800 ms and is cut to 900, and 0.01 s would give 9 ms and
// is raised to 50. The initial round-trip time does not depend on the interval.
TEST(QuicTiming, TheTimeoutIsNinetyPercentOfTheIntervalWithinBounds) {
  const std::pair<double, std::chrono::nanoseconds> cases[] = {
      {0.25, 225ms}, {0.5, 450ms}, {1.0, 900ms}, {2.0, 900ms}, {0.01, 50ms},
  };
  for (const auto& [interval, want] : cases) {
    EXPECT_EQ(QuicTiming::for_interval(interval).timeout, want) << interval;
    EXPECT_EQ(QuicTiming::for_interval(interval).initial_rtt, 333ms);
  }
}

TEST(QuicCounters, TheStopLineForm) {
  EXPECT_EQ((quic::Counters{12, 0, 1, 0}.text()), "Counters { replies: 12, silent: 0, retransmitted: 1, unreachable: 0 }");
}

// One attempt on fake time against a scripted socket and engine.
struct Rig {
  // Waiting for an answer or a deadline moves the clock there at once instead of blocking.
  Rig() { clocks.jump_on_wait(true); }
  std::expected<QuicOutcome, ProbeError> attempt(std::chrono::nanoseconds timeout = 450ms) {
    QuicTiming timing;
    timing.timeout = timeout;
    return quic::handshake(target, nullptr, timing, clocks, net.opener());
  }
  // Answers the first datagram of every attempt after `d`.
  void answer_first_after(std::chrono::nanoseconds d) {
    // The hook runs after this function has returned, so d is captured by value. It also holds
    // this, so the rig must stay where it is.
    net.on_send = [this, d](const QuicSent& s) -> std::expected<void, ProbeError> {
      // Index 0 is the attempt's first datagram; later ones, the close among them, get no answer.
      if (s.index == 0) net.deliver(s.at + d, std::string(QuicScript::answer));
      return {};
    };
  }

  quic::Target target{"quic.example", 443, IpAddr::v4(192, 0, 2, 1)};
  // Must precede net, which is built from it.
  clock::ManualSource clocks{1000.0, 50.0};
  QuicScript net{clocks};
};

TEST(QuicHandshake, TheFirstAnswerWithinTheFirstFlightIsTimedFromTheFirstSend) {
  Rig rig;
  // Time spent before the first send, which must not count: the attempt ends at 5 + 18.2345 =
  // 23.2345 ms on the clock, yet reports 18.2345.
  rig.net.engine_opens_in = 5ms;
  rig.answer_first_after(18234500ns);
  auto r = rig.attempt();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, QuicOutcome(Answered{18.2345}));
  // The connection was closed at once, on the wire.
  EXPECT_EQ(rig.net.sent_in(1), (std::vector<std::string>{"initial", "close"}));
  EXPECT_NEAR(at_s(rig.clocks.mono()), 0.0232345, 1e-12);
}

// An answer counts only while nothing beyond the first flight has been sent. After a
// retransmission the attempt is lost even if an answer comes, though that answer still ends it
// early, at 150 ms instead of 450.
TEST(QuicHandshake, OutcomesByFirstFlightDeadlineAndPortUnreachable) {
  struct Case {
    const char* name;
    // How many datagrams the engine sends at the start; a second one counts as a retransmission
    // only when this is 1.
    std::uint32_t first_flight;
    // The 999 ms of some rows lies past the 450 ms deadline, so no retransmission happens there.
    std::chrono::nanoseconds retransmit_after;
    std::optional<std::chrono::nanoseconds> answer;  // after the first send
    std::optional<std::chrono::nanoseconds> refused;  // a port unreachable, after the first send
    QuicOutcome want;
    std::chrono::nanoseconds ends;  // when the attempt ends, from its start
  };
  const Case cases[] = {
      {"no answer and no retransmission: silent at the deadline", 1, 999ms, {}, {}, Lost{LossReason::silent}, 450ms},
      {"a retransmission before the deadline", 1, 100ms, {}, {}, Lost{LossReason::retransmitted}, 450ms},
      {"an answer after a retransmission, before the deadline", 1, 100ms, 150ms, {}, Lost{LossReason::retransmitted},
       150ms},
      {"an answer before the retransmission", 1, 100ms, 60ms, {}, Answered{60.0}, 60ms},
      {"a first flight of two is not a retransmission", 2, 999ms, 30ms, {}, Answered{30.0}, 30ms},
      {"an answer after the deadline is none", 1, 999ms, 451ms, {}, Lost{LossReason::silent}, 450ms},
      {"port unreachable", 1, 999ms, {}, 1ms, Lost{LossReason::unreachable}, 1ms},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.net.first_flight = c.first_flight;
    rig.net.retransmit_after = c.retransmit_after;
    rig.net.on_send = [&](const QuicSent& s) -> std::expected<void, ProbeError> {
      if (s.index != 0) return {};
      if (c.answer) rig.net.deliver(s.at + *c.answer, std::string(QuicScript::answer));
      // A connected UDP socket reports a port unreachable as ECONNREFUSED on a later call.
      if (c.refused) rig.net.deliver_error(s.at + *c.refused, ProbeError::os(ECONNREFUSED));
      return {};
    };
    auto r = rig.attempt(450ms);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.name;
    // Checked exactly, to show that the attempt neither lingers after its outcome nor runs past
    // the deadline.
    EXPECT_EQ(rig.clocks.mono().time_since_epoch(), c.ends) << c.name;
  }
}

// The stray datagram at 5 ms neither ends the attempt nor sets its time; the answer at 20 ms does.
TEST(QuicHandshake, DatagramsTheEngineDoesNotTakeAreIgnored) {
  Rig rig;
  rig.net.on_send = [&](const QuicSent& s) -> std::expected<void, ProbeError> {
    if (s.index == 0) {
      rig.net.deliver(s.at + 5ms, "stray");
      rig.net.deliver(s.at + 20ms, std::string(QuicScript::answer));
    }
    return {};
  };
  auto r = rig.attempt();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QuicOutcome(Answered{20.0}));
}

// An error means that this machine could not probe, so it says nothing about the target and must
// not pass for a loss. ECONNREFUSED is the exception, as it comes from the other end.
TEST(QuicHandshake, FailuresOfThisMachineAreErrorsAndAFailedCloseChangesNothing) {
  {
    Rig rig;
    rig.net.socket_failures.push_back(ProbeError::os(EMFILE));
    auto r = rig.attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProbeError::os(EMFILE));
  }
  {
    Rig rig;
    rig.net.engine_failures.push_back(ProbeError{"the server name \"a b\" is neither a DNS name nor an address"});
    auto r = rig.attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the server name \"a b\" is neither a DNS name nor an address");
  }
  {
    Rig rig;  // no route: the send fails
    rig.net.on_send = [](const QuicSent&) -> std::expected<void, ProbeError> {
      return std::unexpected(ProbeError::os(ENETUNREACH));
    };
    auto r = rig.attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProbeError::os(ENETUNREACH));
  }
  {
    Rig rig;  // a read error other than a port unreachable
    rig.net.on_send = [&](const QuicSent& s) -> std::expected<void, ProbeError> {
      if (s.index == 0) rig.net.deliver_error(s.at + 1ms, ProbeError::os(ENOBUFS));
      return {};
    };
    auto r = rig.attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProbeError::os(ENOBUFS));
  }
  {
    Rig rig;  // the port unreachable of the first datagram surfaces on the send of the second
    // A flight of two gives the refusal a second send to surface on.
    rig.net.first_flight = 2;
    rig.net.on_send = [](const QuicSent& s) -> std::expected<void, ProbeError> {
      if (s.index == 1) return std::unexpected(ProbeError::os(ECONNREFUSED));
      return {};
    };
    auto r = rig.attempt();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, QuicOutcome(Lost{LossReason::unreachable}));
  }
  {
    Rig rig;
    rig.net.on_send = [&](const QuicSent& s) -> std::expected<void, ProbeError> {
      // By the time of the close the answer at 7 ms has decided the outcome, so the failure is
      // dropped.
      if (s.bytes == "close") return std::unexpected(ProbeError::os(ENETUNREACH));
      if (s.index == 0) rig.net.deliver(s.at + 7ms, std::string(QuicScript::answer));
      return {};
    };
    auto r = rig.attempt();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, QuicOutcome(Answered{7.0}));
  }
}

// The probe loop on fake time, on the test's thread.
struct LoopRig : Rig {
  // The base Rig is built first, so clocks already exists when control takes it.
  explicit LoopRig(double interval = 0.25)
      : control(ProbeControl::make(make_series(), make_phase(), interval, clocks)) {}
  ProbeControl control;
};

TEST(QuicLoop, AnswersAndLossesAreTalliedAndTheStopLineTellsThem) {
  log::Capture capture;
  LoopRig rig(0.5);
  rig.target = quic::Target{"localhost", 4433, IpAddr::v4(127, 0, 0, 1)};
  rig.net.retransmit_after = 100ms;
  rig.net.on_send = [&](const QuicSent& s) -> std::expected<void, ProbeError> {
    if (s.index != 0) return {};
    // The fifth attempt is answered only after a retransmission; the others at once.
    rig.net.deliver(s.at + (s.attempt == 5 ? 150ms : 18234500ns), std::string(QuicScript::answer));
    // The stop falls within attempt 13, which is still finished and counted: 12 replies and 1
    // retransmitted make 13 samples.
    if (s.attempt == 13) rig.control.stop();
    return {};
  };
  quic::run_and_report(rig.target, rig.control, nullptr, rig.net.opener());
  EXPECT_EQ(rig.net.attempts(), 13);
  for (const QuicTiming& t : rig.net.timings()) EXPECT_EQ(t.timeout, 450ms);
  const auto s = rig.control.series()->samples();
  ASSERT_EQ(s.size(), 13u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Samples keep two decimals, so 18.2345 becomes 18.23. Index 4 is the fifth attempt, as
    // attempts count from 1.
    EXPECT_EQ(s[i].rtt, i == 4 ? std::nullopt : std::optional(18.23)) << i;
    EXPECT_EQ(s[i].at, 1000.0 + 0.5 * static_cast<double>(i)) << i;  // the wall time of the attempt's start
  }
  EXPECT_TRUE(capture.sink().contains("quic probe to 127.0.0.1:4433 stopped: Counters { replies: 12, silent: 0, "
                                      "retransmitted: 1, unreachable: 0 }",
                                      quic_target));
}

TEST(QuicLoop, LocalFailuresAreRefusalsThatWarnOnTheSecondInARow) {
  log::Capture capture;
  LoopRig rig;
  // An IPv6 target, so that the warning has to show the address in brackets before the port.
  rig.target.address = *IpAddr::parse("2001:db8::1");
  rig.net.on_send = [&](const QuicSent& s) -> std::expected<void, ProbeError> {
    // Three failures in a row: the second brings the warning, and the third must not repeat it.
    if (s.attempt <= 3) return std::unexpected(ProbeError::os(ENETUNREACH));
    rig.net.deliver(s.at + 1ms, "");  // nothing the engine takes: this attempt is silent
    // The fourth attempt still runs to its timeout after the stop and is tallied as silent.
    rig.control.stop();
    return {};
  };
  std::optional<Blocked> blocked_before_fourth;
  auto open = rig.net.opener();
  // A copy of the scripted opener, taken before open.socket is replaced; calling open.socket from
  // the new one would only call itself.
  auto socket = open.socket;
  open.socket = [&](const platform::SocketAddr& to) {
    // Three attempts are over when the fourth asks for its socket, the last moment before a
    // datagram leaves and clears the block.
    if (rig.net.attempts() == 3) blocked_before_fourth = rig.control.blocked();
    return socket(to);
  };
  const quic::Counters counters = quic::run(rig.target, rig.control, nullptr, open);
  EXPECT_EQ(counters, (quic::Counters{0, 1, 0, 0}));
  ASSERT_TRUE(blocked_before_fourth);
  EXPECT_EQ(blocked_before_fourth->error, ProbeError::os(ENETUNREACH));
  EXPECT_EQ(blocked_before_fourth->since, 1000.0);
  EXPECT_EQ(rig.control.blocked(), std::nullopt);  // the fourth attempt's datagram left
  // The refused attempts leave no samples but keep their turns: the fourth starts at 1000 + 3 ×
  // 0.25 = 1000.75.
  EXPECT_EQ(rig.control.series()->samples(), (std::vector<Sample>{{std::nullopt, 1000.75, false}}));
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.level != spdlog::level::warn) continue;
    ++warnings;
    EXPECT_EQ(r.target, quic_target);
    EXPECT_EQ(r.message, "quic probe to [2001:db8::1]:443: cannot send: Network is unreachable (os error 101)");
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace tolvaran::probe
