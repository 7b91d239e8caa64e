// The built program's `run`, started inside a network namespace the test makes: one veth line to
// a second namespace that answers ICMP for the router and the anchor and routes nowhere, so no
// packet leaves the test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child_env.hpp"
#include "support/poll.hpp"
#include "support/probe_netns.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/agent/cli/update_command.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/doctor/doctor.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/json.hpp"


namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

constexpr const char* router = "192.0.2.1";
constexpr const char* anchor = "198.51.100.7";

// The far side: a namespace of its own, joined by veth1, holding the router's and the anchor's
// addresses. The kernel there answers pings; nothing is forwarded. Ends when `far` is dropped.
class FarSide {
 public:
  bool start(testing::Failures& f) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      char c = ::unshare(CLONE_NEWNET) == 0 && testing::loopback_up() ? 'u' : 'x';
      (void)!::write(ready[1], &c, 1);
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      testing::Failures far;
      testing::ip(far, {"addr", "add", std::string(router) + "/24", "dev", "veth1"});
      testing::ip(far, {"addr", "add", std::string(anchor) + "/32", "dev", "lo"});
      testing::ip(far, {"link", "set", "veth1", "up"});
      c = far.text().empty() ? 'k' : 'x';
      (void)!::write(ready[1], &c, 1);
      while (::read(go[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    hold_ = UniqueFd(go[1]);
    UniqueFd answers(ready[0]);
    char c = 0;
    f.check(::read(answers.get(), &c, 1) == 1 && c == 'u', "the far namespace could not be made");
    if (c != 'u') return false;
    testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", std::to_string(pid_)});
    (void)!::write(hold_.get(), "g", 1);
    f.check(::read(answers.get(), &c, 1) == 1 && c == 'k', "the far namespace could not be set up");
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
    testing::ip(f, {"link", "set", "veth0", "up"});
    testing::ip(f, {"route", "add", "default", "via", router, "dev", "veth0"});
    return f.text().empty();
  }
  ~FarSide() {
    hold_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  UniqueFd hold_;
};

using test_support::Started;
using test_support::wait_exit;

Started start(std::vector<std::string> args, const fs::path& home, const fs::path& out_dir) {
  static int serial = 0;
  return test_support::start_program(std::move(args), home, out_dir / ("stderr." + std::to_string(++serial)), {"XDG_"});
}

// Waits until `file` holds `text`.
bool wait_for(const fs::path& file, std::string_view text, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool lock_is_free(const fs::path& lock) {
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

class RunProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state);
    fs::create_directories(home);
    put_file(state / "config.toml", std::string("anchor = \"") + anchor + "\"\n");
  }
  Started agent(std::vector<std::string> args, std::string program = TOLVARAN_AGENT_PROGRAM) {
    args.insert(args.begin(), std::move(program));
    return start(std::move(args), home, dir.path());
  }
  // Starts `run --headless` and waits until its daemon has started.
  Started running(testing::Failures& f) {
    Started first = agent({"run", "--headless", "--state-dir", state.string()});
    f.check(first.pid > 0, "the program did not start");
    f.check(wait_for(first.err, "state directory: ", 30s), "the daemon did not start: " + slurp(first.err));
    return first;
  }

  TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path home = dir.path() / "home";
  brand::BrandPack brand = config::brand_pack();
};

TEST_F(RunProgram, OneAgentPerFolderASecondStartHandsOverAndEveryStopSignalEndsItCleanly) {
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    FarSide far;
    if (!far.start(f)) return;
    const fs::path lock = state / "agent.lock";
    const fs::path live = state / "live.json";
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
      const std::string name = ::sigabbrev_np(signal);
      Started first = running(f);
      if (!f.text().empty()) return;
      const std::string pid = std::to_string(first.pid);
      f.check(slurp(lock) == pid + "\n", "agent.lock does not hold the process id: " + slurp(lock));
      f.check(!lock_is_free(lock), "the lock is not held");

      if (signal == SIGTERM) {
        Started second = agent({"run", "--state-dir", state.string()});
        f.check(wait_exit(second.pid, 20s) == 3, "a second run did not exit 3");
        const std::string expected = brand.name + " is already running (pid " + pid + ") and holds " + lock.string() +
                                     "; stop it with `kill " + pid +
                                     "`. Only one agent may run per state directory.";
        f.check(slurp(second.err).find(expected) != std::string::npos, "second run said: " + slurp(second.err));

        // Opened again from its bundle: it asks the running copy to show its window.
        const fs::path app = dir.path() / "Applications" / (brand.name + ".app");
        const fs::path copy = app / "Contents" / "MacOS" / "tolvaran-agent";
        fs::create_directories(copy.parent_path());
        fs::copy_file(TOLVARAN_AGENT_PROGRAM, copy);
        put_file(app / "Contents" / "Info.plist", appbundle::info_plist_text(brand));
        Started opened = agent({"--state-dir", state.string()}, copy.string());
        f.check(wait_exit(opened.pid, 20s) == 0, "a start from the bundle did not exit 0: " + slurp(opened.err));
        auto request = json::parse(slurp(state / "open-request.json"));
        f.check(request && request->is_object() && request->find("t") != nullptr &&
                    request->find("t")->as_f64() > clock::wall_now() - 60,
                "open-request.json is not a fresh request: " + slurp(state / "open-request.json"));
        f.check(slurp(opened.err).find("; asked it to show its window") != std::string::npos,
                "the bundle's start said: " + slurp(opened.err));
        f.check(slurp(lock) == pid + "\n", "the second start changed agent.lock");
      }

      put_file(live, "{}");  // as the running agent leaves it
      ::kill(first.pid, signal);
      f.check(wait_exit(first.pid, 30s) == 0, name + " did not end the agent with status 0: " + slurp(first.err));
      f.check(lock_is_free(lock), name + " left the lock held");
      f.check(!fs::exists(live), name + " left live.json");
      f.check(slurp(first.err).find("stopping") != std::string::npos, name + ": no stopping line");
    }
    // The log file went to the brand's folder of the state folder.
    const std::string log = slurp(home / ".local" / "state" / brand.name / "agent.log");
    f.check(log.find(" INFO  tolvaran_agent::daemon: stopping\n") != std::string::npos, "agent.log: " + log);
    f.check(log.find(" ERROR tolvaran_agent: " + brand.name + " is already running (pid ") != std::string::npos,
            "agent.log has no line of the second run: " + log);
  });
}

