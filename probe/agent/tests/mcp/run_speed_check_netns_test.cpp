// The assistant's speed check end to end: the real daemon runs on a thread of the test, its
// checks sent to the stand-in speed-test service behind a tbf-limited veth pair
// (support/limited_speed_service.hpp), and the run_speed_check tool asks it for a check through
// the state folder only, the way an assistant's server process would.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/limited_speed_service.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/mcp/run_speed_check.hpp"
#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/report/gather.hpp"

namespace tolvaran::mcp::tools {
namespace {

using Failures = ::tolvaran::testing::Failures;
using agent::testing::LimitedSpeedService;
using test_support::TempDir;

// Whether the daemon has written a live reading within the last few seconds.
bool live_is_fresh(const std::filesystem::path& state) {
  auto live = reportfile::read_live_snapshot(StateDir(state));
  return live && *live && LiveReading::of(&**live, tolvaran::clock::wall_now()).fresh;
}

TEST(RunSpeedCheckNetns, TheRunningAgentMeasuresTheLimitForTheAssistant) {
  ASSERT_TRUE(crypto::init());
  TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    LimitedSpeedService service(f, pki, dir.path());
    if (!service.ready()) return;
    const std::optional<config::AgentConfig> settings = LimitedSpeedService::settings(f, dir.path());
    if (!settings) return;

    // The daemon on the real clocks, as the agent runs it; only the machine is faked.
    agent::testing::FakeDeps fakes(tolvaran::clock::wall_now());
    agent::Deps deps = LimitedSpeedService::deps(fakes, pki);
    deps.clock = std::make_shared<tolvaran::clock::SystemSource>();
    const std::filesystem::path state = dir.path() / "state";
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto made = agent::Daemon::restore(*settings, StateDir(state), running, std::move(deps), tray::TrayShared::make());
    if (!made) return f.check(false, "no daemon: " + made.error());
    std::unique_ptr<agent::Daemon> daemon = std::move(*made);
    std::thread measuring([&] { daemon->run(); });

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!live_is_fresh(state) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ToolResult result = std::unexpected(std::string("the agent wrote no live reading"));
    if (live_is_fresh(state)) {
      const ToolContext context{check_wait, StateDir(state), tolvaran::clock::wall_now(), answer_cap, 0, tolvaran::clock::system()};
      result = run_speed_check(context, json::Value::make_object());
    }
    running->store(false);
    measuring.join();

    if (!result) return f.check(false, "the tool failed: " + result.error());
    std::printf("run_speed_check behind an %.0f Mbit/s limit: %s\n", LimitedSpeedService::limit_mbps, result->c_str());
    std::fflush(stdout);  // this process ends with _exit
    auto answer = json::parse(*result);
    if (!answer) return f.check(false, "the answer is not JSON");
    const json::Value* said = answer->find("result");
    f.check(said != nullptr && said->is_string() && said->as_string() == "measured", "the answer is \"measured\"");
    const json::Value* check = answer->find("check");
    const auto member = [&](std::string_view key) -> const json::Value* {
      return check != nullptr && check->is_object() ? check->find(key) : nullptr;
    };
    const json::Value* down = member("down_mbps");
    const double limit = LimitedSpeedService::limit_mbps;
    f.check(down != nullptr && down->is_number() && std::abs(down->as_f64() - limit) <= 0.05 * limit,
            "the check's download lies within 5 % of the limit");
    const json::Value* asked = member("asked_by_person");
    f.check(asked != nullptr && asked->is_bool() && asked->as_bool(), "the check is marked as asked for");
  });
}

}  // namespace
}  // namespace tolvaran::mcp::tools
