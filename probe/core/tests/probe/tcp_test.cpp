/*
 * Exercises the TCP connect probe with clocks and a network that the tests script, so every
 * duration and timestamp is exact. The first tests call the error classification and a single
 * handshake directly; the loop tests go through Rig, which runs the whole probe loop on the test's
 * own thread. A script moves the shared clock by the time a connect takes, and the probe reads
 * that same clock. Scripts have to be installed before Rig::run, because run wraps whatever
 * on_connect holds at that moment.
 */
#include "tolvaran/core/probe/tcp.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/scripted_tcp.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using testing::TcpScript;

// Warnings captured from the log are compared with this target, so a message logged under another
// one fails the test.
constexpr std::string_view tcp_target = "tolvaran_core::probe::tcp";

TEST(TcpHandshake, NeverReachedTheWire) {
  struct Case {
    int err;
    double ms;
    bool want;
  };
  // EHOSTUNREACH is the one error here whose verdict depends on time: 19.99 ms still counts as a
  // local refusal, 20.0 ms no longer does. The five other true rows are true at 50 ms as well, and
  // ECONNREFUSED stays false even after 0.1 ms.
  const Case cases[] = {
      {EACCES, 50.0, true},       {EPERM, 50.0, true},        {ENETUNREACH, 50.0, true},
      {EADDRNOTAVAIL, 50.0, true}, {ENETDOWN, 50.0, true},     {EHOSTUNREACH, 5.0, true},
      {EHOSTUNREACH, 19.99, true}, {EHOSTUNREACH, 20.0, false}, {EHOSTUNREACH, 25.0, false},
      {ETIMEDOUT, 2000.0, false},  {ECONNREFUSED, 0.1, false}, {ECONNRESET, 1.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcp::never_reached_the_wire(ProbeError::os(c.err), c.ms), c.want) << c.err << " after " << c.ms;
  }
}

TEST(TcpHandshake, ResolvesConnectsAndTimesTheConnectAlone) {
  clock::ManualSource clocks(1000.0, 50.0);
  TcpScript net(clocks);
  net.on_resolve = [&](const std::string& host, std::uint16_t port) -> std::optional<platform::SocketAddr> {
    clocks.advance(300ms);  // the lookup is not part of the connect time
    if (host == "nowhere.example") return std::nullopt;
    return platform::SocketAddr{IpAddr::v4(198, 51, 100, 4), port};
  };
  // 12344900 ns is 12.3449 ms. The handshake hands it on unrounded, and the 300 ms of the lookup
  // must not show up in it.
  net.on_connect = [&](const platform::SocketAddr&) { return net.takes(12344900ns); };
  auto transport = net.opener()(clocks);

  EXPECT_EQ(tcp::handshake("probe.example", 443, *transport, clocks), ConnectOutcome(tcp::Connected{12.3449}));
  ASSERT_EQ(net.connects().size(), 1u);
  EXPECT_EQ(net.connects()[0], (platform::SocketAddr{IpAddr::v4(198, 51, 100, 4), 443}));

  // A failed lookup ends the handshake early: the connect count stays at 1 from the call before.
  EXPECT_EQ(tcp::handshake("nowhere.example", 443, *transport, clocks), ConnectOutcome(tcp::Unresolved{}));
  EXPECT_EQ(net.connects().size(), 1u);

  // The same error gives two outcomes by elapsed time. After 5 ms it is below the 20 ms limit and
  // becomes NotSent, which carries the error; after 25 ms it becomes Failed, which carries none.
  net.on_connect = [&](const platform::SocketAddr&) { return net.takes(5ms, std::unexpected(ProbeError::os(EHOSTUNREACH))); };
  EXPECT_EQ(tcp::handshake("probe.example", 443, *transport, clocks),
            ConnectOutcome(tcp::NotSent{ProbeError::os(EHOSTUNREACH)}));
  net.on_connect = [&](const platform::SocketAddr&) { return net.takes(25ms, std::unexpected(ProbeError::os(EHOSTUNREACH))); };
  EXPECT_EQ(tcp::handshake("probe.example", 443, *transport, clocks), ConnectOutcome(tcp::Failed{}));
}