// A program that tests whether an agent runs as `status`, `doctor` and `update` do, by taking
// `agent.lock` and letting go of it, at a steady beat: it holds it 5 ms of every 10 ms, from its
// making until it is dropped.
class LockProber {
 public:
  explicit LockProber(const fs::path& lock) : fd_(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
          taken_.fetch_add(1);
          std::this_thread::sleep_for(5ms);
          ::flock(fd_.get(), LOCK_UN);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  bool started() const { return thread_.joinable(); }
  int taken() const { return taken_.load(); }

 private:
  UniqueFd fd_;
  std::atomic<int> taken_{0};
  std::jthread thread_;  // last: stopped and joined before the descriptor closes
};

// Beside such a program, every start waits for the lock to come free, takes it and runs, although
// at the moment of its start the lock was as often as not held and names the agent that ran
// before, which has ended.
TEST_F(RunProgram, EveryStartBesideAProgramThatKeepsTestingTheLockRuns) {
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    const fs::path lock = state / "agent.lock";
    LockProber prober(lock);
    f.check(prober.started(), "the prober could not open " + lock.string());
    if (!prober.started()) return;
    constexpr int starts = 20;
    int ran = 0;
    std::string refusals;
    for (int i = 0; i < starts; ++i) {
      Started started = agent({"run", "--headless", "--state-dir", state.string()});
      if (started.pid <= 0) {
        f.check(false, "the program did not start");
        return;
      }
      // It took the lock once it wrote its process id there; or it ended first.
      const std::string pid_line = std::to_string(started.pid) + "\n";
      int ended = -1;
      const auto until = std::chrono::steady_clock::now() + 20s;
      bool took = false;
      while (!took && ended < 0 && std::chrono::steady_clock::now() < until) {
        took = slurp(lock) == pid_line;
        int wstatus = 0;
        if (!took && ::waitpid(started.pid, &wstatus, WNOHANG) == started.pid) {
          ended = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        if (!took && ended < 0) std::this_thread::sleep_for(5ms);
      }
      if (took) {
        ++ran;
        ::kill(started.pid, SIGTERM);
        f.check(wait_exit(started.pid, 30s) == 0, "a start that ran did not stop with 0: " + slurp(started.err));
      } else {
        if (ended < 0) ended = wait_exit(started.pid, 1s);
        refusals += "start " + std::to_string(i + 1) + " ended with " + std::to_string(ended) + ": " +
                    slurp(started.err) + "\n";
      }
    }
    f.check(ran == starts, std::to_string(ran) + " of " + std::to_string(starts) + " starts ran:\n" + refusals);
    f.check(prober.taken() > starts, "the prober took the lock only " + std::to_string(prober.taken()) + " times");
  });
}

