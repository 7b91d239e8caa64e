// A whole speed check of the daemon over the real HTTPS transfer, against the stand-in speed-test
// service on the far side of a veth pair whose far end sends no faster than a tbf limit: the
// stored test record's download must be the limit.
//
// The test's namespace holds the near end; a child process unshares a namespace of its own for
// the far end and the service. The settings file names the speed-test host speed.test.example (on
// the test certificate), which an /etc/hosts bound over the real one inside the test's private
// mount namespace maps to the far end.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/probe_netns.hpp"
#include "support/speed_service.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::agent {
namespace {

using Failures = ::tolvaran::testing::Failures;
using test_support::TempDir;

constexpr const char* far_address = "10.77.0.2";
constexpr double limit_mbps = 80.0;

bool run(Failures& f, std::vector<std::string> args) {
  auto r = platform::run_bounded(args, std::chrono::seconds(10), 65536);
  std::string line;
  for (const auto& a : args) line += a + " ";
  f.check(r && r->success, "setup failed: " + line + (r ? std::string() : r.error().text()));
  return r && r->success;
}

// One byte through a pipe; false when the other side went away.
bool signal_byte(int fd) { return ::write(fd, "x", 1) == 1; }
bool await_byte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1;
}

// The far side, in a child process: a namespace of its own, the far end once the parent moved it
// in, the limit on what it sends, the service. Lives until `hold` closes.
[[noreturn]] void far_side(const test_support::TestPki& pki, const int (&unshared_pipe)[2], const int (&moved_pipe)[2],
                           const int (&ready_pipe)[2], const int (&hold_pipe)[2]) {
  // Only this side's ends stay open here, so the test's closing of `hold` reads as its end.
  ::close(unshared_pipe[0]);
  ::close(moved_pipe[1]);
  ::close(ready_pipe[0]);
  ::close(hold_pipe[1]);
  const int unshared = unshared_pipe[1], moved = moved_pipe[0], ready = ready_pipe[1], hold = hold_pipe[0];
  if (::unshare(CLONE_NEWNET) != 0 || !::tolvaran::testing::loopback_up()) ::_exit(2);
  signal_byte(unshared);
  if (!await_byte(moved)) ::_exit(3);
  Failures f;
  const bool set = run(f, {"/usr/sbin/ip", "link", "set", "spd1", "mtu", "9000", "up"}) &&
                   run(f, {"/usr/sbin/ip", "addr", "add", std::string(far_address) + "/24", "dev", "spd1"}) &&
                   run(f, {"/usr/sbin/tc", "qdisc", "add", "dev", "spd1", "root", "tbf", "rate", "80mbit", "burst",
                           "64kb", "latency", "200ms"});
  if (!set) ::_exit(4);
  {
    test_support::SpeedService service(pki, far_address);
    if (service.ok()) {
      signal_byte(ready);
      await_byte(hold);  // returns when the test closes its end
    }
  }  // the service's process is ended here
  ::_exit(0);
}

TEST(SpeedCheckNetns, ACheckBehindARateLimitStoresTheLimitAsItsDownload) {
  ASSERT_TRUE(crypto::init());
  TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(name);
    }
    int unshared[2], moved[2], ready[2], hold[2];
    for (int* p : {unshared, moved, ready, hold}) {
      if (::pipe2(p, O_CLOEXEC) != 0) return f.check(false, "no pipe");
    }
    if (!run(f, {"/usr/sbin/ip", "link", "add", "spd0", "type", "veth", "peer", "name", "spd1"})) return;
    const pid_t far = ::fork();
    if (far == 0) far_side(pki, unshared, moved, ready, hold);
    for (int fd : {unshared[1], moved[0], ready[1], hold[0]}) ::close(fd);
    auto finish = [&] {
      ::close(hold[1]);
      int status = 0;
      while (::waitpid(far, &status, 0) < 0 && errno == EINTR) {
      }
    };
    if (!await_byte(unshared[0])) return f.check(false, "the far side did not start"), finish();
    const bool near = run(f, {"/usr/sbin/ip", "link", "set", "spd1", "netns", std::to_string(far)}) &&
                      run(f, {"/usr/sbin/ip", "link", "set", "spd0", "mtu", "9000", "up"}) &&
                      run(f, {"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "spd0"});
    signal_byte(moved[1]);
    if (!near || !await_byte(ready[0])) return f.check(false, "the far side is not serving"), finish();

    const std::filesystem::path hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << far_address << " speed.test.example\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return f.check(false, "cannot bind the test's hosts file"), finish();
    }

    const double now = clock::wall_now();
    testing::FakeDeps fakes(now);
    const platform::Route route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(10, 77, 0, 2)};
    fakes.machine->route = route;
    fakes.machine->followed = RouteSeen{true, route};
    fakes.machine->mac = "00:11:22:33:44:55";
    Deps deps = fakes.deps();
    deps.checks =
        std::make_shared<WorkerCheckRunner>(probe::content::http_transfer("tolvaran-agent/test (linux)", pki.ca_pem));
    const std::filesystem::path settings = dir.path() / "config.toml";
    std::ofstream(settings) << "speed_test_host = \"speed.test.example\"\n";
    const config::Loaded loaded = config::read_settings(settings);
    if (loaded.warning) return f.check(false, *loaded.warning), finish();
    auto made = Daemon::restore(loaded.config, dir.path() / "state", std::make_shared<std::atomic<bool>>(true),
                                std::move(deps), tray::TrayShared::make());
    if (!made) return f.check(false, "no daemon: " + made.error()), finish();
    Daemon& d = **made;
    d.rebuild_probes(RouteAsk::now());

    d.schedule_speed_check(now);
    f.check(d.speed_job.has_value(), "the check starts");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (d.speed_job.has_value() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      d.take_speed_answer(clock::wall_now());
    }
    finish();

    auto tests = d.store.tests_between(0, static_cast<std::int64_t>(now) + 3600);
    if (!tests || tests->size() != 1) return f.check(false, "one test record is stored");
    const TestRecord& t = tests->front();
    const std::string figure = t.down_mbps ? std::to_string(*t.down_mbps) : "none";
    std::printf("speed check behind an %.0f Mbit/s limit: down %s Mbps, up %s Mbps\n", limit_mbps, figure.c_str(),
                t.up_mbps ? std::to_string(*t.up_mbps).c_str() : "none");
    std::fflush(stdout);  // this process ends with _exit
    f.check(t.ok && t.down_mbps && std::abs(*t.down_mbps - limit_mbps) <= 0.05 * limit_mbps,
            "the download lies within 5 % of the limit: " + figure + " " + t.failure.value_or(""));
    f.check(t.network == *d.network_record(), "the record names the network");
  });
}

}  // namespace
}  // namespace tolvaran::agent
