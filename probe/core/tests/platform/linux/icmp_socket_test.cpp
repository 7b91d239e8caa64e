// The real ICMP transport, on the wire in network namespaces made by the tests: a few smoke tests
// of each socket kind (datagram, raw, pinned). The loop's rules are proven on a scripted network
// in tests/probe/icmp_test.cpp.
#include "tolvaran/core/platform/linux/icmp_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "support/probe_netns.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;
using clock::Mono;
using clock::wall_now;
using probe::Interface;
using probe::ProbeControl;
using probe::make_phase;
using probe::make_series;
using probe::spawn_icmp;

// Runs the ICMP probe over real sockets, from opening one to the samples that reach a series. The
// namespace tests choose the socket kind through `ping_group_range`: an open range gives a
// datagram socket and an empty one forces the raw fallback. Some probes run on a thread behind
// `spawn_icmp`; others call `run` directly, which blocks until another thread stops its control.
// The cases here need no network, as each is refused before anything is sent.
TEST(EchoSocket, AnInterfaceWithoutAnIndexCannotBePinned) {
  auto pinned = pin_to_interface(-1, Interface{"eth0", 0});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().text, "no interface index to pin to");
  auto spawned = spawn_icmp("router", IpAddr::v4(192, 0, 2, 1), Interface{"eth0", 0}, make_series(), 0.5, make_phase());
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text, "no interface index to pin to");
  auto v6 = EchoSocket::open(*IpAddr::parse("2001:db8::1"), std::nullopt);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "IPv6 ICMP is not implemented yet");
}

// ---- on the wire, in a namespace made by the test ----

bool open_ping_group() { return testing::write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"); }
// The lower bound is above the upper one, so the range is empty and no group may open a datagram
// ICMP socket.
bool close_ping_group() { return testing::write_file("/proc/sys/net/ipv4/ping_group_range", "1 0"); }

std::string describe(const std::vector<Sample>& s) {
  std::size_t replies = 0;
  for (const auto& x : s) replies += x.rtt.has_value();
  return std::to_string(replies) + " replies of " + std::to_string(s.size()) + " samples";
}

std::size_t replies_in(const std::vector<Sample>& s) {
  std::size_t n = 0;
  for (const auto& x : s) n += x.rtt.has_value();
  return n;
}

TEST(EchoSocketNetns, LoopbackEchoesFillTheSeries) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    {
      // Checks the socket kind on its own first, since `spawn_icmp` does not tell which one it
      // got. The block closes it before the probe starts.
      auto sock = EchoSocket::open(IpAddr::v4(127, 0, 0, 1), std::nullopt);
      f.check(sock && !sock->raw(), "no datagram socket");
    }
    auto series = make_series();
    auto h = spawn_icmp("lo", IpAddr::v4(127, 0, 0, 1), std::nullopt, series, 0.2, make_phase());
    f.check(h.has_value(), "spawn_icmp failed");
    if (!h) return;
    f.check(h->description() == "127.0.0.1", "description " + h->description());
    std::this_thread::sleep_for(3s);
    // Taken before the stop, as the reference for which losses are excusable. At a period of 0.2 s
    // an echo expires after 2.5 x 0.2 + 1 = 1.5 s, so one sent later than that before the stop may
    // still have been waiting.
    const double stop_at = wall_now();
    h->stop();
    auto s = series->samples();
    std::size_t early_losses = 0;
    for (const auto& x : s) {
      if (x.rtt) {
        f.check(*x.rtt >= 0 && *x.rtt < 1000, "odd reply time " + std::to_string(*x.rtt));
      } else if (x.at < stop_at - 1.5) {
        ++early_losses;  // outstanding echoes at the stop are lost, older ones must not be
      }
    }
    // Three seconds at 0.2 s make about 15 echoes, so 13 leaves room for a slow start and the one
    // in flight at the end.
    f.check(replies_in(s) >= 13, describe(s));
    f.check(early_losses == 0, "losses before the stop: " + describe(s));
  });
}

