// A whole speed check of the daemon over the real HTTPS transfer, against the stand-in speed-test
// service behind a tbf-limited veth pair (support/limited_speed_service.hpp): the stored test
// record's download must be the limit.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/limited_speed_service.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::agent {
namespace {

using Failures = ::tolvaran::testing::Failures;
using testing::LimitedSpeedService;
using test_support::TempDir;

TEST(SpeedCheckNetns, ACheckBehindARateLimitStoresTheLimitAsItsDownload) {
  ASSERT_TRUE(crypto::init());
  TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    std::optional<TestRecord> stored;
    std::optional<wire::Network> network;
    {
      LimitedSpeedService service(f, pki, dir.path());
      if (!service.ready()) return;
      const double now = clock::wall_now();
      testing::FakeDeps fakes(now);
      const std::optional<config::AgentConfig> settings = LimitedSpeedService::settings(f, dir.path());
      if (!settings) return;
      auto made = Daemon::restore(*settings, dir.path() / "state", std::make_shared<std::atomic<bool>>(true),
                                  LimitedSpeedService::deps(fakes, pki), tray::TrayShared::make());
      if (!made) return f.check(false, "no daemon: " + made.error());
      Daemon& d = **made;
      d.rebuild_probes(RouteAsk::now());

      d.speed_check_step(now);
      f.check(d.speed_checks().running(), "the check starts");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (d.speed_checks().running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        d.speed_check_step(clock::wall_now());
      }
      auto tests = d.store.tests_between(0, static_cast<std::int64_t>(now) + 3600);
      if (!tests || tests->size() != 1) return f.check(false, "one test record is stored");
      stored = tests->front();
      network = d.network_record();
    }  // the service ends here

    const TestRecord& t = *stored;
    const double limit = LimitedSpeedService::limit_mbps;
    const std::string figure = t.down_mbps ? std::to_string(*t.down_mbps) : "none";
    std::printf("speed check behind an %.0f Mbit/s limit: down %s Mbps, up %s Mbps\n", limit, figure.c_str(),
                t.up_mbps ? std::to_string(*t.up_mbps).c_str() : "none");
    std::fflush(stdout);  // this process ends with _exit
    f.check(t.ok && t.down_mbps && std::abs(*t.down_mbps - limit) <= 0.05 * limit,
            "the download lies within 5 % of the limit: " + figure + " " + t.failure.value_or(""));
    f.check(network && t.network == *network, "the record names the network");
  });
}

}  // namespace
}  // namespace tolvaran::agent
