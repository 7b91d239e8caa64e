#include <gtest/gtest.h>

#include <cstring>

#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/scripted_echo.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using icmp_unix::Echo;
using icmp_unix::Other;
using icmp_unix::Quoted;
using platform::IpAddr;
using testing::EchoScript;
using testing::EchoSent;

// A 20-byte IPv4 header (or longer, with options), protocol ICMP, from `src` to `dst`.
std::vector<std::uint8_t> ip_header(std::size_t len, std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) {
  std::vector<std::uint8_t> h(len, 0);
  h[0] = static_cast<std::uint8_t>(0x40 | (len / 4));
  h[8] = 64;
  h[9] = 1;
  std::memcpy(h.data() + 12, src.data(), 4);
  std::memcpy(h.data() + 16, dst.data(), 4);
  return h;
}

std::vector<std::uint8_t> echo_reply(std::uint16_t id, std::uint16_t seq, std::uint64_t token) {
  auto p = echo_request(id, seq, token);
  p[0] = 0;
  return {p.begin(), p.end()};
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IcmpPacket, EchoRequestLayout) {
  const std::uint64_t token = 0x0102030405060708ull;
  auto p = echo_request(0xBEEF, 0x0102, token);
  EXPECT_EQ(p[0], 8);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[4], 0xBE);
  EXPECT_EQ(p[5], 0xEF);
  EXPECT_EQ(p[6], 0x01);
  EXPECT_EQ(p[7], 0x02);
  std::uint64_t stored = 0;
  std::memcpy(&stored, p.data() + 8, 8);
  EXPECT_EQ(stored, token);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(p[16 + i], i);
  // A correct checksum makes the sum over the whole packet come out as zero.
  EXPECT_EQ(internet_checksum(p), 0);
  auto q = p;
  q[2] = q[3] = 0;
  EXPECT_EQ((p[2] << 8 | p[3]), internet_checksum(q));
  // RFC 1071's example words.
  const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(words), static_cast<std::uint16_t>(~0xddf2 & 0xFFFF));
  // The sequence number is the low 16 bits of the counter: the 65,537th request reuses 1.
  auto wrapped = echo_request(1, static_cast<std::uint16_t>(65537u), token);
  EXPECT_EQ(wrapped[6], 0);
  EXPECT_EQ(wrapped[7], 1);
}

TEST(IcmpParse, EchoWithAndWithoutIpHeader) {
  const std::uint64_t token = 0xA1B2C3D4E5F60718ull;
  const Echo want{0x1234, 0x0042, token};
  auto bare = echo_reply(0x1234, 0x42, token);
  EXPECT_EQ(icmp_unix::parse_reply(bare), icmp_unix::EchoReply(want));
  auto with20 = concat(ip_header(20, {127, 0, 0, 1}, {127, 0, 0, 1}), bare);
  EXPECT_EQ(icmp_unix::parse_reply(with20), icmp_unix::EchoReply(want));
  // Options present: a 24-byte header, read from offset 24.
  auto with24 = concat(ip_header(24, {127, 0, 0, 1}, {127, 0, 0, 1}), bare);
  EXPECT_EQ(icmp_unix::parse_reply(with24), icmp_unix::EchoReply(want));
  // Too short for the token.
  EXPECT_EQ(icmp_unix::parse_reply(std::span(bare).first(15)), icmp_unix::EchoReply(Other{}));
  EXPECT_EQ(icmp_unix::parse_reply(std::span(bare).first(16)), icmp_unix::EchoReply(want));
  EXPECT_EQ(icmp_unix::parse_reply({}), icmp_unix::EchoReply(Other{}));
  EXPECT_EQ(icmp_unix::parse_reply(std::span(bare).first(7)), icmp_unix::EchoReply(Other{}));
  // Our own request seen on a raw socket, and other types, are none of ours.
  auto request = echo_request(1, 2, token);
  EXPECT_EQ(icmp_unix::parse_reply(request), icmp_unix::EchoReply(Other{}));
  auto redirect = bare;
  redirect[0] = 5;
  EXPECT_EQ(icmp_unix::parse_reply(redirect), icmp_unix::EchoReply(Other{}));
}

