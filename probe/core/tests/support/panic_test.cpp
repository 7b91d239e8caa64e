#include "tolvaran/core/support/panic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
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
  // Real files of the tree, so that every word stays reachable as the tree moves.
  const Case cases[] = {
      {"probe/agent/src/daemon/daemon.cpp", "agent", "daemon"},
      {"probe/agent/src/daemon/minute_rows/minute.cpp", "agent", "daemon"},
      {"probe/agent/src/deps/worker.cpp", "agent", "daemon"},
      {"probe/core/linux_probes/src/probe/icmp_unix.cpp", "agent", "network"},
      {"probe/core/linux_probes/src/probe/icmp_unix.cpp", "panel", "network"},
      {"probe/core/linux_probes/src/platform/linux/wifi.cpp", "agent", "network"},
      {"probe/core/sink/src/platform/linux/tls_stream.cpp", "agent", "network"},
      {"probe/core/sink/src/wire/ingest.cpp", "agent", "upload"},
      {"probe/core/linux_probes/src/wire/https_transfer.cpp", "agent", "upload"},
      {"probe/core/records/src/probe/rules.cpp", "agent", "network"},
      {"probe/core/linux_opener/src/platform/linux/opener.cpp", "panel", "network"},
      // The daemon's upload step is the upload, not the daemon.
      {"probe/agent/src/daemon/uploads/uploads.cpp", "agent", "upload"},
      {"probe/agent/src/deps/upload.cpp", "agent", "upload"},
      {"probe/agent/src/startup/autostart.cpp", "agent", "startup"},
      {"probe/agent/src/cli/run.cpp", "agent", "startup"},
      {"probe/core/records/src/platform/linux/agent_service.cpp", "agent", "startup"},
      {"probe/core/records/src/record/minute.cpp", "agent", "other"},
      {"probe/core/records/src/record/minute.cpp", "panel", "panel"},
      {"probe/core/tests/support/panic_test.cpp", "agent", "other"},
      // An uncaught exception has no place.
      {"", "agent", "other"},
      {"", "panel", "panel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panic_source(c.file, c.component), c.source) << c.file << " in " << c.component;
    if (c.file.empty()) continue;
    const std::string absolute = std::string(build::source_root) + std::string(c.file);
    EXPECT_TRUE(std::filesystem::exists(absolute)) << c.file;
    // The path the compiler records is absolute, or relative to the build folder: the same word.
    EXPECT_EQ(panic_source(absolute, c.component), c.source) << absolute;
    EXPECT_EQ(panic_source("../" + std::string(c.file), c.component), c.source) << c.file;
  }
  EXPECT_EQ(relative_source_path(std::string(build::source_root) + "probe/agent/src/daemon.cpp"),
            "probe/agent/src/daemon.cpp");
  EXPECT_EQ(relative_source_path("/elsewhere/probe/x.cpp"), "/elsewhere/probe/x.cpp");
  // Bytes, case counted; only the tree's own folders count.
  EXPECT_EQ(panic_source("probe/agent/src/Daemon/daemon.cpp", "agent"), "other");
  EXPECT_EQ(panic_source("/elsewhere/probe/core/linux_probes/src/probe/icmp_unix.cpp", "agent"), "other");
}

TEST(PanicRecord, IsTheCompactRecordInKeyOrder) {
  EXPECT_EQ(panic_record(1700000000, "agent", "probe/agent/src/daemon/daemon.cpp", 42).to_json(),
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
        install_panic_record(StateDir(dir_.path()), "agent");
        std::thread(worker).join();
      },
      ::testing::KilledBySignal(SIGABRT), "the worker found its queue gone\n");
  const auto after = static_cast<std::int64_t>(std::ceil(clock::wall_now()));

  const std::string text = test_support::slurp(dir_.path() / "support-panic.json");
  auto record = Panic::read(text);
  ASSERT_TRUE(record) << text;
  EXPECT_GE(record->ts, before);
  EXPECT_LE(record->ts, after);
  const Panic expected{record->ts, PanicComponent::agent, PanicSource::other, line};
  EXPECT_EQ(text, expected.to_json());
}

TEST_F(PanicRecordDeath, AnUncaughtExceptionRecordsNoPlaceAndASecondPanicReplacesTheFirst) {
  EXPECT_EXIT(
      {
        install_panic_record(StateDir(dir_.path()), "agent");
        panic("first");
      },
      ::testing::KilledBySignal(SIGABRT), "first");
  EXPECT_EXIT(
      {
        install_panic_record(StateDir(dir_.path()), "panel");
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
          install_panic_record(StateDir(state_dir), "agent");
          panic("still said");
        },
        ::testing::KilledBySignal(SIGABRT), "still said\n")
        << state_dir;
    EXPECT_FALSE(std::filesystem::exists(state_dir / "support-panic.json"));
  }
}

}  // namespace
}  // namespace tolvaran::support
