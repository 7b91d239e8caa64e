/*
 * Makes child processes panic and checks both their standard error and that they end by SIGABRT.
 * The cases cover the default hook, a chained hook, a panic inside a hook, an uncaught exception
 * and a built-in table that fails to read.
 */
#include "tolvaran/base/panic.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tolvaran/model/builtin.hpp"

namespace tolvaran {
namespace {

// Each death test runs in a fresh child, so the hooks installed there never reach other tests.
class PanicTest : public ::testing::Test {
 protected:
  // This style runs the test program anew for a death test instead of only forking it, which suits
  // statements that start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A hook that shows what it was given on standard error, then calls the one it replaced.
void install_showing_hook() {
  PanicHook earlier = take_panic_hook();
  // The earlier hook is captured by value, because it must outlive this function.
  set_panic_hook([earlier](const PanicInfo& info) {
    std::string shown = fmt::format("hook saw [{}] at [{}]:{}\n", info.message, info.file, info.line);
    std::fputs(shown.c_str(), stderr);
    earlier(info);
  });
}

TEST_F(PanicTest, TheDefaultHookWritesTheMessageAndTheProcessAborts) {
  EXPECT_EXIT(panic("the queue lost its head"), ::testing::KilledBySignal(SIGABRT), "^the queue lost its head\n$");
}

// The lambda must stay on the line directly after `line`, since the expected number is __LINE__ +
// 1. Even a comment between them would break the match.
TEST_F(PanicTest, AnInstalledHookGetsTheCallersPlaceAndTheEarlierHookStillRuns) {
  // Out of the test macro, whose lines all count as its first.
  const std::uint32_t line = __LINE__ + 1;
  auto worker = [] { panic("worker gave up"); };
  EXPECT_EXIT(
      {
        install_showing_hook();
        std::thread(worker).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      fmt::format("hook saw \\[worker gave up\\] at \\[[^]]*panic_test\\.cpp\\]:{}\nworker gave up\n", line));
}

// The text of the first panic does not appear: its hook panics before writing anything, and the
// output is the second message, once.
TEST_F(PanicTest, APanicInsideTheHookDoesNotLoop) {
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo&) { panic("the hook itself failed"); });
        panic("first");
      },
      ::testing::KilledBySignal(SIGABRT), "^the hook itself failed\n$");
}

TEST_F(PanicTest, AnUncaughtExceptionIsAPanicWithoutAPlace) {
  EXPECT_EXIT(
      {
        install_showing_hook();
        std::set_terminate(panic_on_terminate);
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "hook saw \\[uncaught exception: boom\\] at \\[\\]:0\nuncaught exception: boom\n");
}

// A table type whose read fails on any input, with the error interface that read_or_stop needs.
struct NeverReads {
  struct Error {
    std::string text() const { return "missing field `words`"; }
  };
  static std::expected<NeverReads, Error> read(std::string_view) { return std::unexpected(Error{}); }
};

TEST_F(PanicTest, ABuiltInTableThatDoesNotReadStopsThroughTheHookAtTheCallersLine) {
  // As above, the call must remain on the very next line.
  const std::uint32_t line = __LINE__ + 1;
  auto read = [] { builtin::read_or_stop<NeverReads>("{}", "spec/x.json is valid: ", "tolvaran_model::test"); };
  EXPECT_EXIT(
      {
        install_showing_hook();
        read();
      },
      ::testing::KilledBySignal(SIGABRT),
      fmt::format("hook saw \\[spec/x\\.json is valid: missing field `words`\\] at \\[[^]]*panic_test\\.cpp\\]:{}",
                  line));
}

}  // namespace
}  // namespace tolvaran