TEST(IcmpParse, QuotedRequests) {
  // Time exceeded from a router, quoting our request to 198.51.100.7 (its 20-byte header and
  // the first 8 bytes of the echo request).
  auto request = echo_request(0x0102, 0x0304, 99);
  std::vector<std::uint8_t> icmp{11, 0, 0, 0, 0, 0, 0, 0};
  auto quoted = concat(ip_header(20, {192, 0, 2, 2}, {198, 51, 100, 7}), std::vector<std::uint8_t>(request.begin(), request.begin() + 8));
  auto message = concat(icmp, quoted);
  const Quoted want{11, 0x0102, 0x0304, {198, 51, 100, 7}};
  EXPECT_EQ(icmp_unix::parse_reply(message), icmp_unix::EchoReply(want));
  auto with_ip = concat(ip_header(20, {192, 0, 2, 1}, {192, 0, 2, 2}), message);
  EXPECT_EQ(icmp_unix::parse_reply(with_ip), icmp_unix::EchoReply(want));
  message[0] = 3;
  EXPECT_EQ(std::get<Quoted>(icmp_unix::parse_reply(message)).type, 3);
  // A quoted message that is not an echo request is not ours.
  auto not_echo = message;
  not_echo[8 + 20] = 0;
  EXPECT_EQ(icmp_unix::parse_reply(not_echo), icmp_unix::EchoReply(Other{}));
  // Cut short.
  EXPECT_EQ(icmp_unix::parse_reply(std::span(message).first(27)), icmp_unix::EchoReply(Other{}));
  EXPECT_EQ(icmp_unix::parse_reply(std::span(message).first(35)), icmp_unix::EchoReply(Other{}));
}

Received from(const IpAddr& sender, icmp_unix::EchoReply reply) { return Received{reply, sender, std::nullopt}; }

TEST(IcmpSettle, OnlyOurMessagesAboutOurRequestsCount) {
  const IpAddr target = IpAddr::v4(192, 0, 2, 1);
  const IpAddr elsewhere = IpAddr::v4(192, 0, 2, 9);
  const icmp_unix::Ours ours{target, 0x4A11, 77};
  ProbeControl c = ProbeControl::make(make_series(), make_phase(), 0.2, clock::system());
  Pending pending;
  const Instant t0{};
  pending.push(1, t0, 100.0);
  pending.push(2, t0, 100.2);
  pending.push(3, t0, 100.4);

  const Received ignored[] = {
      from(elsewhere, Echo{9, 1, 77}),                     // another address
      from(target, Echo{9, 1, 78}),                        // another token
      from(target, Echo{9, 7, 77}),                        // a sequence never sent
      Received{Echo{9, 1, 77}, std::nullopt, std::nullopt},  // no sender
      from(target, Other{}),                               // not an echo message
      from(elsewhere, Quoted{11, 0x4A11, 2, {192, 0, 2, 9}}),  // our request, to another destination
      from(elsewhere, Quoted{3, 0x4A12, 2, {192, 0, 2, 1}}),   // another program's request to our target
      from(elsewhere, Quoted{11, 0, 2, {192, 0, 2, 1}}),
  };
  for (std::size_t i = 0; i < std::size(ignored); ++i) {
    EXPECT_FALSE(icmp_unix::settle(ignored[i], ours, pending, c, t0, 101.0)) << "case " << i;
  }
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_TRUE(c.series()->samples().empty());

  // Ours: the reply time from the send instant, 3 decimals, at the wall time of handling. The
  // identifier is not compared (the kernel rewrites it on datagram sockets).
  EXPECT_TRUE(icmp_unix::settle(from(target, Echo{4321, 1, 77}), ours, pending, c, t0 + 12345678us, 113.0));
  // An error message quoting our request to the target is a loss at once, at its send time.
  EXPECT_TRUE(icmp_unix::settle(from(elsewhere, Quoted{11, 0x4A11, 2, {192, 0, 2, 1}}), ours, pending, c, t0, 101.0));
  // A reply that comes after its probe was settled matches nothing.
  EXPECT_FALSE(icmp_unix::settle(from(target, Echo{0, 1, 77}), ours, pending, c, t0, 114.0));
  EXPECT_EQ(c.series()->samples(), (std::vector<Sample>{{std::nullopt, 100.2, false}, {12345.678, 113.0, false}}));
  EXPECT_EQ(pending.size(), 1u);
}

