// The Linux openers of web pages, run against small launcher scripts.
#include "tolvaran/core/platform/linux/opener.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// A launcher script that writes its arguments, one a line, to `args` and then runs `then`.
std::filesystem::path launcher(const TempDir& dir, std::string_view name, std::string_view then) {
  const auto path = dir.path() / name;
  put_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir.path() / "args").string() +
                     "\"\n" + std::string(then) + "\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// Waits (briefly) for the lines a launcher writes after its caller may already have gone on.
std::string eventually(const std::filesystem::path& path) {
  std::string text;
  for (int i = 0; i < 500 && (text = slurp(path)).empty(); ++i) std::this_thread::sleep_for(10ms);
  return text;
}

TEST(Opener, ALauncherGetsTheAddressAsItsOneArgumentAndItsExitStatusCounts) {
  struct Case {
    std::string_view then;
    bool ok;
    std::string_view error;
  };
  for (const Case& c : {Case{"exit 0", true, ""}, Case{"exit 1", false, "exited with status 1"},
                        Case{"kill -9 $$", false, "ended by signal 9"}}) {
    TempDir dir;
    auto opener = command_opener(launcher(dir, "open", c.then), 5s);
    const std::string url = "https://sink.example/d/a b?x=1&y='2'";
    auto opened = opener->open(url);
    EXPECT_EQ(opened.has_value(), c.ok) << c.then;
    if (!opened) {
      EXPECT_EQ(opened.error().kind, OpenError::Kind::failed) << c.then;
      EXPECT_EQ(opened.error().text(), c.error) << c.then;
    }
    EXPECT_EQ(slurp(dir.path() / "args"), url + "\n") << "one argument, unchanged, no shell in between";
  }
}

TEST(Opener, ALauncherThatNeverEndsDoesNotHoldTheCallerPastTheDeadline) {
  TempDir dir;
  auto opener = command_opener(launcher(dir, "open", "exec sleep 30"), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto opened = opener->open("https://sink.example/d/x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, OpenError::Kind::overran);
  EXPECT_EQ(opened.error().text(), "still busy after 300 ms");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(eventually(dir.path() / "args"), "https://sink.example/d/x\n");
}

TEST(Opener, WhatCannotBeLaunchedStartsNothing) {
  TempDir dir;
  auto missing = command_opener(dir.path() / "no-such-launcher", 5s)->open("https://sink.example/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OpenError::Kind::not_started);
  EXPECT_EQ(missing.error().text().rfind("cannot start: ", 0), 0u) << missing.error().text();

  // An address that a launcher would read as an option is never handed to one.
  auto opener = command_opener(launcher(dir, "open", "exit 0"), 5s);
  auto option = opener->open("--help");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().kind, OpenError::Kind::not_started);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "args"));
}

TEST(Opener, GioFallsBackToTheLauncherOnlyForASchemeItHasNoApplicationFor) {
  TempDir dir;
  // No desktop application handles this made-up scheme.
  const std::string url = "tolvaran-test-scheme://page";
  auto with_launcher = gio_opener(5s, launcher(dir, "xdg-open", "exit 0"));
  EXPECT_TRUE(with_launcher->open(url));
  EXPECT_EQ(slurp(dir.path() / "args"), url + "\n");

  auto without = gio_opener(5s, dir.path() / "no-such-launcher")->open(url);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind, OpenError::Kind::not_started);
  EXPECT_EQ(without.error().text(), "cannot start: no application opens tolvaran-test-scheme addresses");
}

constexpr const char* gio_home_variable = "TOLVARAN_TEST_OPENER_HOME";

// GIO launches the desktop's default application for https: here a test browser chosen in a
// mimeapps.list of a home folder the test makes. GIO reads those folders once per process, so
// the launch runs in a copy of this test program started with that home as its environment.
TEST(Opener, GioLaunchesTheDefaultApplicationOfTheScheme) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "data" / "applications");
  std::filesystem::create_directories(dir.path() / "config");
  const auto browser = launcher(dir, "browser", "exit 0");
  put_file(dir.path() / "data" / "applications" / "tolvaran-test-browser.desktop",
           "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
               " %u\nMimeType=x-scheme-handler/https;\n");
  put_file(dir.path() / "config" / "mimeapps.list",
           "[Default Applications]\nx-scheme-handler/https=tolvaran-test-browser.desktop\n");
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  const std::string home = dir.path().string();
  auto child = start_session_child(
      {self.string(), "--gtest_filter=OpenerInAHomeOfItsOwn.*"},
      {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_DATA_DIRS=" + home + "/none",
       "XDG_CONFIG_HOME=" + home + "/config", "XDG_CONFIG_DIRS=" + home + "/none",
       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus", std::string(gio_home_variable) + "=" + home},
      SessionChildOptions{{}, true});
  ASSERT_TRUE(child) << child.error().text();
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launch in the child failed";
  EXPECT_EQ(eventually(dir.path() / "args"), "https://sink.example/d/abc?x=1\n");
}

TEST(OpenerInAHomeOfItsOwn, GioLaunch) {
  const char* home = ::getenv(gio_home_variable);
  if (home == nullptr) GTEST_SKIP() << "run by Opener.GioLaunchesTheDefaultApplicationOfTheScheme";
  // No fallback: the launch must come from GIO's choice.
  auto opened = gio_opener(5s, std::filesystem::path(home) / "no-fallback")->open("https://sink.example/d/abc?x=1");
  ASSERT_TRUE(opened) << opened.error().text();
}

}  // namespace
}  // namespace tolvaran::platform::linux_impl