TEST(EchoSocketNetns, RepliesCarryTheKernelsArrivalTime) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    for (const char* range : {"0 2147483647", "1 0"}) {  // a datagram socket, then a raw one
      f.check(testing::write_file("/proc/sys/net/ipv4/ping_group_range", range), "cannot set ping_group_range");
      auto sock = EchoSocket::open(IpAddr::v4(127, 0, 0, 1), std::nullopt);
      f.check(sock.has_value(), "no socket");
      if (!sock) continue;
      const double before = wall_now();
      f.check(sock->send(probe::echo_request(sock->identifier(), 1, 42)).has_value(), "send failed");
      std::optional<probe::Received> echo;
      // Up to four waits of 250 ms, because a receive may time out or bring something other than
      // an echo reply. A raw socket on loopback, for one, is also given the outgoing request.
      for (int i = 0; i < 4 && !echo; ++i) {
        // The result has two layers: the outer one is empty on an error, the inner one when
        // nothing came in time.
        auto got = sock->receive(250ms);
        if (got && *got && std::holds_alternative<probe::icmp_unix::Echo>((*got)->reply)) echo = **got;
      }
      // Read from the same wall clock as `before`, so the kernel's stamp must fall between the
      // two. The stamp is optional, and a reply without one fails the check.
      const double after = wall_now();
      f.check(echo && echo->arrived && *echo->arrived >= before && *echo->arrived <= after,
              std::string(range) + ": no arrival time within the exchange");
    }
  });
}

TEST(EchoSocketNetns, PinnedToAnInterfaceAndRawFallback) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    // Pinning goes by index, and `if_nametoindex` gives 0 for an unknown name, which is the value
    // refused in the first test.
    const Interface lo{"lo", if_nametoindex("lo")};
    auto sock = EchoSocket::open(IpAddr::v4(127, 0, 0, 1), lo);
    f.check(sock && !sock->raw(), "no pinned datagram socket");
    auto series = make_series();
    auto h = spawn_icmp("lo", IpAddr::v4(127, 0, 0, 1), lo, series, 0.2, make_phase());
    f.check(h && h->description() == "127.0.0.1 on lo", "pinned spawn");
    // One second at 0.2 s gives about five echoes, of which three must be answered.
    std::this_thread::sleep_for(1s);
    if (h) h->stop();
    f.check(replies_in(series->samples()) >= 3, "pinned: " + describe(series->samples()));

    // Unprivileged ICMP switched off: the raw socket of a process that may open one.
    f.check(close_ping_group(), "cannot close ping_group_range");
    {
      auto raw = EchoSocket::open(IpAddr::v4(127, 0, 0, 1), std::nullopt);
      f.check(raw && raw->raw(), "no raw fallback");
      // On a raw socket the program picks the identifier itself. The field has 16 bits, so only
      // the low part of the process id fits: 70000 becomes 4464.
      if (raw) f.check(raw->identifier() == (::getpid() & 0xFFFF), "a raw socket's identifier is not the process's");
    }
    auto raw_series = make_series();
    auto rh = spawn_icmp("raw", IpAddr::v4(127, 0, 0, 1), std::nullopt, raw_series, 0.2, make_phase());
    std::this_thread::sleep_for(1s);
    if (rh) rh->stop();
    f.check(replies_in(raw_series->samples()) >= 3, "raw: " + describe(raw_series->samples()));

    // Without CAP_NET_RAW as well: the error names the cause.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface takes two elements of 32 bits each. CAP_NET_RAW is
    // below 32 and so sits in the first.
    __user_cap_data_struct data[2]{};
    // The current sets are read first so that only one bit changes. This comes last in the test
    // because the raw sockets above need the capability.
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      data[0].effective &= ~(1u << CAP_NET_RAW);
      f.check(::syscall(SYS_capset, &hdr, data) == 0, "cannot drop CAP_NET_RAW");
      auto none = EchoSocket::open(IpAddr::v4(127, 0, 0, 1), std::nullopt);
      f.check(!none, "a socket without any privilege");
      if (!none) {
        f.check(none.error().text.starts_with("unprivileged ICMP is switched off on this machine by "
                                              "net.ipv4.ping_group_range"),
                "error text: " + none.error().text);
        // The refusal must be marked as one of permission as well as worded so, since code can act
        // on the mark but not on the text.
        f.check(none.error().for_permission(), "not a permission refusal");
      }
    }
  });
}