// ---- the loop, on a scripted network and a hand-moved clock ----

double at_s(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One probe on fake time: a ManualSource that jumps to every deadline the loop waits for, and a
// scripted network. The loop runs on the test's thread until the script stops it.
struct Rig {
  explicit Rig(double interval = 0.2) : control(ProbeControl::make(make_series(), make_phase(), interval, clocks)) {
    clocks.jump_on_wait(true);
  }
  std::expected<void, ProbeError> run(const IpAddr& to = target) {
    return icmp_unix::run(to, std::nullopt, control, net.opener());
  }
  std::vector<Sample> samples() const { return control.series()->samples(); }
  // The series' size when each request was sent.
  std::vector<std::size_t> size_at_sends;

  static inline const IpAddr target = IpAddr::v4(192, 0, 2, 1);
  clock::ManualSource clocks{1000.0, 50.0};
  EchoScript net{clocks};
  ProbeControl control;
};

TEST(IcmpLoop, RepliesBecomeReplyTimesAtTheInterval) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    rig.net.deliver(s.at + 12345678ns, EchoScript::reply(s, Rig::target));
    if (s.sequence == 5) rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  const auto& sent = rig.net.sent();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, i + 1);
    EXPECT_EQ(sent[i].identifier, rig.net.identifier);
    EXPECT_EQ(sent[i].token, sent[0].token);
    EXPECT_NEAR(at_s(sent[i].at), 0.2 * static_cast<double>(i), 1e-9);
  }
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 5u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].rtt, 12.346);
    EXPECT_NEAR(s[i].at, 1000.0 + 0.2 * static_cast<double>(i) + 0.012345678, 1e-6);  // when the reply came
  }
}

TEST(IcmpLoop, ReplyTimesRunToTheKernelsArrivalTimeUnlessTheWallClockStepped) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    auto reply = EchoScript::reply(s, Rig::target);
    if (s.sequence == 1) reply.arrived = s.wall + 0.012;  // in the kernel at 12 ms, read at 30 ms
    if (s.sequence == 2) rig.clocks.set_wall(s.wall + 5.0);  // stepped right after the send
    rig.net.deliver(s.at + 30ms, reply);
    if (s.sequence == 2) rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].rtt, 12.0);
  EXPECT_EQ(s[1].rtt, 30.0);  // the monotonic figure: the wall one is 5 s off
}

TEST(IcmpLoop, UnansweredProbesExpireJustPastTheLimitAndTheRestAreLostAtTheStop) {
  Rig rig;  // interval 0.2 s: a probe expires 2.5 × 0.2 + 1 = 1.5 s after its send
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    rig.size_at_sends.push_back(rig.control.series()->size());
    if (s.sequence == 12) rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  // Request 1 (sent at 0 s) is still outstanding at 1.4 s and at exactly 1.5 s, and lost by the
  // send at 1.6 s; from then on one more is lost by each send.
  EXPECT_EQ(rig.size_at_sends, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // The four still outstanding at the stop are lost too, each at its send time, in order.
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 12u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].rtt, std::nullopt);
    EXPECT_NEAR(s[i].at, 1000.0 + 0.2 * static_cast<double>(i), 1e-6);
  }
}

TEST(IcmpLoop, RepliesFromElsewhereWithAnotherTokenOrTooLateAreIgnored) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence == 1) {
      EchoSent forged = s;
      forged.token ^= 1;
      rig.net.deliver(s.at + 10ms, EchoScript::reply(s, IpAddr::v4(192, 0, 2, 9)));
      rig.net.deliver(s.at + 11ms, EchoScript::reply(forged, Rig::target));
      rig.net.deliver(s.at + 1600ms, EchoScript::reply(s, Rig::target));  // after its expiry
    }
    if (s.sequence == 10) rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 10u);
  for (const Sample& x : s) EXPECT_EQ(x.rtt, std::nullopt);
}