// One TCP probe on fake time: a ManualSource that jumps to every deadline the loop sleeps to, and
// a scripted network. The loop runs on the test's thread until `turns` connects were made.
struct Rig {
  // Without jumping on waits the loop would sleep to a deadline on a clock that nobody else moves,
  // since everything runs on one thread.
  explicit Rig(std::string host_ = "192.0.2.10") : host(std::move(host_)) { clocks.jump_on_wait(true); }
  void run(std::size_t turns) {
    // The script is copied before on_connect is replaced. If the wrapper looked it up through
    // net.on_connect, it would call itself without end.
    auto decide = net.on_connect;
    net.on_connect = [this, turns, decide](const platform::SocketAddr& to) {
      auto r = decide ? decide(to) : std::expected<void, ProbeError>{};
      // connects() already counts the call in progress, so the stop falls into connect number
      // `turns`. The loop still handles that connect's result: run(3) leaves three samples. A host
      // that never resolves never gets here, so such a test must stop the control itself.
      if (net.connects().size() >= turns) control.stop();
      return r;
    };
    tcp::run(host, 443, control, net.opener());
  }
  std::vector<Sample> samples() const { return control.series()->samples(); }

  std::string host;
  // Members are built in the order they are declared. Both net and control take clocks, so clocks
  // has to stay above them.
  clock::ManualSource clocks{1000.0, 50.0};
  TcpScript net{clocks};
  ProbeControl control = ProbeControl::make(make_series(), make_phase(), 0.25, clocks);
};

TEST(TcpLoop, ConnectTimesAreRepliesWithTwoDecimalsAtTheInterval) {
  Rig rig;
  rig.net.on_connect = [&](const platform::SocketAddr&) { return rig.net.takes(12344900ns); };
  rig.run(3);
  // 12.3449 ms is cut to 12.34. The stamps are the start of each connect and lie exactly 0.25 s
  // apart, so the connect's own duration is not added to the interval.
  EXPECT_EQ(rig.samples(), (std::vector<Sample>{{12.34, 1000.0, false}, {12.34, 1000.25, false}, {12.34, 1000.5, false}}));
}