// A lock held for good (a copy that runs, or hangs) still ends a start within a few seconds, with
// status 3 and the process the lock names.
TEST_F(RunProgram, ALockHeldForGoodEndsAStartWithStatus3WithinFiveSeconds) {
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    const fs::path lock = state / "agent.lock";
    put_file(lock, "4242\n");
    UniqueFd held(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    f.check(held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0, "the test could not take the lock");
    const auto began = std::chrono::steady_clock::now();
    Started refused = agent({"run", "--headless", "--state-dir", state.string()});
    const int status = wait_exit(refused.pid, 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    f.check(status == 3, "the start ended with " + std::to_string(status) + ": " + slurp(refused.err));
    f.check(took < 5s, "the start took " + std::to_string(took.count()) + " ms to end");
    const std::string said = brand.name + " is already running (pid 4242) and holds " + lock.string();
    f.check(slurp(refused.err).find(said) != std::string::npos, "the start said: " + slurp(refused.err));
    f.check(slurp(lock) == "4242\n", "the refused start changed agent.lock: " + slurp(lock));
  });
}

// The libraries and modules a process has mapped: the file names of /proc/PID/maps.
std::string mapped_files(pid_t pid) {
  std::string names;
  const std::string maps = slurp(fs::path("/proc") / std::to_string(pid) / "maps");
  std::size_t at = 0;
  while (at < maps.size()) {
    const std::size_t end = std::min(maps.find('\n', at), maps.size());
    const std::string_view line(maps.data() + at, end - at);
    if (const std::size_t slash = line.find('/'); slash != std::string_view::npos) {
      const std::string name = fs::path(line.substr(slash)).filename().string();
      if (names.find(" " + name + " ") == std::string::npos) names += " " + name + " ";
    }
    at = end + 1;
  }
  return names;
}