TEST(IcmpLoop, RefusedSendsAreRefusalsNotLossesAndTheSecondBlocks) {
  log::Capture capture;
  Rig rig;
  std::optional<Blocked> blocked_before_third;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence <= 2) return std::unexpected(ProbeError::os(EACCES));
    blocked_before_third = rig.control.blocked();
    rig.net.deliver(s.at + 5ms, EchoScript::reply(s, Rig::target));
    rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  // Refused sends keep the pace and take their sequence numbers.
  ASSERT_EQ(rig.net.sent().size(), 3u);
  EXPECT_NEAR(at_s(rig.net.sent()[2].at), 0.4, 1e-9);
  EXPECT_EQ(rig.net.sent()[2].sequence, 3);
  ASSERT_TRUE(blocked_before_third);
  EXPECT_TRUE(blocked_before_third->error.for_permission());
  EXPECT_EQ(blocked_before_third->since, 1000.0);
  // The request that left ended the run of refusals; only its reply is a sample.
  EXPECT_EQ(rig.control.blocked(), std::nullopt);
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].rtt, 5.0);

  const std::string target = "tolvaran_core::probe::icmp_unix";
  EXPECT_TRUE(capture.sink().contains("icmp send to 192.0.2.1: Permission denied (os error 13)", target));
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.level != spdlog::level::warn) continue;
    ++warnings;
    EXPECT_EQ(r.message,
              "icmp to 192.0.2.1: the send was refused (Permission denied (os error 13)); this machine is not putting "
              "probes on the wire, so the leg reads unknown \u2014 it is not packet loss and not the router");
    EXPECT_EQ(r.target, target);
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(IcmpLoop, AnErrorMessageQuotingOurRequestIsALossAtOnce) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    rig.size_at_sends.push_back(rig.control.series()->size());
    const std::uint8_t type = s.sequence == 1 ? 11 : 3;  // time exceeded, then host unreachable
    rig.net.deliver(s.at + 5ms, EchoScript::quoted(s, type, s.identifier, Rig::target));
    if (s.sequence == 2) rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.size_at_sends, (std::vector<std::size_t>{0, 1}));  // long before the 1.5 s expiry
  EXPECT_EQ(rig.samples(), (std::vector<Sample>{{std::nullopt, 1000.0, false}, {std::nullopt, 1000.2, false}}));
}

TEST(IcmpLoop, ErrorMessagesAboutOtherRequestsSettleNothing) {
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence == 6) {
      rig.control.stop();
      return {};
    }
    // Another program's request to our target with our sequence number (a raw socket sees its
    // errors too), and our own identifier in a request to another address.
    rig.net.deliver(s.at + 5ms, EchoScript::quoted(s, 3, static_cast<std::uint16_t>(s.identifier ^ 0x0101), Rig::target));
    rig.net.deliver(s.at + 6ms, EchoScript::quoted(s, 11, s.identifier, IpAddr::v4(192, 0, 2, 9)));
    rig.net.deliver(s.at + 40ms, EchoScript::reply(s, Rig::target));
    return {};
  };
  ASSERT_TRUE(rig.run());
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s[i].rtt, 40.0) << i;
  EXPECT_EQ(s[5].rtt, std::nullopt);  // outstanding at the stop
}

TEST(IcmpLoop, OutstandingProbesAreForgottenAcrossAStallAndSendingResumesAtOnce) {
  log::Capture capture;
  Rig rig;
  double wall_after_sleep = 0.0;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence == 4) {
      // The computer sleeps for an hour right after the fourth send; something wakes the loop
      // 50 ms later.
      rig.clocks.sleep(1h);
      wall_after_sleep = rig.clocks.wall();
      rig.net.deliver(s.at + 50ms, Received{Other{}, Rig::target, std::nullopt});
    }
    if (s.sequence == 8) rig.control.stop();
    return {};
  };
  ASSERT_TRUE(rig.run());
  EXPECT_TRUE(capture.sink().contains("icmp to 192.0.2.1: 4 probe(s) outstanding across a stall, forgotten",
                                      "tolvaran_core::probe::icmp_unix"));
  const auto& sent = rig.net.sent();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_NEAR(at_s(sent[4].at), 0.65, 1e-9);  // at once, not at the 0.8 s it was due
  EXPECT_NEAR(at_s(sent[5].at), 0.85, 1e-9);
  // The four before the sleep left no sample; the four after it were lost at the stop.
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 4u);
  for (const Sample& x : s) {
    EXPECT_EQ(x.rtt, std::nullopt);
    EXPECT_GE(x.at, wall_after_sleep);
  }
}