TEST(TcpLoop, NetworkFailuresAreLossesAndLocalOnesRefusals) {
  log::Capture capture;
  Rig rig;
  int turn = 0;
  rig.net.on_connect = [&](const platform::SocketAddr&) -> std::expected<void, ProbeError> {
    switch (++turn) {
      case 1: return rig.net.takes(1ms, std::unexpected(ProbeError::os(ECONNREFUSED)));  // the far end refused
      case 2: return rig.net.takes(2s, std::unexpected(ProbeError::os(ETIMEDOUT)));
      case 3: return rig.net.takes(25ms, std::unexpected(ProbeError::os(EHOSTUNREACH)));  // a neighbour was asked
      case 4: return rig.net.takes(5ms, std::unexpected(ProbeError::os(EHOSTUNREACH)));  // known locally at once
      case 5: return rig.net.takes(1ms, std::unexpected(ProbeError::os(ENETUNREACH)));
      default: return rig.net.takes(3ms);
    }
  };
  std::vector<std::optional<Blocked>> blocked;
  auto decide = rig.net.on_connect;
  // Notes what the control says on entry to each connect, which is the state the previous turn
  // left behind: blocked[4] is seen by turn 5 and so reflects turn 4. Rig::run later wraps this
  // function once more.
  rig.net.on_connect = [&](const platform::SocketAddr& to) {
    blocked.push_back(rig.control.blocked());
    return decide(to);
  };
  rig.run(6);
  // Three losses; the two refusals left no sample; the sixth turn connected.
  const auto s = rig.samples();
  // Turns 1 to 3 each leave a sample without a time, turns 4 and 5 leave none, and turn 6 leaves
  // 3.0 ms, which makes four.
  ASSERT_EQ(s.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].rtt, std::nullopt) << i;
  EXPECT_EQ(s[3].rtt, 3.0);
  // Blocked from the second refusal in a row until a connect left the machine again.
  ASSERT_EQ(blocked.size(), 6u);
  // Only turn 4 had been refused by then, and one refusal is not enough to block.
  EXPECT_EQ(blocked[4], std::nullopt);
  ASSERT_TRUE(blocked[5]);
  // The block carries the error of the refusal that completed it, ENETUNREACH from turn 5, not the
  // EHOSTUNREACH of turn 4.
  EXPECT_EQ(blocked[5]->error, ProbeError::os(ENETUNREACH));
  EXPECT_EQ(rig.control.blocked(), std::nullopt);
  // Two refusals give one warning, worded with the second error. Other levels are skipped, so the
  // loop may log more at lower levels without failing here. The number 101 in the text is the
  // Linux value of ENETUNREACH.
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.level != spdlog::level::warn) continue;
    ++warnings;
    EXPECT_EQ(r.target, tcp_target);
    EXPECT_EQ(r.message, "tcp probe to 192.0.2.10:443: the connect was refused before it left this machine (Network is "
                         "unreachable (os error 101)); the leg reads unknown, not lost");
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(TcpLoop, ANameThatDoesNotResolveIsARefusalAndWarnsOncePerRun) {
  log::Capture capture;
  Rig rig("nowhere.example");
  rig.net.on_resolve = [&](const std::string&, std::uint16_t) -> std::optional<platform::SocketAddr> {
    // The stop has to come from the lookup, because no connect is ever made and the one in
    // Rig::run never fires. The argument of run(1) therefore has no effect here.
    if (rig.net.resolves() == 4) rig.control.stop();
    return std::nullopt;
  };
  rig.run(1);
  EXPECT_EQ(rig.net.resolves(), 4);
  EXPECT_TRUE(rig.net.connects().empty());
  EXPECT_TRUE(rig.samples().empty());
  auto blocked = rig.control.blocked();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->error.text, "the name did not resolve");
  // The block dates from the first refusal at 1000.0, although it takes a second one in a row, a
  // quarter of a second later, to set it.
  EXPECT_EQ(blocked->since, 1000.0);
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.level != spdlog::level::warn) continue;
    ++warnings;
    EXPECT_EQ(r.target, tcp_target);
    EXPECT_EQ(r.message, "tcp probe to nowhere.example:443: the name does not resolve; not a loss");
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(TcpLoop, ASlowConnectIsALossAgainstARecentBaselineAndAFreezeIsNoSample) {
  log::Capture capture;
  Rig rig;
  int turn = 0;
  rig.net.on_connect = [&](const platform::SocketAddr&) {
    // Turns 2 to 9 take 20 ms and build the baseline. The same 1050 ms is then judged twice: on
    // turn 1 there is nothing to compare it with, on turn 10 it is far above 20 ms.
    ++turn;
    if (turn == 1) return rig.net.takes(1050ms);  // no baseline yet: no sample, but it enters the history
    if (turn == 10) return rig.net.takes(1050ms);  // against a baseline of 20 ms: a loss
    if (turn == 11) return rig.net.takes(3s);      // the computer slept during the call
    return rig.net.takes(20ms);
  };
  rig.run(12);
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 10u);  // turns 2 to 10 and 12
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s[i].rtt, 20.0) << i;
  // The connect of turn 10 succeeded, yet it is stored as a loss without its time. Turn 11 leaves
  // no entry at all, so the next element already belongs to turn 12.
  EXPECT_EQ(s[8].rtt, std::nullopt);
  EXPECT_EQ(s[9].rtt, 20.0);
  EXPECT_TRUE(capture.sink().contains("tcp probe to 192.0.2.10:443: 3000 ms spans a freeze; dropped", tcp_target));
}

}  // namespace
}  // namespace tolvaran::probe