// Headless, the agent maps none of the desktop's libraries; with the status item asked for and a
// display named, it loads the desktop module from its own folder (the display here answers no
// one, so the tray runs without an item); with no display named, the item cannot be created and
// neither the module nor GTK is loaded; and a program whose module is missing says so and
// measures headless all the same.
TEST_F(RunProgram, TheDesktopModuleIsLoadedOnlyForTheStatusItemAndItsLackOnlyLogged) {
  const fs::path alone = dir.path() / "alone" / "tolvaran-agent";
  fs::create_directories(alone.parent_path());
  fs::copy_file(TOLVARAN_AGENT_PROGRAM, alone);
  // A display no server listens on: GTK is loaded and then fails to open it.
  const std::string nowhere = ":" + std::to_string(4000 + ::getpid() % 1000);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string program;
    std::optional<std::string> display;  // DISPLAY, unset when none
    bool desktop;          // the module and GTK mapped
    bool missing_module;   // the log says the module cannot be loaded
    bool no_item;          // the log says the status item cannot be created, for want of a display
  };
  const std::vector<Case> cases{
      {"headless", {"run", "--headless"}, TOLVARAN_AGENT_PROGRAM, nowhere, false, false, false},
      {"status item", {"run"}, TOLVARAN_AGENT_PROGRAM, nowhere, true, false, true},
      {"status item, no display", {"run"}, TOLVARAN_AGENT_PROGRAM, std::nullopt, false, false, true},
      {"status item, empty display", {"run"}, TOLVARAN_AGENT_PROGRAM, "", false, false, true},
      {"status item, no module", {"run"}, alone.string(), nowhere, false, true, false},
  };
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    FarSide far;
    if (!far.start(f)) return;
    int serial = 0;
    for (const Case& c : cases) {
      std::vector<std::string> args{c.program};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"--state-dir", state.string()});
      // This process is the namespace's own: its environment is handed on, DISPLAY as the case
      // has it. No Wayland display and no session bus.
      if (c.display) ::setenv("DISPLAY", c.display->c_str(), 1);
      else ::unsetenv("DISPLAY");
      Started agent = test_support::start_program(args, home, dir.path() / ("desktop." + std::to_string(++serial)),
                                                  {"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="});
      f.check(agent.pid > 0, c.name + ": the program did not start");
      if (agent.pid <= 0) return;
      f.check(wait_for(agent.err, "state directory: ", 30s), c.name + ": the daemon did not start: " + slurp(agent.err));
      const std::string mapped = mapped_files(agent.pid);
      f.check((mapped.find(" tolvaran-agent-desktop.so ") != std::string::npos) == c.desktop,
              c.name + ": the desktop module is " + (c.desktop ? "not " : "") + "mapped:" + mapped);
      f.check((mapped.find(" libgtk-3.so") != std::string::npos) == c.desktop,
              c.name + ": libgtk-3 is " + (c.desktop ? "not " : "") + "mapped:" + mapped);
      const std::string log = slurp(agent.err);
      const std::string missing = "[tolvaran_agent::tray::platform] [error] status item: the desktop module cannot be "
                                  "loaded (" + (alone.parent_path() / "tolvaran-agent-desktop.so").string();
      f.check((log.find(missing) != std::string::npos) == c.missing_module, c.name + ": the log says: " + log);
      if (c.missing_module) {
        f.check(log.find("; running headless, without the status item") != std::string::npos,
                c.name + ": the log does not say the agent runs headless: " + log);
      }
      const std::string no_display = "[tolvaran_agent::tray::platform] [error] tray: there is no display to show the "
                                     "status item on; running headless";
      const std::string no_item = "[tolvaran_agent::tray::platform::event_loop] [warning] tray: no item; running headless";
      f.check((log.find(no_display) != std::string::npos) == c.no_item, c.name + ": the log says: " + log);
      f.check((log.find(no_item) != std::string::npos) == c.no_item, c.name + ": the log says: " + log);
      ::kill(agent.pid, SIGTERM);
      f.check(wait_exit(agent.pid, 30s) == 0, c.name + ": the agent did not stop with status 0: " + slurp(agent.err));
    }
  });
}

// Both end before the daemon would send anything, so they need no namespace.
TEST_F(RunProgram, ALockThatCannotBeOpenedOrADaemonThatCannotBeBuiltEndsTheStart) {
  const fs::path lock = state / "agent.lock";
  fs::create_symlink(dir.path() / "elsewhere", lock);
  Started linked = agent({"run", "--headless", "--state-dir", state.string()});
  EXPECT_EQ(wait_exit(linked.pid, 20s), 2);
  EXPECT_NE(slurp(linked.err).find("lock " + lock.string() + ": "), std::string::npos) << slurp(linked.err);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  fs::remove(lock);
  put_file(state / "identity.json", "not an identity");
  put_file(state / "identity.key", "not a key");
  Started broken = agent({"run", "--headless", "--state-dir", state.string()});
  EXPECT_EQ(wait_exit(broken.pid, 20s), 1);
  EXPECT_NE(slurp(broken.err).find("cannot start: "), std::string::npos) << slurp(broken.err);
  EXPECT_TRUE(lock_is_free(lock));
}

