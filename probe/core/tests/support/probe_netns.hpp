// Runs a piece of a test inside a network namespace of its own: a forked child unshares its
// network (and mount, so that a fresh sysfs shows the namespace's interfaces) namespace, runs the
// body and reports the body's failures through a pipe. Without the privilege to do so the test is
// skipped with the reason printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tolvaran/base/fd.hpp"
#include <cstring>
#include <functional>
#include <string>

#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::testing {

// Failures found inside the namespace, one per line.
class Failures {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Runs an `ip` command of a test's setup; a failure is recorded.
inline bool ip(Failures& f, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  auto r = run_bounded(args, std::chrono::seconds(10), 65536);
  std::string line;
  for (const auto& a : args) line += a + " ";
  f.check(r && r->success, "setup failed: " + line);
  return r && r->success;
}

// Brings `lo` up with an ioctl.
inline bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

inline bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

constexpr int skip_code = 77;

// Runs `body` in a fresh network namespace with `lo` up; returns the failures it found. Skips the
// calling test (GTEST_SKIP in the caller through the returned flag) without the privilege.
struct NetnsResult {
  bool skipped = false;
  std::string text;  // the skip reason, or the failures
};

inline NetnsResult in_netns(const std::function<void(Failures&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& s) {
      std::size_t off = 0;
      while (off < s.size()) {
        ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      report(std::string("no network namespace for this test: unshare failed: ") + tolvaran::os_error(errno));
      ::_exit(skip_code);
    }
    // A sysfs of the new namespace, on a private mount tree so the host's stays untouched.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      report(std::string("no sysfs for the test's namespace: ") + tolvaran::os_error(errno));
      ::_exit(skip_code);
    }
    if (!loopback_up()) {
      report("cannot bring lo up in the test's namespace");
      ::_exit(skip_code);
    }
    Failures f;
    body(f);
    report(f.text());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == skip_code) return {true, out};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, out + "the namespace child failed\n"};
  return {false, out};
}

}  // namespace tolvaran::testing

// Runs the body in a namespace and turns its result into the test's outcome.
#define TOLVARAN_IN_NETNS(...)                                   \
  do {                                                           \
    auto netns_result_ = ::tolvaran::testing::in_netns(__VA_ARGS__); \
    if (netns_result_.skipped) GTEST_SKIP() << netns_result_.text; \
    EXPECT_EQ(netns_result_.text, "");                           \
  } while (0)
