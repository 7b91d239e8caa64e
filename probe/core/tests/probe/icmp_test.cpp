#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "support/probe_netns.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/model/log.hpp"
#include "tolvaran/model/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using icmp_unix::Echo;
using icmp_unix::Other;
using icmp_unix::Quoted;
using platform::IpAddr;

std::vector<Sample> samples_of(const ProbeControl& c) {
  std::lock_guard lock(c.series()->lock);
  return {c.series()->series.samples().begin(), c.series()->series.samples().end()};
}

std::vector<Sample> samples_of(const SeriesRef& s) {
  std::lock_guard lock(s->lock);
  return {s->series.samples().begin(), s->series.samples().end()};
}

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

TEST(IcmpSettle, OnlyOurRepliesFromTheTargetCount) {
  const IpAddr target = IpAddr::v4(192, 0, 2, 1);
  const std::uint64_t token = 77;
  ProbeControl c = ProbeControl::make(make_series(), make_phase(), 0.2);
  Pending pending;
  const Instant t0 = Mono::now();
  pending.push(1, t0, 100.0);
  pending.push(2, t0, 100.2);
  pending.push(3, t0, 100.4);

  // Another address, another token, a sequence we never sent: ignored.
  EXPECT_FALSE(icmp_unix::settle(Echo{9, 1, token}, IpAddr::v4(192, 0, 2, 9), target, token, pending, c, t0, 101.0));
  EXPECT_FALSE(icmp_unix::settle(Echo{9, 1, token + 1}, target, target, token, pending, c, t0, 101.0));
  EXPECT_FALSE(icmp_unix::settle(Echo{9, 7, token}, target, target, token, pending, c, t0, 101.0));
  EXPECT_FALSE(icmp_unix::settle(Echo{9, 1, token}, std::nullopt, target, token, pending, c, t0, 101.0));
  EXPECT_FALSE(icmp_unix::settle(Other{}, target, target, token, pending, c, t0, 101.0));
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_TRUE(samples_of(c).empty());

  // Ours: the reply time from the send instant, 3 decimals, at the wall time of handling. The
  // identifier is not compared (the kernel rewrites it on datagram sockets).
  EXPECT_TRUE(icmp_unix::settle(Echo{4321, 1, token}, target, target, token, pending, c,
                                t0 + std::chrono::microseconds(12345678), 113.0));
  // A quoted request to the target is a loss at once, at its send time.
  EXPECT_TRUE(icmp_unix::settle(Quoted{11, 0, 2, {192, 0, 2, 1}}, IpAddr::v4(10, 0, 0, 1), target, token, pending, c,
                                t0, 101.0));
  EXPECT_FALSE(icmp_unix::settle(Quoted{11, 0, 3, {192, 0, 2, 9}}, target, target, token, pending, c, t0, 101.0));
  // A reply that comes after its probe was settled matches nothing.
  EXPECT_FALSE(icmp_unix::settle(Echo{0, 1, token}, target, target, token, pending, c, t0, 114.0));
  EXPECT_EQ(samples_of(c), (std::vector<Sample>{{std::nullopt, 100.2, false}, {12345.678, 113.0, false}}));
  EXPECT_EQ(pending.size(), 1u);
}

TEST(IcmpSetup, PartTextsAndBackoff) {
  ProbeControl c = ProbeControl::make(make_series(), make_phase(), 0.2);
  auto v6 = icmp_unix::run(*IpAddr::parse("2001:db8::1"), std::nullopt, c);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "IPv6 ICMP is not implemented yet");
  auto pinned = pin_to_interface(-1, Interface{"eth0", 0});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().text, "no interface index to pin to");
  auto spawned = spawn_icmp("router", IpAddr::v4(192, 0, 2, 1), Interface{"eth0", 0}, make_series(), 0.5, make_phase());
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text, "no interface index to pin to");

  std::vector<double> seen{1.0};
  while (seen.size() < 8) seen.push_back(next_backoff(seen.back()));
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(os_error_text(EPERM), "Operation not permitted (os error 1)");
  EXPECT_TRUE(refused_for_permission(os_error_text(EACCES)));
  EXPECT_FALSE(refused_for_permission(os_error_text(ENETUNREACH)));
}

