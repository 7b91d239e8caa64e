// The real TCP transport against loopback peers the tests open: a few smoke tests. The loop's
// rules are proven on a scripted network in tests/probe/tcp_test.cpp.
#include "tolvaran/core/platform/linux/tcp_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/thread_count.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/sockaddr.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;
using probe::ProbeError;

// A TCP socket bound to a free port of `ip`, listening or not.
struct Peer {
  Peer(const IpAddr& ip, bool listening) {
    sockaddr_storage sa;
    socklen_t len = to_sockaddr(SocketAddr{ip, 0}, sa);
    fd.reset(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd) << os_error(errno);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << os_error(errno);
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 512), 0) << os_error(errno);
    }
    len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    address = *from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  }
  UniqueFd fd;
  SocketAddr address;
};

// Waits up to 5 s until `series` holds `n` samples.
void await_samples(const probe::SeriesRef& series, std::size_t n) {
  const auto until = clock::Mono::now() + 5s;
  while (series->size() < n && clock::Mono::now() < until) std::this_thread::sleep_for(20ms);
}

std::size_t replies_in(const std::vector<Sample>& s) {
  std::size_t n = 0;
  for (const auto& x : s) n += x.rtt.has_value();
  return n;
}

TEST(TcpConnector, AClosedLoopbackPortIsALoss) {
  const Peer closed(IpAddr::v4(127, 0, 0, 1), false);  // bound, so nobody else takes the port
  auto once = connect_once(closed.address, 2s);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), ProbeError::os(ECONNREFUSED));

  auto series = probe::make_series();
  auto h = probe::spawn_tcp("closed", "127.0.0.1", closed.address.port, 0.25, series, probe::make_phase());
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->description(), "127.0.0.1:" + std::to_string(closed.address.port));
  await_samples(series, 2);
  h->stop();
  const auto s = series->samples();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(replies_in(s), 0u);
  EXPECT_EQ(h->control().blocked(), std::nullopt);
}

TEST(TcpConnector, ANamedListeningPeerGivesReplies) {
  const auto local = lookup_first("localhost", 1);
  ASSERT_TRUE(local) << "localhost does not resolve";
  EXPECT_TRUE(local->ip == IpAddr::v4(127, 0, 0, 1) || local->ip == *IpAddr::parse("::1")) << local->text();
  EXPECT_EQ(local->port, 1);
  const Peer peer(local->ip, true);
  EXPECT_TRUE(connect_once(peer.address, 2s));

  auto series = probe::make_series();
  auto h = probe::spawn_tcp("named", "localhost", peer.address.port, 0.1, series, probe::make_phase());
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->control().interval(), 0.25);
  await_samples(series, 2);
  h->stop();
  const auto s = series->samples();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(replies_in(s), s.size());
  for (const auto& x : s) EXPECT_LT(*x.rtt, 1000.0);
}

TEST(BoundedLookup, AHungLookupFailsAtTheLimitAndStaysTheOnlyOneInFlight) {
  clock::ManualSource clocks(1000.0, 50.0);
  std::atomic<int> calls{0};
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool open_gate = false;
  BoundedLookup lookup(clocks, 2s, [&](const std::string&, std::uint16_t port) -> std::optional<SocketAddr> {
    ++calls;
    std::unique_lock l(gate_lock);
    gate_cv.wait(l, [&] { return open_gate; });
    return SocketAddr{IpAddr::v4(127, 0, 0, 1), port};
  });

  // Address literals need no lookup.
  EXPECT_EQ(lookup.resolve("192.0.2.7", 80), (SocketAddr{IpAddr::v4(192, 0, 2, 7), 80}));
  EXPECT_EQ(lookup.resolve("2001:db8::7", 80), (SocketAddr{*IpAddr::parse("2001:db8::7"), 80}));
  EXPECT_EQ(lookup.started(), 0);

  // The resolver hangs: each resolve waits 2 s on the probe's clock and fails; the second one
  // waits for the same lookup instead of starting another.
  for (int turn = 0; turn < 2; ++turn) {
    std::optional<std::optional<SocketAddr>> got;
    std::jthread caller([&] { got = lookup.resolve("hung.example", 80); });
    ASSERT_TRUE(clocks.await_waiters(1, 5s));
    clocks.advance(2s);
    caller.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt) << turn;
  }
  EXPECT_EQ(lookup.started(), 1);

  // The resolver answers while a resolve waits for it.
  {
    std::optional<std::optional<SocketAddr>> got;
    std::jthread caller([&] { got = lookup.resolve("hung.example", 80); });
    ASSERT_TRUE(clocks.await_waiters(1, 5s));
    {
      std::lock_guard l(gate_lock);
      open_gate = true;
    }
    gate_cv.notify_all();
    caller.join();
    EXPECT_EQ(*got, (SocketAddr{IpAddr::v4(127, 0, 0, 1), 80}));
  }
  // Once it has answered, the next resolve looks the name up afresh.
  EXPECT_EQ(lookup.resolve("hung.example", 81), (SocketAddr{IpAddr::v4(127, 0, 0, 1), 81}));
  EXPECT_EQ(lookup.started(), 2);
  EXPECT_EQ(calls.load(), 2);
}

TEST(TcpProbeThreads, StartingAndStopping100LeavesTheThreadCountAsItWas) {
  const Peer closed(IpAddr::v4(127, 0, 0, 1), false);
  const int before = test_support::thread_count();
  std::vector<probe::ProbeHandle> handles;
  for (int i = 0; i < 100; ++i) {
    auto h = probe::spawn_tcp("t" + std::to_string(i), "127.0.0.1", closed.address.port, 0.25, probe::make_series(),
                              probe::make_phase());
    ASSERT_TRUE(h) << h.error().text;
    handles.push_back(std::move(*h));
  }
  EXPECT_EQ(test_support::named_threads_reach("tcp-t", 100), 100);
  for (auto& h : handles) h.stop();
  EXPECT_LE(test_support::thread_count_settles(before), before);
  EXPECT_EQ(test_support::thread_count("tcp-t"), 0);
}

}  // namespace
}  // namespace tolvaran::platform
