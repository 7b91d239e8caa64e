// The stand-in speed-test service on the far side of a veth pair whose far end sends no faster
// than a tbf limit (the download) and, when asked, whose near end sends no faster than a second
// one (the upload), for tests that run a whole speed check of the daemon over the real HTTPS
// transfer. Made inside a namespace of the test's own (TOLVARAN_IN_NETNS).
//
// The test's namespace holds the near end; a child process unshares a namespace of its own for
// the far end and the service. The settings name the speed-test host speed.test.example (on the
// test certificate), which an /etc/hosts bound over the real one inside the test's private mount
// namespace maps to the far end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_deps.hpp"
#include "support/probe_netns.hpp"
#include "support/speed_service.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::agent::testing {

// The rates the two ends send at, Mbit/s; no upload limit leaves the near end unlimited.
struct SpeedLimits {
  double down_mbps = 80.0;
  std::optional<double> up_mbps;
};

class LimitedSpeedService {
 public:
  static constexpr const char* far_address = "10.77.0.2";
  static constexpr double limit_mbps = SpeedLimits{}.down_mbps;
  using Limits = SpeedLimits;

  // Sets the pair, the far side and the hosts file up; what failed goes to `f`, and `ready()`
  // tells whether the service serves. `dir` takes the hosts file.
  LimitedSpeedService(::tolvaran::testing::Failures& f, const test_support::TestPki& pki,
                      const std::filesystem::path& dir, Limits limits = {})
      : limits_(limits) {
    // The checks go straight to the far side, never through a proxy of the machine's settings.
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(name);
    }
    for (int* p : {unshared_, moved_, ready_, hold_}) {
      if (::pipe2(p, O_CLOEXEC) != 0) {
        f.check(false, "no pipe");
        return;
      }
    }
    if (!run(f, {"/usr/sbin/ip", "link", "add", "spd0", "type", "veth", "peer", "name", "spd1"})) return;
    far_ = ::fork();
    if (far_ == 0) far_side(pki);
    for (int* fd : {&unshared_[1], &moved_[0], &ready_[1], &hold_[0]}) close_end(*fd);
    if (!await_byte(unshared_[0])) {
      f.check(false, "the far side did not start");
      return;
    }
    const bool near = run(f, {"/usr/sbin/ip", "link", "set", "spd1", "netns", std::to_string(far_)}) &&
                      run(f, {"/usr/sbin/ip", "link", "set", "spd0", "mtu", "9000", "up"}) &&
                      run(f, {"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "spd0"}) &&
                      (!limits_.up_mbps || run(f, tbf("spd0", *limits_.up_mbps)));
    signal_byte(moved_[1]);
    if (!near || !await_byte(ready_[0])) {
      f.check(false, "the far side is not serving");
      return;
    }
    const std::filesystem::path hosts = dir / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << far_address << " speed.test.example\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      f.check(false, "cannot bind the test's hosts file");
      return;
    }
    ready_to_serve_ = true;
  }
  // Closing `hold` ends the far side; its process is waited for.
  ~LimitedSpeedService() {
    for (int* p : {unshared_, moved_, ready_, hold_}) {
      close_end(p[0]);
      close_end(p[1]);
    }
    if (far_ <= 0) return;
    int status = 0;
    while (::waitpid(far_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  LimitedSpeedService(const LimitedSpeedService&) = delete;
  LimitedSpeedService& operator=(const LimitedSpeedService&) = delete;

  bool ready() const { return ready_to_serve_; }

  // A daemon's dependencies on `fakes` whose route leads to the far side and whose checks run the
  // real transfer, trusting the test's authority.
  static Deps deps(FakeDeps& fakes, const test_support::TestPki& pki) {
    const platform::Route route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(10, 77, 0, 2)};
    fakes.machine->route = route;
    fakes.machine->followed = RouteSeen{true, route};
    fakes.machine->mac = "00:11:22:33:44:55";
    Deps deps = fakes.deps();
    deps.checks =
        std::make_shared<WorkerCheckRunner>(probe::content::http_transfer("tolvaran-agent/test (linux)", pki.ca_pem));
    return deps;
  }

  // The settings that send the checks to the service, written in `dir`; empty with a failure in
  // `f` when they do not read.
  static std::optional<config::AgentConfig> settings(::tolvaran::testing::Failures& f,
                                                     const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "config.toml";
    std::ofstream(file) << "speed_test_host = \"speed.test.example\"\n";
    config::Loaded loaded = config::read_settings(file);
    if (loaded.warning) {
      f.check(false, *loaded.warning);
      return std::nullopt;
    }
    return std::move(loaded.config);
  }

 private:
  // The tc command that holds what `device` sends to `mbps`: a 64 KiB burst, at most 200 ms queued.
  static std::vector<std::string> tbf(const std::string& device, double mbps) {
    return {"/usr/sbin/tc", "qdisc", "add",   "dev", device, "root",    "tbf", "rate",
            std::to_string(static_cast<long long>(mbps * 1000)) + "kbit", "burst", "64kb", "latency", "200ms"};
  }
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static bool run(::tolvaran::testing::Failures& f, std::vector<std::string> args) {
    auto r = run_bounded(args, std::chrono::seconds(10), 65536);
    std::string line;
    for (const auto& a : args) line += a + " ";
    f.check(r && r->success, "setup failed: " + line + (r ? std::string() : r.error().text()));
    return r && r->success;
  }
  // One byte through a pipe; false when the other side went away.
  static bool signal_byte(int fd) { return ::write(fd, "x", 1) == 1; }
  static bool await_byte(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1;
  }

  // The far side, in the child process: a namespace of its own, the far end once the parent moved
  // it in, the limit on what it sends, the service. Lives until `hold` closes.
  [[noreturn]] void far_side(const test_support::TestPki& pki) {
    // Only this side's ends stay open here, so the test's closing of `hold` reads as its end.
    for (int* fd : {&unshared_[0], &moved_[1], &ready_[0], &hold_[1]}) close_end(*fd);
    if (::unshare(CLONE_NEWNET) != 0 || !::tolvaran::testing::loopback_up()) ::_exit(2);
    signal_byte(unshared_[1]);
    if (!await_byte(moved_[0])) ::_exit(3);
    ::tolvaran::testing::Failures f;
    const bool set = run(f, {"/usr/sbin/ip", "link", "set", "spd1", "mtu", "9000", "up"}) &&
                     run(f, {"/usr/sbin/ip", "addr", "add", std::string(far_address) + "/24", "dev", "spd1"}) &&
                     run(f, tbf("spd1", limits_.down_mbps));
    if (!set) ::_exit(4);
    {
      test_support::SpeedService service(pki, far_address);
      if (service.ok()) {
        signal_byte(ready_[1]);
        await_byte(hold_[0]);  // returns when the test closes its end
      }
    }  // the service's process is ended here
    ::_exit(0);
  }

  int unshared_[2] = {-1, -1};
  int moved_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  int hold_[2] = {-1, -1};
  Limits limits_;
  pid_t far_ = -1;
  bool ready_to_serve_ = false;
};

}  // namespace tolvaran::agent::testing
