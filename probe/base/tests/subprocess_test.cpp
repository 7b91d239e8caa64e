/*
 * Runs real tools and checks how a run can end: refused at the start, finished with output and
 * status, over the output cap, killed at the deadline, or with its output still held open. Tests
 * that leave children behind have the shell write its process id through PidFile, then poll /proc
 * until the whole group is gone. A session child is reaped by the test itself, and the last test
 * drives a scripted fake through the Runner interface. The real runs need /proc and tools at fixed
 * absolute paths, and the deadline checks measure elapsed time.
 */
#include "tolvaran/base/subprocess.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "support/test_files.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/testing/fake_runner.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  // On /proc/self/fd the iterator's own open handle is counted too. It adds the same one to every
  // count, so before and after still compare.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Processes of process group `pgid` that are still alive (zombies waiting for their reaper do
// not count: they run nothing and hold nothing).
std::vector<int> live_members(int pgid) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. For "41 (a) b) S 1 40" the rest is "S 1 40", which gives state S,
    // parent 1 and group 40.
    auto close = stat.rfind(')');
    // A process may end between the listing and the read, which leaves no text to parse.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') found.push_back(std::stoi(name));
  }
  return found;
}

// Waits up to 2 s for the group to be gone: SIGKILL is delivered at once, but a process takes a
// moment to finish dying.
bool group_gone(int pgid) {
  auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    if (live_members(pgid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, because the final sleep can run past the time limit after the group has died.
  return live_members(pgid).empty();
}

// Where a test's shell writes its process id.
struct PidFile {
  test_support::TempDir dir{"tolvaran-subprocess"};
  // Built from dir, so dir must stay declared before it.
  std::string path = (dir.path() / "pid").string();
  int read_pid() const {
    std::ifstream f(path);
    // Stays 0 when the file is missing or empty, which the callers catch by requiring an id above
    // 1.
    int pid = 0;
    f >> pid;
    return pid;
  }
};

TEST(SubprocessRun, RefusesToStartWithoutAProgram) {
  auto r = run_bounded({}, 2s, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::start);
  EXPECT_EQ(r.error().text(), "cannot start: empty argv");

  // A program that cannot be executed comes back as a start error with the system's reason, not as
  // a run with a failing exit status.
  r = run_bounded({"/nonexistent/tolvaran-no-such-tool"}, 2s, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot start: No such file or directory");

  // A bare name is never looked up in PATH.
  r = run_bounded({"true"}, 2s, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::start);
  EXPECT_EQ(r.error().text(), "cannot start: the program must be named by its absolute path: true");
  EXPECT_EQ(run_text({"true"}), std::nullopt);
}

TEST(SubprocessRun, ReturnsOutputAndExitStatus) {
  auto r = run_bounded({"/bin/sh", "-c", "printf 'hello\\n'; exit 1"}, 2s, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "hello\n");
  EXPECT_FALSE(r->success);
  // The same command gives no text here: run_text yields output only for a successful run, while
  // run_bounded hands over both the text and the status.
  EXPECT_EQ(run_text({"/bin/sh", "-c", "printf 'hello\\n'; exit 1"}), std::nullopt);

  // No shell stands between the caller and the tool, so the double space survives and $HOME; is
  // not expanded.
  EXPECT_EQ(run_text({"/bin/echo", "one", "two  three", "$HOME;"}), "one two  three $HOME;\n");

  // Death by a signal is no success either.
  r = run_bounded({"/bin/sh", "-c", "kill -TERM $$"}, 2s, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->success);
}

TEST(SubprocessRun, OutputCapIsExact) {
  // 262144 bytes is the cap run_text applies by itself: this output just fits, and one byte more
  // below gives nullopt.
  auto exact = run_text({"/bin/sh", "-c", "head -c 262144 /dev/zero | tr '\\0' a"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 262144u);
  EXPECT_EQ(exact->find_first_not_of('a'), std::string::npos);

  const std::vector<std::string> over{"/bin/sh", "-c", "head -c 262145 /dev/zero | tr '\\0' a"};
  auto r = run_bounded(over, 2s, 262144);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::over_cap);
  EXPECT_EQ(r.error().text(), "output over the cap");
  EXPECT_EQ(run_text(over), std::nullopt);

  // The smallest and the largest cap: no byte at all is allowed, or every byte is.
  struct CapCase {
    std::string script;
    std::size_t cap;
    std::optional<std::string> text;  // empty: over the cap
  } caps[] = {
      {"exit 0", 0, ""},
      {"printf x", 0, std::nullopt},
      {"printf x", 1, "x"},
      {"printf xy", 1, std::nullopt},
      {"printf 'all of it'", std::numeric_limits<std::size_t>::max(), "all of it"},
  };
  // With cap 0 an empty output still succeeds, so reaching the cap is no error, only passing it.
  // The largest cap matters because a limit worked out as cap + 1 would wrap to 0.
  for (const CapCase& c : caps) {
    auto got = run_bounded({"/bin/sh", "-c", c.script}, 2s, c.cap);
    if (c.text) {
      ASSERT_TRUE(got) << c.script << " cap " << c.cap << ": " << got.error().text();
      EXPECT_EQ(got->text, *c.text) << c.script << " cap " << c.cap;
      EXPECT_TRUE(got->success);
    } else {
      ASSERT_FALSE(got) << c.script << " cap " << c.cap;
      EXPECT_EQ(got.error().kind, RunError::Kind::over_cap) << c.script << " cap " << c.cap;
    }
  }

  // A flood that never stops is ended without reading it.
  auto flood = run_bounded({"/usr/bin/yes"}, 2s, 1000);
  ASSERT_FALSE(flood);
  // Either ending will do, since a slow machine may reach the deadline before the excess is
  // noticed.
  EXPECT_TRUE(flood.error().kind == RunError::Kind::over_cap || flood.error().kind == RunError::Kind::deadline)
      << flood.error().text();
}

TEST(SubprocessRun, KillsTheWholeGroupAtTheDeadline) {
  PidFile pidfile;
  // The shell's process id serves as the group id below, which holds when the tool is started as
  // leader of its own group. A shell without job control keeps its background sleep in that same
  // group, so killing only the shell would leave a sleep running.
  const std::string script = "echo $$ > " + pidfile.path + "; sleep 30 & sleep 30";
  auto t0 = Clock::now();
  auto r = run_bounded({"/bin/sh", "-c", script}, 2s, 262144);
  double took = seconds_since(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::deadline);
  EXPECT_EQ(r.error().text(), "killed at the deadline");
  // The run may not end before its 2 s are up, and gets 0.6 s on top for killing and cleaning up.
  EXPECT_GE(took, 2.0);
  EXPECT_LE(took, 2.6);
  int pgid = pidfile.read_pid();
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(group_gone(pgid)) << "left alive in group " << pgid << ": " << live_members(pgid).size();

  t0 = Clock::now();
  // run_text takes no time limit, and the bounds below show that it has the same 2 s deadline.
  EXPECT_EQ(run_text({"/bin/sh", "-c", "sleep 30 & sleep 30"}), std::nullopt);
  took = seconds_since(t0);
  EXPECT_GE(took, 2.0);
  EXPECT_LE(took, 2.6);
}

TEST(SubprocessRun, ReportsOutputHeldOpenByAChild) {
  PidFile pidfile;
  // The shell exits at once, but the background sleep inherits its output and keeps the pipe open,
  // so end of file would come only after 30 s. The run gives up well before its own 2 s deadline
  // and still has to kill the sleep.
  const std::string script = "echo $$ > " + pidfile.path + "; sleep 30 & exit 0";
  auto t0 = Clock::now();
  auto r = run_bounded({"/bin/sh", "-c", script}, 2s, 262144);
  double took = seconds_since(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::never_closed);
  EXPECT_EQ(r.error().text(), "output never closed");
  EXPECT_GE(took, 0.5);
  EXPECT_LE(took, 1.5);
  int pgid = pidfile.read_pid();
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(group_gone(pgid));

  EXPECT_EQ(run_text({"/bin/sh", "-c", "sleep 30 & exit 0"}), std::nullopt);
}

TEST(SubprocessRun, ReplacesInvalidUtf8) {
  // The octal escapes give a lone FF, then E2 82, the first two bytes of a three-byte character,
  // then the valid pair C3 A9.
  auto r = run_bounded({"/usr/bin/printf", "a\\377b\\342\\202c\\303\\251"}, 2s, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success);
  // The cut-off E2 82 becomes one replacement character, not one for each byte. The literal is
  // split because b and c are hex digits and would be read as part of the escape before them.
  EXPECT_EQ(r->text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xC3\xA9");
}

TEST(SubprocessRun, ToolGetsDefaultSignalsAndNoInheritedDescriptors) {
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so without a reset in the child the tool would
  // start with SIGPIPE ignored as well.
  sigaction(SIGPIPE, &ign, &old);
  auto status = run_text({"/bin/grep", "^SigIgn:", "/proc/self/status"});
  // Restored before the assertions, so that a failed one cannot leave SIGPIPE ignored for later
  // tests.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(status);
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1; SIGPIPE is 13 on Linux, so its
  // bit is 0x1000.
  unsigned long long ignored = std::stoull(status->substr(status->find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << *status;

  // A descriptor of ours without O_CLOEXEC still does not reach the tool.
  int leaky = ::dup(0);
  auto fds = run_text({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(fds);
  EXPECT_EQ(*fds, "0\n1\n2\n3\n");  // 3 is ls's own handle on the folder
}

TEST(SubprocessRun, ManyCallsFromManyThreadsLeaveNothingBehind) {
  // Warm up anything lazily made on the first call.
  ASSERT_EQ(run_text({"/bin/echo", "x"}), "x\n");
  const std::size_t fds_before = entries("/proc/self/fd");
  const std::size_t threads_before = entries("/proc/self/task");
  std::atomic<int> good{0};
  {
    // The inner block joins the threads at its end, so the counts afterwards see none of them
    // still running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes every eighth number from t on: thread 3 runs 3, 11 and so on up to 99.
        // Together the eight threads cover 0 to 99 once each.
        for (int i = t; i < 100; i += 8) {
          // Every call expects its own number back, so output that strayed between concurrent runs
          // would lower the count.
          if (run_text({"/bin/echo", std::to_string(i)}) == std::to_string(i) + "\n") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  EXPECT_EQ(entries("/proc/self/task"), threads_before);
}

// The updater's start: a session of its own, exactly the environment given, default signals and
// no descriptor of this process beyond the standard three.
TEST(StartSessionChild, LeadsItsOwnSessionWithOnlyWhatItWasGiven) {
  test_support::TempDir dir("tolvaran-session-child");
  const auto out = dir.path() / "out";
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  ASSERT_TRUE(leaked);
  const std::string fd = std::to_string(leaked.get());
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  // Field 6 of /proc/<pid>/stat is the session id, so sid equal to pid shows that the child leads
  // its session. HOME has to read as unset because only OUT and X are passed, and the script looks
  // for the leaked descriptor by its number.
  auto pid = start_session_child(
      {"/bin/sh", "-c",
       "exec >\"$OUT\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ x=$X home=${HOME-unset}\"; "
       "grep SigIgn /proc/$$/status; if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; else echo closed; fi",
       "sh"},
      {"OUT=" + out.string(), "X=1"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(pid) << pid.error().text();
  int status = 0;
  // The child is the caller's to reap. Waiting also makes sure the output file is complete before
  // it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(test_support::slurp(out));
  std::string first, ignored, fds;
  std::getline(lines, first);
  std::getline(lines, ignored);
  std::getline(lines, fds);
  EXPECT_EQ(first, fmt::format("sid={0} pid={0} x=1 home=unset", *pid));
  // No standard signal ignored (the C library keeps its own two real-time signals above them).
  ASSERT_TRUE(ignored.starts_with("SigIgn:")) << ignored;
  // The mask keeps bits 0 to 30, which are signals 1 to 31.
  EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & 0x7fffffffull, 0u) << ignored;
  EXPECT_EQ(fds, "closed");

  auto relative = start_session_child({"sh", "-c", "true"}, {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, StartError::Kind::cannot_run);
}

TEST(SubprocessRunner, FakeAnswersFromItsScript) {
  FakeRunner fake;
  fake.answer_text("default via 192.0.2.1\n");
  fake.answer_text("oops", false);
  fake.answer(std::unexpected(RunError{RunError::Kind::deadline, {}}));
  // Twenty bytes are scripted as a success, but the fake applies the caller's cap as well, so the
  // run with cap 10 below reports an error.
  fake.answer_text(std::string(20, 'x'));
  Runner& r = fake;
  EXPECT_EQ(r.text({"/usr/sbin/ip", "route"}), "default via 192.0.2.1\n");
  EXPECT_EQ(r.text({"/usr/sbin/ip", "link"}), std::nullopt);
  EXPECT_EQ(r.text({"/usr/sbin/ip", "addr"}), std::nullopt);
  auto over = r.run({"/bin/x"}, std::chrono::seconds(1), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "output over the cap");
  // The four scripted answers are used up in order, so this fifth call gets a start error. It is
  // still recorded, which makes five calls.
  auto none = r.run({"/bin/y"}, std::chrono::seconds(1), 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot start: no scripted answer");
  EXPECT_EQ(fake.calls().size(), 5u);
  EXPECT_EQ(fake.calls()[1], (std::vector<std::string>{"/usr/sbin/ip", "link"}));

  // The same interface on the system runner starts a real process.
  EXPECT_EQ(system_runner().text({"/bin/echo", "real"}), "real\n");
}

}  // namespace
}  // namespace tolvaran::platform