TEST(IcmpSetup, FailingRunsRetryWithBackoffUntilStopped) {
  log::Capture capture;
  auto series = make_series();
  auto h = spawn_icmp("v6", *IpAddr::parse("2001:db8::1"), std::nullopt, series, 0.2, make_phase());
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->description(), "2001:db8::1");
  EXPECT_EQ(h->control().interval(), 0.2);
  std::this_thread::sleep_for(100ms);
  auto t0 = Mono::now();
  h->stop();
  EXPECT_LT(std::chrono::duration<double>(Mono::now() - t0).count(), 0.05);
  EXPECT_TRUE(capture.sink().contains("icmp probe to 2001:db8::1: IPv6 ICMP is not implemented yet; retrying in 1 s",
                                      "tolvaran_core::probe"));
  EXPECT_FALSE(capture.sink().contains("retrying in 2 s"));
  EXPECT_TRUE(samples_of(series).empty());
}

// ---- on the wire, in a namespace made by the test ----

bool open_ping_group() { return testing::write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"); }
bool close_ping_group() { return testing::write_file("/proc/sys/net/ipv4/ping_group_range", "1 0"); }

std::string describe(const std::vector<Sample>& s) {
  std::size_t replies = 0;
  for (const auto& x : s) replies += x.rtt.has_value();
  return std::to_string(replies) + " replies of " + std::to_string(s.size()) + " samples";
}

TEST(IcmpNetns, LoopbackEchoesFillTheSeries) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    auto series = make_series();
    auto h = spawn_icmp("lo", IpAddr::v4(127, 0, 0, 1), std::nullopt, series, 0.2, make_phase());
    f.check(h.has_value(), "spawn_icmp failed");
    if (!h) return;
    f.check(h->description() == "127.0.0.1", "description " + h->description());
    std::this_thread::sleep_for(3s);
    const double stop_at = wall_now();
    h->stop();
    auto s = samples_of(series);
    std::size_t replies = 0, early_losses = 0;
    for (const auto& x : s) {
      if (x.rtt) {
        ++replies;
        f.check(*x.rtt >= 0 && *x.rtt < 1000, "odd reply time " + std::to_string(*x.rtt));
      } else if (x.at < stop_at - 1.5) {
        ++early_losses;  // outstanding echoes at the stop are lost, older ones must not be
      }
    }
    f.check(replies >= 13, describe(s));
    f.check(early_losses == 0, "losses before the stop: " + describe(s));
  });
}

TEST(IcmpNetns, PinnedToAnInterfaceAndRawFallback) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    const Interface lo{"lo", if_nametoindex("lo")};
    auto sock = open_echo_socket(lo);
    f.check(sock && !sock->raw(), "no pinned datagram socket");
    auto series = make_series();
    auto h = spawn_icmp("lo", IpAddr::v4(127, 0, 0, 1), lo, series, 0.2, make_phase());
    f.check(h && h->description() == "127.0.0.1 on lo", "pinned spawn");
    std::this_thread::sleep_for(1s);
    if (h) h->stop();
    std::size_t replies = 0;
    for (const auto& x : samples_of(series)) replies += x.rtt.has_value();
    f.check(replies >= 3, "pinned: " + describe(samples_of(series)));

    // Unprivileged ICMP switched off: the raw socket of a process that may open one.
    f.check(close_ping_group(), "cannot close ping_group_range");
    auto raw = open_echo_socket(std::nullopt);
    f.check(raw && raw->raw(), "no raw fallback");
    raw = EchoSocket();
    auto raw_series = make_series();
    auto rh = spawn_icmp("raw", IpAddr::v4(127, 0, 0, 1), std::nullopt, raw_series, 0.2, make_phase());
    std::this_thread::sleep_for(1s);
    if (rh) rh->stop();
    replies = 0;
    for (const auto& x : samples_of(raw_series)) replies += x.rtt.has_value();
    f.check(replies >= 3, "raw: " + describe(samples_of(raw_series)));

    // Without CAP_NET_RAW as well: the error names the cause.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      data[0].effective &= ~(1u << CAP_NET_RAW);
      f.check(::syscall(SYS_capset, &hdr, data) == 0, "cannot drop CAP_NET_RAW");
      auto none = open_echo_socket(std::nullopt);
      f.check(!none, "a socket without any privilege");
      if (!none) {
        f.check(none.error().text.starts_with("unprivileged ICMP is switched off on this machine by "
                                              "net.ipv4.ping_group_range"),
                "error text: " + none.error().text);
      }
    }
  });
}

