// The panel's commands against the real agent program, run headless on a state folder of the test's
// own inside a network namespace with nothing but loopback, so no packet leaves the test: the view
// keeps the agent refreshing its recent points every five seconds, and the agent takes both asks.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_env.hpp"
#include "support/fake_window.hpp"
#include "support/probe_netns.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/testing/fake_opener.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/view/vpn_lookup.hpp"
#include "tolvaran/panel/window/dismiss.hpp"

namespace tolvaran::panel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::TempDir;
using Steady = std::chrono::steady_clock;

// When `path` was last replaced, as its inode and change time tell; empty while it is not there.
std::string stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Waits until `done` holds, looking every 50 ms.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  const auto until = Steady::now() + limit;
  while (Steady::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The notice switches the agent's live snapshot shows, as their compact text.
std::string live_switches(const fs::path& live) {
  auto v = json::parse(slurp(live));
  if (!v || !v->is_object()) return {};
  const json::Value* notices = v->find("notices");
  return notices != nullptr ? json::to_string(*notices) : std::string();
}

TEST(PanelMeetsAgent, TheViewKeepsTheRecentPointsFreshAndTheAgentTakesBothAsks) {
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    TempDir dir("panel-agent");
    const fs::path state = dir.path() / "state";
    const fs::path home = dir.path() / "home";
    fs::create_directories(state);
    fs::create_directories(home);
    test_support::Started agent = test_support::start_program(
        {TOLVARAN_AGENT_PROGRAM, "run", "--headless", "--state-dir", state.string()}, home, dir.path() / "agent.err",
        {"XDG_", "TOLVARAN_"});
    f.check(agent.pid > 0, "the agent did not start");
    if (agent.pid <= 0) return;
    const fs::path live = state / "live.json";
    const bool started = wait_until([&] { return fs::exists(live); }, 60s);
    f.check(started, "the agent wrote no live.json: " + slurp(agent.err));

    SharedObjects shared;
    shared.manage(std::make_shared<Paths>(Paths{StateDir(state), "Tolvaran"}));
    const PanelClock panel_clock(clock::system());
    shared.manage(std::make_shared<dismiss::Gate>(panel_clock));
    fakes::FakeWindow window;
    platform::FakeOpener opener;
    view::VpnLookupBesideLoop vpn_lookup(platform::system_vpn_server(), clock::system());
    const CommandHandler handle = handler(opener, vpn_lookup);
    const auto call = [&](std::string_view name, std::string_view args) {
      return handle(name, *json::parse(args), window, shared);
    };

    if (started) {
      // The page's poll: a view every two seconds for thirty seconds, while the recent points are
      // watched for every replacement.
      const fs::path recent = state / "recent.json";
      std::vector<Steady::time_point> rewrites;
      std::string last = stamp(recent);
      const auto begin = Steady::now();
      auto next_view = begin;
      while (Steady::now() - begin < 30s) {
        if (Steady::now() >= next_view) {
          f.check(call("panel_view", R"({"range":"5m"})").has_value(), "a view failed");
          next_view += 2s;
        }
        const std::string now_stamp = stamp(recent);
        if (!now_stamp.empty() && now_stamp != last) {
          rewrites.push_back(Steady::now());
          last = now_stamp;
        }
        std::this_thread::sleep_for(50ms);
      }
      f.check(rewrites.size() >= 5, "recent.json was rewritten " + std::to_string(rewrites.size()) +
                                         " times in 30 s of views, not every 5 s");
      for (std::size_t i = 1; i < rewrites.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(rewrites[i] - rewrites[i - 1]);
        f.check(gap >= 4s && gap <= 8s, "two rewrites of recent.json " + std::to_string(gap.count()) + " ms apart");
      }

      // The switches, all off: the agent takes the file and shows them.
      f.check(call("set_notices", R"({"outages":false,"wifi":false,"quality":false})") == "null",
              "set_notices failed");
      const bool taken = wait_until([&] { return !fs::exists(state / "panel-notices.json"); }, 10s);
      f.check(taken, "the agent did not take panel-notices.json");
      f.check(wait_until([&] { return live_switches(live) == R"({"outages":false,"wifi":false,"quality":false})"; },
                         10s),
              "live.json shows the switches as " + live_switches(live));

      // The ask for a check is taken too.
      f.check(call("request_check", "{}").has_value(), "request_check failed");
      f.check(wait_until([&] { return !fs::exists(state / "panel-request.json"); }, 10s),
              "the agent did not take panel-request.json");
      // The agent takes the file before it logs the ask: wait for the line as well.
      f.check(wait_until([&] { return slurp(agent.err).find("content check asked for from the panel") != std::string::npos; },
                         10s),
              "the agent did not log the ask: " + slurp(agent.err));
    }

    ::kill(agent.pid, SIGTERM);
    f.check(test_support::wait_exit(agent.pid, 30s) == 0, "the agent did not stop cleanly: " + slurp(agent.err));
  });
}

}  // namespace
}  // namespace tolvaran::panel::commands