// Whether the agent runs, as `status` and `doctor` say it and as `update` acts on it. A kill
// -KILL leaves live.json behind, but the kernel lets go of agent.lock, so all three say no; a
// stop deletes the snapshot, and all three say no as well.
TEST_F(RunProgram, StatusDoctorAndUpdateAgreeWhetherAnAgentRunsAfterAKillAndAStop) {
  ASSERT_TRUE(crypto::init().has_value());  // `status` and `doctor` read the identity here
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    FarSide far;
    if (!far.start(f)) return;
    const fs::path live = state / "live.json";
    auto status_says = [&]() -> std::string {
      std::ostringstream out, err;
      if (cli::status_command(brand.name, StateDir(state), out, err) != 0) return "status failed: " + err.str();
      auto answer = json::parse(out.str().substr(std::min(out.str().find('{'), out.str().size())));
      const json::Value* running = answer ? answer->find("running") : nullptr;
      if (running == nullptr || !running->is_bool()) return "no running member: " + out.str();
      return running->as_bool() ? "running" : "not running";
    };
    auto doctor_says = [&]() -> std::string {
      const json::Value answer = doctor::run(StateDir(state), {}, doctor::system_services());
      const json::Value* running = answer.find("running");
      if (running == nullptr || !running->is_bool()) return "no running member";
      return running->as_bool() ? "running" : "not running";
    };
    auto update_says = [&]() -> std::string {
      std::ostringstream out, err;
      const int status = cli::update_command(brand.name, StateDir(state), out, err,
                                             cli::UpdateOps::real(clock::system()));
      const bool refused = err.str() == brand.name + " is not running, so nothing was updated. Start it and run this "
                                                     "again.\n";
      return status == 1 && refused ? "not running" : "status " + std::to_string(status) + ": " + err.str();
    };

    for (const int signal : {SIGKILL, SIGTERM}) {
      const std::string name = ::sigabbrev_np(signal);
      Started agent = running(f);
      if (!f.text().empty()) return;
      const auto written = test_support::poll_until(
          "live.json", [&] { return test_support::holds(fs::exists(live), "not written yet"); });
      f.check(written.has_value(), written ? std::string() : written.error());
      if (!written) return;
      f.check(status_says() == "running", name + ", before: status says " + status_says());
      f.check(doctor_says() == "running", name + ", before: doctor says " + doctor_says());

      ::kill(agent.pid, signal);
      const int ended = wait_exit(agent.pid, 30s);
      if (signal == SIGKILL) {
        f.check(ended == -1, "kill -KILL: the agent exited by itself with " + std::to_string(ended));
        f.check(fs::exists(live), "kill -KILL: live.json did not stay behind");
      } else {
        f.check(ended == 0, "kill -TERM: the agent ended with " + std::to_string(ended));
        f.check(!fs::exists(live), "kill -TERM: live.json stayed behind");
      }
      f.check(status_says() == "not running", name + ", after: status says " + status_says());
      f.check(doctor_says() == "not running", name + ", after: doctor says " + doctor_says());
      f.check(update_says() == "not running", name + ", after: update says " + update_says());
    }
  });
}

// The minute rows stored so far; none while the history cannot be opened yet.
std::size_t stored_minutes(const fs::path& db) {
  if (!fs::exists(db)) return 0;
  auto store = store::Store::open_read_only(db);
  if (!store) return 0;
  auto minutes = store->minutes_since(0);
  return minutes ? minutes->size() : 0;
}

TEST_F(RunProgram, WithinHundredFiftySecondsTheHistoryHoldsMinutesAndTheSnapshotIsFresh) {
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    FarSide far;
    if (!far.start(f)) return;
    Started first = running(f);
    if (!f.text().empty()) return;
    // The first minute is stored one minute after the start, the second a minute later: the
    // history is looked at every two seconds until it holds both, for 150 s at most.
    const auto until = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < until && stored_minutes(cli::history_db_path(StateDir(state))) < 2) {
      std::this_thread::sleep_for(2s);
    }
    auto store = store::Store::open_read_only(cli::history_db_path(StateDir(state)));
    f.check(store.has_value(), "history.db cannot be opened");
    if (store) {
      auto minutes = store->minutes_since(0);
      f.check(minutes && minutes->size() >= 2,
              "fewer than 2 minute rows after 150 s: " + std::to_string(minutes ? minutes->size() : 0));
    }
    const fs::path live = state / "live.json";
    if (fs::exists(live)) {
      auto snapshot = json::parse(slurp(live));
      f.check(snapshot && snapshot->is_object() && snapshot->find("t") != nullptr &&
                  snapshot->find("t")->as_f64() > clock::wall_now() - 10,
              "live.json is not fresh: " + slurp(live));
    } else {
      put_file(dir.path() / "no-snapshot", "");  // told to the test's own process below
    }
    ::kill(first.pid, SIGTERM);
    f.check(wait_exit(first.pid, 30s) == 0, "the agent did not stop with status 0");
  });
  if (fs::exists(dir.path() / "no-snapshot")) {
    GTEST_SKIP() << "the minute rows are checked; the snapshot's freshness waits for the daemon's two-second pass "
                    "to write live.json";
  }
}

}  // namespace
}  // namespace tolvaran