TEST(IcmpNetns, UnansweredProbesExpireAndRefusalsBlock) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    // 192.0.2.9 leaves by lo and is dropped on arrival: no reply, no error.
    testing::ip(f, {"route", "add", "192.0.2.0/24", "dev", "lo"});
    testing::ip(f, {"route", "add", "prohibit", "198.51.100.77"});

    auto c = ProbeControl::make(make_series(), make_phase(), 0.2);
    std::jthread stopper([c] {
      std::this_thread::sleep_for(2500ms);
      c.stop();
    });
    const double start = wall_now();
    auto r = icmp_unix::run(IpAddr::v4(192, 0, 2, 9), std::nullopt, c);
    f.check(r.has_value(), "run failed");
    auto s = samples_of(c);
    // Losses only: the ones older than 1.5 s expired during the run, the rest at the stop.
    std::size_t lost = 0;
    for (const auto& x : s) lost += !x.rtt;
    f.check(lost == s.size() && s.size() >= 11, "unanswered: " + describe(s));
    f.check(!s.empty() && s.front().at >= start, "first loss stamped before the start");

    log::Capture capture;
    auto refused = ProbeControl::make(make_series(), make_phase(), 0.2);
    std::jthread stop_refused([refused] {
      std::this_thread::sleep_for(700ms);
      refused.stop();
    });
    auto rr = icmp_unix::run(IpAddr::v4(198, 51, 100, 77), std::nullopt, refused);
    f.check(rr.has_value(), "run failed");
    f.check(samples_of(refused).empty(), "refusals became samples");
    auto blocked = refused.blocked();
    f.check(blocked.has_value() && refused_for_permission(blocked->text), "not blocked for permission");
    f.check(capture.sink().contains("icmp to 198.51.100.77: the send was refused (Permission denied (os error 13)); "
                                    "this machine is not putting probes on the wire, so the leg reads unknown \u2014 "
                                    "it is not packet loss and not the router",
                                    "tolvaran_core::probe::icmp_unix"),
            "no refusal warning");
  });
}

TEST(IcmpNetns, AnUnreachableHostIsALossAtOnce) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    // Nobody answers ARP on the far end: after about 3 s the kernel reports the host
    // unreachable, quoting the request, long before the probe would expire (2.5 x 2 s + 1 s).
    if (!testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"})) return;
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
    testing::ip(f, {"link", "set", "veth0", "up"});
    testing::ip(f, {"link", "set", "veth1", "up"});
    auto c = ProbeControl::make(make_series(), make_phase(), 2.0);
    std::optional<std::size_t> lost_before_stop;
    std::jthread watcher([&] {
      std::this_thread::sleep_for(4500ms);
      std::size_t lost = 0;
      for (const auto& x : samples_of(c)) lost += !x.rtt;
      lost_before_stop = lost;
      c.stop();
    });
    auto r = icmp_unix::run(IpAddr::v4(192, 0, 2, 50), std::nullopt, c);
    watcher.join();
    f.check(r.has_value(), "run failed");
    f.check(lost_before_stop.value_or(0) >= 1, "the unreachable host was not a loss before its expiry");
  });
}

// Real clocks, except that the awake clock jumps an hour ahead once, as after a sleep.
class SleepingClocks final : public clock::Source {
 public:
  double wall() const override { return wall_now(); }
  double awake() const override { return clock::awake_now() + (Mono::now() >= jump_at ? 3600.0 : 0.0); }
  Instant mono() const override { return Mono::now(); }
  Instant jump_at = Mono::now() + 1s;
};

TEST(IcmpNetns, OutstandingProbesAreForgottenAcrossAStall) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    testing::ip(f, {"route", "add", "192.0.2.0/24", "dev", "lo"});
    log::Capture capture;
    SleepingClocks clocks;
    auto c = ProbeControl::make(make_series(), make_phase(), 0.2);
    std::jthread stopper([c] {
      std::this_thread::sleep_for(2s);
      c.stop();
    });
    const double jump_wall = wall_now() + 1.0;
    auto r = icmp_unix::run(IpAddr::v4(192, 0, 2, 9), std::nullopt, c, clocks);
    f.check(r.has_value(), "run failed");
    f.check(capture.sink().contains("probe(s) outstanding across a stall, forgotten", "tolvaran_core::probe::icmp_unix"),
            "no stall line");
    // The five or so probes of the first second vanished without a sample; only those sent
    // after the stall were counted lost at the stop.
    auto s = samples_of(c);
    for (const auto& x : s) f.check(x.at >= jump_wall - 0.1, "a probe sent before the stall was counted");
    f.check(s.size() >= 3 && s.size() <= 7, "after the stall: " + describe(s));
  });
}

}  // namespace
}  // namespace tolvaran::probe