TEST(EchoSocketNetns, ASendRefusedByTheSystemBlocksTheProbeForPermission) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    // A prohibit route makes the kernel refuse the send with EACCES before a packet leaves, the
    // same error a local policy would give.
    testing::ip(f, {"route", "add", "prohibit", "198.51.100.77"});
    // Has to exist before the run, or the warning would be logged before anything records it.
    log::Capture capture;
    auto refused = ProbeControl::make(make_series(), make_phase(), 0.2, clock::system());
    // `run` does not return by itself, so the stop must come from another thread. The copy
    // captured here controls the same probe.
    std::jthread stop_refused([refused] {
      std::this_thread::sleep_for(700ms);
      refused.stop();
    });
    auto rr = probe::icmp_unix::run(IpAddr::v4(198, 51, 100, 77), std::nullopt, refused);
    f.check(rr.has_value(), "run failed");
    // A probe that was not put on the wire says nothing about the target, so it must leave no
    // sample, not even a loss.
    f.check(refused.series()->samples().empty(), "refusals became samples");
    auto blocked = refused.blocked();
    f.check(blocked.has_value() && blocked->error.for_permission() && blocked->error.err == EACCES,
            "not blocked for permission");
    f.check(capture.sink().contains("icmp to 198.51.100.77: the send was refused (Permission denied (os error 13)); "
                                    "this machine is not putting probes on the wire, so the leg reads unknown \u2014 "
                                    "it is not packet loss and not the router",
                                    "tolvaran_core::probe::icmp_unix"),
            "no refusal warning");
  });
}

TEST(EchoSocketNetns, AnUnreachableHostIsALossAtOnce) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(open_ping_group(), "cannot open ping_group_range in the namespace");
    // Nobody answers ARP on the far end: after about 3 s the kernel reports the host
    // unreachable on the datagram socket's error queue, quoting the request, long before the
    // probe would expire (2.5 x 2 s + 1 s).
    if (!testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"})) return;
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
    testing::ip(f, {"link", "set", "veth0", "up"});
    // A veth end has a carrier only while its peer is up too. Without this, the failure would be
    // that of a dead link.
    testing::ip(f, {"link", "set", "veth1", "up"});
    auto c = ProbeControl::make(make_series(), make_phase(), 2.0, clock::system());
    std::optional<std::size_t> lost_before_stop;
    std::jthread watcher([&] {
      // Past the kernel's report at about 3 s but before the first expiry at 6 s, so a loss
      // counted now can only come from the error queue.
      std::this_thread::sleep_for(4500ms);
      std::size_t lost = 0;
      for (const auto& x : c.series()->samples()) lost += !x.rtt;
      lost_before_stop = lost;
      c.stop();
    });
    auto r = probe::icmp_unix::run(IpAddr::v4(192, 0, 2, 50), std::nullopt, c);
    // `lost_before_stop` is written by the watcher without a lock, and the join is what makes
    // reading it below sound.
    watcher.join();
    f.check(r.has_value(), "run failed");
    f.check(lost_before_stop.value_or(0) >= 1, "the unreachable host was not a loss before its expiry");
  });
}

// The far side of a tun device, answering as two hosts: the first router, 10.9.0.1, and beyond it
// the target, 10.9.0.5. An echo request that would leave the router with no hops left (TTL 1) is
// answered by the router with time exceeded at once; any other echo request to the target is
// answered by the target after `delay`.
class TunPeer {
 public:
  static constexpr std::array<std::uint8_t, 4> router{10, 9, 0, 1};
  static constexpr std::array<std::uint8_t, 4> target{10, 9, 0, 5};

