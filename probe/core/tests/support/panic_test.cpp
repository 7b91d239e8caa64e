#include "tolvaran/core/support/panic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "support/test_files.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/panic.hpp"

namespace tolvaran::support {
namespace {

using test_support::TempDir;

TEST(PanicSource, TheFirstMatchingRuleOfThePathDecides) {
  struct Case {
    std::string_view file;
    std::string_view component;
    std::string_view source;
  };
  const Case cases[] = {
      {"probe/agent/src/daemon.cpp", "agent", "daemon"},
      {"probe/core/src/probe/icmp_unix.cpp", "agent", "network"},
      {"probe/core/src/probe/icmp_unix.cpp", "panel", "network"},
      {"probe/core/src/wire.cpp", "agent", "upload"},
      {"probe/agent/src/autostart.cpp", "agent", "startup"},
      {"panel/src/shell/window.cpp", "panel", "panel"},
      {"panel/src/shell/window.cpp", "agent", "other"},
      // The daemon rule comes before the probe folders.
      {"probe/core/src/probe/daemon.cpp", "agent", "daemon"},
      // The repository's own top folder is named probe: only a probe folder inside counts.
      {"probe/core/src/record/minute.cpp", "agent", "other"},
      // An uncaught exception has no place.
      {"", "agent", "other"},
      {"", "panel", "panel"},
      // Bytes, case counted.
      {"probe/agent/src/Daemon.cpp", "agent", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panic_source(c.file, c.component), c.source) << c.file << " in " << c.component;
    // The path the compiler records is absolute: the same word.
    const std::string absolute = std::string(build::source_root) + std::string(c.file);
    if (!c.file.empty()) {
      EXPECT_EQ(panic_source(absolute, c.component), c.source) << absolute;
    }
  }
  EXPECT_EQ(relative_source_path(std::string(build::source_root) + "probe/agent/src/daemon.cpp"),
            "probe/agent/src/daemon.cpp");
  EXPECT_EQ(relative_source_path("/elsewhere/probe/x.cpp"), "/elsewhere/probe/x.cpp");
}

TEST(PanicRecord, IsTheCompactRecordInKeyOrder) {
  EXPECT_EQ(panic_record(1700000000, "agent", "probe/agent/src/daemon.cpp", 42).to_json(),
            R"({"ts":1700000000,"component":"agent","source":"daemon","line":42})");
}

// The death tests fork without exec ("fast"), so the child writes into the parent's folder.
class PanicRecordDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  TempDir dir_{"tolvaran-panic"};
};

TEST_F(PanicRecordDeath, APanicOnAWorkerThreadLeavesTheRecordAndAborts) {
  const auto before = static_cast<std::int64_t>(std::floor(clock::wall_now()));
  // Out of the test macro, whose lines all count as its first.
  const std::uint32_t line = __LINE__ + 1;
  auto worker = [] { panic("the worker found its queue gone"); };
  EXPECT_EXIT(
      {
        install_panic_record(dir_.path(), "agent");
        std::thread(worker).join();
      },
      ::testing::KilledBySignal(SIGABRT), "the worker found its queue gone\n");
  const auto after = static_cast<std::int64_t>(std::ceil(clock::wall_now()));

  const std::string text = test_support::slurp(dir_.path() / "support-panic.json");
  auto record = Panic::read(text);
  ASSERT_TRUE(record) << text;
  EXPECT_GE(record->ts, before);
  EXPECT_LE(record->ts, after);
  const Panic expected{record->ts, "agent", "other", line};
  EXPECT_EQ(text, expected.to_json());
}

TEST_F(PanicRecordDeath, AnUncaughtExceptionRecordsNoPlaceAndASecondPanicReplacesTheFirst) {
  EXPECT_EXIT(
      {
        install_panic_record(dir_.path(), "agent");
        panic("first");
      },
      ::testing::KilledBySignal(SIGABRT), "first");
  EXPECT_EXIT(
      {
        install_panic_record(dir_.path(), "panel");
        std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "uncaught exception: nobody caught this\n");
  auto record = Panic::read(test_support::slurp(dir_.path() / "support-panic.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->component, "panel");
  EXPECT_EQ(record->source, "panel");
  EXPECT_EQ(record->line, 0u);
  // Only the record is left: no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(PanicRecordDeath, AStateDirectoryThatCannotBeWrittenStillLetsTheMessageOut) {
  // Root writes through any mode bits: a folder under a regular file and a read-only file system
  // are places nobody can write.
  test_support::put_file(dir_.path() / "plain", "x");
  for (const std::filesystem::path& state_dir : {dir_.path() / "plain" / "state", std::filesystem::path("/proc")}) {
    EXPECT_EXIT(
        {
          install_panic_record(state_dir, "agent");
          panic("still said");
        },
        ::testing::KilledBySignal(SIGABRT), "still said\n")
        << state_dir;
    EXPECT_FALSE(std::filesystem::exists(state_dir / "support-panic.json"));
  }
}

}  // namespace
}  // namespace tolvaran::support
