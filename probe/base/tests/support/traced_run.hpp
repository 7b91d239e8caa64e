// Watching the system calls of a piece of code: the test that wants to watch runs this test
// binary again under strace, filtered to itself alone. In that traced run the same test finds
// `being_traced()` true and does the work to be watched instead of starting another run:
//
//   TEST(Suite, NeverSpawns) {
//     if (test_support::being_traced()) { work(); return; }
//     auto run = test_support::rerun_traced("execve,clone3");
//     ... check run->trace ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <string>
#include <string_view>

#include "support/test_files.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::test_support {

inline constexpr const char* strace_path = "/usr/bin/strace";

// Whether a tracer (strace, a debugger) is attached to this process.
inline bool being_traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("TracerPid:")) return line.find_first_not_of(" \t0", 10) != std::string::npos;
  }
  return false;
}

struct TracedRun {
  RunOutput run;  // the traced test run's own output and success
  std::string trace;        // what strace wrote
};

// Runs the calling test alone in a fresh copy of this binary under `strace -f`, tracing the
// system calls `syscalls` (strace's trace= list). The error says why the run gave no output.
inline std::expected<TracedRun, std::string> rerun_traced(std::string_view syscalls) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return std::unexpected("not inside a test");
  // Resolved here: inside strace's child /proc/self/exe would name strace itself.
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::unexpected("this program's path cannot be read");
  TempDir dir("tolvaran-trace");
  const std::string trace_file = (dir.path() / "trace").string();
  auto r = run_bounded({strace_path, "-f", "-qq", "-e", "trace=" + std::string(syscalls), "-o", trace_file,
                                  self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                                 std::chrono::seconds(60), 1 << 20);
  if (!r) return std::unexpected(r.error().text());
  return TracedRun{std::move(*r), slurp(trace_file)};
}

}  // namespace tolvaran::test_support
