// A whole speed check of the daemon over the real HTTPS transfer, against the stand-in speed-test
// service behind a tbf-limited veth pair (support/limited_speed_service.hpp): the stored test
// record's download must be the limit, and with a second limit on the way out, its upload that one.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/limited_speed_service.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::agent {
namespace {

using Failures = ::tolvaran::testing::Failures;
using testing::LimitedSpeedService;
using test_support::TempDir;

// One whole check behind `limits`, run by a daemon of its own: the stored test record, with the
// network the daemon names, or empty with the failure in `f`. The service ends before it returns.
std::optional<std::pair<TestRecord, std::optional<wire::Network>>> stored_check(
    Failures& f, const test_support::TestPki& pki, const TempDir& dir, LimitedSpeedService::Limits limits) {
  LimitedSpeedService service(f, pki, dir.path(), limits);
  if (!service.ready()) return std::nullopt;
  const double now = clock::wall_now();
  testing::FakeDeps fakes(now);
  const std::optional<config::AgentConfig> settings = LimitedSpeedService::settings(f, dir.path());
  if (!settings) return std::nullopt;
  auto made = Daemon::restore(*settings, StateDir(dir.path() / "state"), std::make_shared<std::atomic<bool>>(true),
                              LimitedSpeedService::deps(fakes, pki), tray::TrayShared::make());
  if (!made) {
    f.check(false, "no daemon: " + made.error());
    return std::nullopt;
  }
  Daemon& d = **made;
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());

  peer(d).speed_check_step(now);
  f.check(peer(d).speed_checks().running(), "the check starts");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (peer(d).speed_checks().running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer(d).speed_check_step(clock::wall_now());
  }
  auto tests = peer(d).store().tests_between(0, static_cast<std::int64_t>(now) + 3600);
  if (!tests || tests->size() != 1) {
    f.check(false, "one test record is stored");
    return std::nullopt;
  }
  return std::pair{tests->front(), peer(d).network_record()};
}

std::string figure(const std::optional<double>& mbps) { return mbps ? std::to_string(*mbps) : "none"; }

// Whether `mbps` lies within 5 % of `limit`.
bool near_limit(const std::optional<double>& mbps, double limit) {
  return mbps && std::abs(*mbps - limit) <= 0.05 * limit;
}

TEST(SpeedCheckNetns, ACheckBehindARateLimitStoresTheLimitAsItsDownload) {
  ASSERT_TRUE(crypto::init());
  TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    const auto stored = stored_check(f, pki, dir, {});
    if (!stored) return;
    const TestRecord& t = stored->first;
    const double limit = LimitedSpeedService::limit_mbps;
    std::printf("speed check behind an %.0f Mbit/s limit: down %s Mbps, up %s Mbps\n", limit,
                figure(t.down_mbps).c_str(), figure(t.up_mbps).c_str());
    std::fflush(stdout);  // this process ends with _exit
    f.check(t.ok && near_limit(t.down_mbps, limit),
            "the download lies within 5 % of the limit: " + figure(t.down_mbps) + " " + t.failure.value_or(""));
    f.check(stored->second && t.network == *stored->second, "the record names the network");
  });
}

// The upload is limited on the near end's way out, at a rate apart from the download's, so that a
// figure taken from the wrong direction or a wrong count of the bytes sent shows.
TEST(SpeedCheckNetns, ACheckBehindTwoRateLimitsStoresEachAsItsDirection) {
  ASSERT_TRUE(crypto::init());
  TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    const LimitedSpeedService::Limits limits{80.0, 40.0};
    const auto stored = stored_check(f, pki, dir, limits);
    if (!stored) return;
    const TestRecord& t = stored->first;
    std::printf("speed check behind %.0f Mbit/s down and %.0f Mbit/s up: down %s Mbps, up %s Mbps\n",
                limits.down_mbps, *limits.up_mbps, figure(t.down_mbps).c_str(), figure(t.up_mbps).c_str());
    std::fflush(stdout);  // this process ends with _exit
    f.check(t.ok && near_limit(t.down_mbps, limits.down_mbps),
            "the download lies within 5 % of its limit: " + figure(t.down_mbps) + " " + t.failure.value_or(""));
    f.check(near_limit(t.up_mbps, *limits.up_mbps),
            "the upload lies within 5 % of its limit: " + figure(t.up_mbps) + " " + t.failure.value_or(""));
  });
}

}  // namespace
}  // namespace tolvaran::agent
