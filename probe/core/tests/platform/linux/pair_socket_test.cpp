// The paired probe on the wire, in network namespaces made by the tests: a few smoke tests of the
// real sockets. The loop's rules are proven on a scripted network in tests/probe/pair_test.cpp.
#include "tolvaran/core/platform/linux/pair_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "support/probe_netns.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;
using probe::Interface;
using probe::make_phase;
using probe::make_series;
using probe::SeriesRef;
using probe::spawn_pair;

bool set_ping_group(const char* range) { return testing::write_file("/proc/sys/net/ipv4/ping_group_range", range); }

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

// Runs a paired probe for `run_for`, stops it, and checks that the stop waited for its thread:
// nothing is added afterwards.
void run_pair(testing::Failures& f, const IpAddr& router, const IpAddr& anchor, const std::optional<Interface>& iface,
              const SeriesRef& pairs, const SeriesRef& lost, std::chrono::milliseconds run_for) {
  auto h = spawn_pair("netns", router, anchor, iface, 0.2, pairs, lost, make_phase());
  f.check(h.has_value(), "spawn_pair failed: " + (h ? std::string() : h.error().text));
  if (!h) return;
  f.check(h->description() == router.text() + " + " + anchor.text(), "description " + h->description());
  std::this_thread::sleep_for(run_for);
  const auto t0 = clock::Mono::now();
  h->stop();
  f.check(clock::Mono::now() - t0 < 1s, "the stop took too long");
  f.check(!h->running(), "the handle still holds its thread");
  const std::size_t after_stop = pairs->size() + lost->size();
  std::this_thread::sleep_for(400ms);
  f.check(pairs->size() + lost->size() == after_stop, "samples were added after the stop");
}

TEST(EchoPairNetns, LoopbackRouterAndAnchorFillThePairSeries) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    const IpAddr router = IpAddr::v4(127, 0, 0, 1);
    const IpAddr anchor = IpAddr::v4(127, 0, 0, 2);
    for (const char* range : {"0 2147483647", "1 0"}) {  // datagram sockets, then the raw fallback
      const std::string kind = range[0] == '0' ? "datagram: " : "raw: ";
      f.check(set_ping_group(range), "cannot set ping_group_range");
      {
        auto sockets = EchoPair::open(router, anchor, std::nullopt);
        f.check(sockets && sockets->socket(probe::pair::Side::router).raw() == (range[0] == '1') &&
                    sockets->socket(probe::pair::Side::anchor).raw() == (range[0] == '1'),
                kind + "not the sockets expected");
      }
      auto pairs = make_series();
      auto lost = make_series();
      run_pair(f, router, anchor, std::nullopt, pairs, lost, 2s);
      const auto s = pairs->samples();
      f.check(replies_in(s) >= 7, kind + describe(s));
      for (const auto& x : s) {
        if (x.rtt) f.check(std::fabs(*x.rtt) < 50.0, kind + "odd pair figure " + std::to_string(*x.rtt));
      }
      f.check(lost->samples().empty(), kind + "router-lost samples: " + describe(lost->samples()));
    }
  });
}

TEST(EchoPairNetns, ASilentRouterPutsTheAnchorsRepliesInTheRouterLostSeries) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(set_ping_group("0 2147483647"), "cannot open ping_group_range");
    // The router's address is routed into a tun device that this test holds open and never reads.
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, "tun0", IFNAMSIZ - 1);
    if (tun < 0 || ::ioctl(tun, TUNSETIFF, &req) != 0) return f.check(false, "no tun device");
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "tun0"});
    testing::ip(f, {"link", "set", "tun0", "up"});
    const Interface tun0{"tun0", if_nametoindex("tun0")};

    auto pairs = make_series();
    auto lost = make_series();
    // Pinned to the tun device, as the daemon pins the router's socket to the route's interface.
    run_pair(f, IpAddr::v4(192, 0, 2, 1), IpAddr::v4(127, 0, 0, 1), tun0, pairs, lost, 3s);
    ::close(tun);
    // Pairs expire 1.5 s after their send: those of the first 1.5 s or so are settled.
    const auto s = lost->samples();
    f.check(replies_in(s) >= 5 && replies_in(s) == s.size(), "router-lost: " + describe(s));
    for (const auto& x : s) {
      if (x.rtt) f.check(*x.rtt >= 0.0 && *x.rtt < 50.0, "odd anchor time " + std::to_string(*x.rtt));
    }
    f.check(pairs->samples().empty(), "pair series: " + describe(pairs->samples()));
  });
}

}  // namespace
}  // namespace tolvaran::platform