  TunPeer(testing::Failures& f, std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq req{};
    // IFF_TUN gives bare IP packets without Ethernet headers, and IFF_NO_PI drops the prefix the
    // driver would add. The first byte read is thus the IP version, as `serve` expects.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, "tun0", IFNAMSIZ - 1);
    if (fd_ < 0 || ::ioctl(fd_, TUNSETIFF, &req) != 0) {
      f.check(false, "no tun device");
      // Without a device no thread is started. The destructor copes with that, and the failure is
      // already recorded.
      return;
    }
    // The address puts both played hosts on the device's subnet, so packets for them come out of
    // `fd_`.
    testing::ip(f, {"addr", "add", "10.9.0.2/24", "dev", "tun0"});
    testing::ip(f, {"link", "set", "tun0", "up"});
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~TunPeer() {
    // Assigning an empty jthread requests the stop and joins. This must come before the close, or
    // `serve` could still be using the descriptor.
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  int time_exceeded_sent() const { return exceeded_.load(); }

 private:
  struct Due {
    Mono::time_point at;
    std::vector<std::uint8_t> packet;
  };

  // The checksum covers its own field, which must therefore be zero while summing. Call it after
  // every other header byte is set, since a later change would invalidate it.
  static void seal_ip(std::vector<std::uint8_t>& p) {
    p[10] = p[11] = 0;
    const std::uint16_t sum = probe::internet_checksum(std::span(p).first(20));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  }
  // Unlike the IP sum, this one runs from byte 20 to the end of the packet, so the payload must be
  // in place as well.
  static void seal_icmp(std::vector<std::uint8_t>& p) {
    p[22] = p[23] = 0;
    const std::uint16_t sum = probe::internet_checksum(std::span(p).subspan(20));
    p[22] = static_cast<std::uint8_t>(sum >> 8);
    p[23] = static_cast<std::uint8_t>(sum);
  }

  void serve(std::stop_token stop) {
    // A plain queue is enough: each reply waits the same `delay_`, so they fall due in the order
    // they were added.
    std::deque<Due> due;
    while (!stop.stop_requested()) {
      while (!due.empty() && due.front().at <= Mono::now()) {
        (void)!::write(fd_, due.front().packet.data(), due.front().packet.size());
        due.pop_front();
      }
      pollfd p{fd_, POLLIN, 0};
      // The 2 ms wait limits how late a due reply goes out and how long a stop request stays
      // unnoticed when no packet arrives.
      if (::poll(&p, 1, 2) <= 0) continue;
      std::uint8_t buf[2048];
      // 28 bytes are the 20 of an IP header without options and the 8 of an ICMP header. Other
      // traffic the kernel sends to the device is skipped.
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // IPv4, no options, ICMP echo request to the target.
      if (n < 28 || buf[0] != 0x45 || buf[9] != 1 || buf[20] != 8 || std::memcmp(buf + 16, target.data(), 4) != 0) {
        continue;
      }
      const std::vector<std::uint8_t> request(buf, buf + n);
      // Byte 8 is the TTL. The device hands over the packet as the sender made it, so a TTL of 1
      // would run out at the first router.
      if (request[8] <= 1) {
        std::vector<std::uint8_t> p(20, 0);
        p[0] = 0x45;
        p[8] = 64;
        p[9] = 1;
        std::memcpy(p.data() + 12, router.data(), 4);
        std::memcpy(p.data() + 16, request.data() + 12, 4);
        // Type 11 with code 0 is time exceeded in transit. The checksum stays zero until
        // `seal_icmp` fills it.
        const std::uint8_t icmp[8] = {11, 0, 0, 0, 0, 0, 0, 0};
        p.insert(p.end(), icmp, icmp + 8);
        // The quoted ICMP header holds the identifier and sequence number, the only means by which
        // a receiver can tell whose request expired.
        p.insert(p.end(), request.begin(), request.begin() + 28);  // its header and 8 bytes
        // 20 + 8 + 28 = 56 bytes, stored high byte first as 0 and 56. The length must be in before
        // `seal_ip` sums the header.
        p[2] = static_cast<std::uint8_t>(p.size() >> 8);
        p[3] = static_cast<std::uint8_t>(p.size());
        seal_ip(p);
        seal_icmp(p);
        (void)!::write(fd_, p.data(), p.size());
        ++exceeded_;
        continue;
      }
      // Starting from a copy keeps the identifier, sequence number and payload that the probe
      // matches on. Only the addresses, TTL, type and checksums change.
      std::vector<std::uint8_t> reply = request;
      std::memcpy(reply.data() + 12, target.data(), 4);
      std::memcpy(reply.data() + 16, request.data() + 12, 4);
      reply[8] = 64;
      reply[20] = 0;
      seal_ip(reply);
      seal_icmp(reply);
      due.push_back(Due{Mono::now() + delay_, std::move(reply)});
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  // Counted on the serving thread and read by the test while that thread runs, hence atomic.
  std::atomic<int> exceeded_{0};
  std::jthread thread_;
};

TEST(EchoSocketNetns, AnotherProgramTracingOurTargetCostsOurRawProbeNoLoss) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    // Our probe on a raw socket, which sees every ICMP message that reaches this machine.
    f.check(close_ping_group(), "cannot close ping_group_range");
    // The delay is twice the probe's period of 0.2 s, so about two of our echoes are outstanding
    // whenever a time exceeded comes in.
    TunPeer peer(f, 400ms);
    const IpAddr target = IpAddr::v4_bytes(TunPeer::target.data());

    // Another program traces the route to the same target: its requests, with its own
    // identifier and the sequence numbers ours carry at the same moments, come back from the
    // router as time exceeded while ours are still waiting for their replies.
    int go[2];
    // A starting gate: the child prepares its socket and then blocks on the pipe until our probe
    // has been spawned.
    if (::pipe2(go, O_CLOEXEC) != 0) return f.check(false, "pipe failed");
    const pid_t other = ::fork();
    if (other == 0) {
      ::close(go[1]);
      char byte = 0;
      const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      const int ttl = 1;
      // A read of 0 bytes means the pipe was closed without the go. It can only be seen because
      // the child closed its own copy of the write end.
      if (s < 0 || ::setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 || ::read(go[0], &byte, 1) != 1) {
        ::_exit(1);
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, TunPeer::target.data(), 4);
      ::usleep(100000);
      // 15 requests 200 ms apart keep pace with our probe's 0.2 s period, so the sequence numbers
      // roughly coincide.
      for (std::uint16_t seq = 1; seq <= 15; ++seq) {
        // `getpid` is called in the child and differs from ours. With the target and sequence
        // numbers alike, the identifier is what keeps the two programs' messages apart.
        const auto packet = probe::echo_request(static_cast<std::uint16_t>(::getpid() & 0xFFFF), seq, 0);
        ::sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::usleep(200000);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    f.check(other > 0, "fork failed");

    {
      auto sock = EchoSocket::open(target, std::nullopt);
      f.check(sock && sock->raw(), "no raw socket");
    }
    auto series = make_series();
    auto h = spawn_icmp("traced", target, std::nullopt, series, 0.2, make_phase());
    f.check(h.has_value(), "spawn_icmp failed");
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    // The child needs 0.1 s plus 15 x 0.2 s = 3.1 s, so it has finished by the time our probe is
    // stopped.
    std::this_thread::sleep_for(3500ms);
    const double stop_at = wall_now();
    if (h) h->stop();
    int status = 0;
    if (other > 0) ::waitpid(other, &status, 0);
    f.check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the other program failed");

    const auto s = series->samples();
    std::size_t early_losses = 0;
    // Replies take 400 ms, so an echo sent less than 0.5 s before the stop may still be waiting
    // and is not held against the probe.
    for (const auto& x : s) early_losses += !x.rtt && x.at < stop_at - 0.5;
    // Guards against an empty success: without enough time exceeded messages, a lack of losses
    // would prove nothing.
    f.check(peer.time_exceeded_sent() >= 12, "the router answered the other program " +
                                                 std::to_string(peer.time_exceeded_sent()) + " times");
    f.check(replies_in(s) >= 12, describe(s));
    f.check(early_losses == 0, "losses before the stop: " + describe(s));
  });
}

}  // namespace
}  // namespace tolvaran::platform