TEST(IcmpLoop, ReadErrorsAreLoggedAndTheLoopGoesOn) {
  log::Capture capture;
  Rig rig;
  rig.net.on_send = [&](const EchoSent& s) -> std::expected<void, ProbeError> {
    if (s.sequence == 3) {
      rig.control.stop();
      return {};
    }
    rig.net.deliver_error(s.at + 1ms, ProbeError::os(ENOBUFS));
    rig.net.deliver(s.at + 2ms, EchoScript::reply(s, Rig::target));
    return {};
  };
  ASSERT_TRUE(rig.run());
  EXPECT_TRUE(capture.sink().contains("icmp recv: No buffer space available (os error 105)",
                                      "tolvaran_core::probe::icmp_unix"));
  const auto s = rig.samples();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].rtt, 2.0);
  EXPECT_EQ(s[1].rtt, 2.0);
}

TEST(IcmpThread, FailedRunsRetryAfterABackoffOf1To30Seconds) {
  log::Capture capture;
  Rig rig;
  for (int i = 0; i < 7; ++i) rig.net.open_failures.push_back(ProbeError::os(ENOBUFS));
  rig.net.on_send = [&](const EchoSent&) -> std::expected<void, ProbeError> {
    rig.control.stop();
    return {};
  };
  icmp_unix::run_with_backoff(Rig::target, std::nullopt, rig.control, rig.net.opener());
  std::vector<double> opens;
  for (Instant t : rig.net.opens()) opens.push_back(at_s(t));
  EXPECT_EQ(opens, (std::vector<double>{0, 1, 3, 7, 15, 31, 61, 91}));
  // The run that opened started its count again.
  ASSERT_EQ(rig.net.sent().size(), 1u);
  EXPECT_EQ(rig.net.sent()[0].sequence, 1);
  for (const char* wait : {"1", "2", "4", "8", "16", "30"}) {
    EXPECT_TRUE(capture.sink().contains(std::string("icmp probe to 192.0.2.1: No buffer space available (os error "
                                                    "105); retrying in ") + wait + " s",
                                        "tolvaran_core::probe"))
        << wait;
  }
  std::vector<double> seen{1.0};
  while (seen.size() < 8) seen.push_back(next_backoff(seen.back()));
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(IcmpSetup, AnIPv6TargetIsRefusedBeforeAnythingOpens) {
  Rig rig;
  auto v6 = rig.run(*IpAddr::parse("2001:db8::1"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "IPv6 ICMP is not implemented yet");
  EXPECT_EQ(v6.error().kind, ProbeError::Kind::unsupported);
  EXPECT_TRUE(rig.net.opens().empty());
}

TEST(IcmpSetup, FailingRunsRetryWithBackoffUntilStopped) {
  log::Capture capture;
  auto series = make_series();
  auto h = spawn_icmp("v6", *IpAddr::parse("2001:db8::1"), std::nullopt, series, 0.2, make_phase());
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->description(), "2001:db8::1");
  EXPECT_EQ(h->control().interval(), 0.2);
  std::this_thread::sleep_for(100ms);
  auto t0 = clock::Mono::now();
  h->stop();
  EXPECT_LT(std::chrono::duration<double>(clock::Mono::now() - t0).count(), 0.05);
  EXPECT_TRUE(capture.sink().contains("icmp probe to 2001:db8::1: IPv6 ICMP is not implemented yet; retrying in 1 s",
                                      "tolvaran_core::probe"));
  EXPECT_FALSE(capture.sink().contains("retrying in 2 s"));
  EXPECT_TRUE(series->samples().empty());
}

}  // namespace
}  // namespace tolvaran::probe
