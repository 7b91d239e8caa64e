/*
 * Logs through real spdlog loggers into a size-limited file sink and compares the files on disk
 * with the exact lines expected. The tests open the sink on agent.log in a temporary folder with a
 * byte limit and a clock; a manual clock fixes the timestamp, so whole files can be compared.
 * Small limits, or a file filled beforehand, bring on rotation after a line or two. Earlier
 * content of agent.log must be there before the sink is opened, because the byte count starts from
 * the size found then.
 */
#include "tolvaran/agent/log/file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::agent::logfile {
namespace {

using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;
namespace fs = std::filesystem;

// Turns a failed open into an exception with the sink's own error text, so a test stops there
// instead of using an empty result.
std::shared_ptr<FileSink> open_sink(const fs::path& path, std::uint64_t limit, const clock::Source& clocks) {
  auto sink = FileSink::open(path, limit, clocks);
  if (!sink) throw std::runtime_error(sink.error().text());
  return *sink;
}

TEST(LogFileSink, WritesOneLineARecordWithTheLevelPaddedAndCriticalAsError) {
  TempDir dir;
  clock::ManualSource clocks(1700000000.75, 5);
  auto sink = open_sink(dir.path() / "agent.log", default_limit, clocks);
  spdlog::logger logger("tolvaran_agent::daemon", sink);
  // An spdlog logger starts at level info, which would drop the trace and debug lines before they
  // reached the sink.
  logger.set_level(spdlog::level::trace);
  const std::pair<spdlog::level::level_enum, const char*> cases[] = {
      {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, "INFO "},
      {spdlog::level::warn, "WARN "},  {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"},
  };
  std::string expected;
  for (const auto& [level, word] : cases) {
    logger.log(level, "stopping");
    expected += std::string("1700000000 ") + word + " tolvaran_agent::daemon: stopping\n";
  }
  EXPECT_EQ(slurp(dir.path() / "agent.log"), expected);
  EXPECT_EQ(sink->written(), expected.size());
}

TEST(LogFileSink, AppendsToTheFileThereAndCountsItsSize) {
  TempDir dir;
  put_file(dir.path() / "agent.log", "earlier\n");
  clock::ManualSource clocks(42, 0);
  auto sink = open_sink(dir.path() / "agent.log", default_limit, clocks);
  EXPECT_EQ(sink->written(), 8u);
  spdlog::logger("t", sink).info("x");
  EXPECT_EQ(slurp(dir.path() / "agent.log"), "earlier\n42 INFO  t: x\n");
}

// The real limit: the file is made sparse up to just below it, so the test writes little.
TEST(LogFileSink, ALineReachingTheLimitExactlyStaysTheNextRotatesFirst) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  clock::ManualSource clocks(1000, 0);
  // The newline is part of this length: 4 + 1 + 5 + 1 + 2 + 1 + 8 + 1 = 23 bytes, so the file is
  // made 23 bytes short of the limit.
  const std::string line = format_line(1000, spdlog::level::info, "t", "fills it");
  {
    put_file(log, "");
    fs::resize_file(log, default_limit - line.size());
  }
  auto sink = open_sink(log, default_limit, clocks);
  spdlog::logger logger("t", sink);
  logger.info("fills it");
  // Size plus line equals the limit here, which still fits; a line has to pass the limit to rotate
  // the file first.
  EXPECT_EQ(fs::file_size(log), default_limit);
  EXPECT_FALSE(fs::exists(older(log, 1)));

  logger.info("next");
  EXPECT_EQ(fs::file_size(older(log, 1)), default_limit);
  EXPECT_EQ(slurp(log), "1000 INFO  t: next\n");
  EXPECT_EQ(sink->written(), slurp(log).size());
}

TEST(LogFileSink, RotationMovesEveryOlderFileOnEvenWithoutAnAgentLog2) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  put_file(log, "current\n");
  put_file(older(log, 1), "one\n");
  put_file(older(log, 3), "three\n");
  clock::ManualSource clocks(7, 0);
  auto sink = open_sink(log, 10, clocks);
  // 8 bytes are there and this line has 13; 21 is over 10, so the file moves first. The line alone
  // is over the limit too, yet it goes whole into the new file.
  spdlog::logger("t", sink).warn("w");
  EXPECT_EQ(slurp(log), "7 WARN  t: w\n");
  EXPECT_EQ(slurp(older(log, 1)), "current\n");
  EXPECT_EQ(slurp(older(log, 2)), "one\n");
  EXPECT_EQ(slurp(older(log, 3)), "three\n");

  // Once all three exist, the oldest is lost.
  put_file(older(log, 2), "two\n");
  // The 13 bytes of the last line are already over 10, so this rotates as well: 2 replaces 3, 1
  // becomes 2 and agent.log becomes 1.
  spdlog::logger("t", sink).warn("again");
  EXPECT_EQ(slurp(log), "7 WARN  t: again\n");
  EXPECT_EQ(slurp(older(log, 1)), "7 WARN  t: w\n");
  EXPECT_EQ(slurp(older(log, 2)), "current\n");
  EXPECT_EQ(slurp(older(log, 3)), "two\n");
}

// The folder is moved away under the open file: no rename works and no new agent.log can be made,
// so the line goes on into the file held, and the next line tries the rotation again.
TEST(LogFileSink, WhenNoNewFileCanBeMadeLinesGoOnToTheOldOneAndTheNextTriesAgain) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directory(a);
  clock::ManualSource clocks(9, 0);
  auto sink = open_sink(a / "agent.log", 20, clocks);
  spdlog::logger logger("t", sink);
  logger.info("first");  // 17 bytes
  // The open descriptor stays on the same file through the rename, while the path given to the
  // sink now leads nowhere.
  fs::rename(a, b);
  logger.info("second");  // past the limit: the rotation fails
  EXPECT_EQ(slurp(b / "agent.log"), "9 INFO  t: first\n9 INFO  t: second\n");
  EXPECT_FALSE(fs::exists(a));

  fs::create_directory(a);
  logger.info("third");
  EXPECT_EQ(slurp(a / "agent.log"), "9 INFO  t: third\n");
  EXPECT_EQ(slurp(b / "agent.log"), "9 INFO  t: first\n9 INFO  t: second\n");
}

TEST(LogFileSink, EightThreadsLeaveEveryLineWhole) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  auto sink = open_sink(log, default_limit, clock::system());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread has its own logger, so the sink is what they share. t is copied because the loop
    // changes it; sink can be a reference because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&sink, t] {
      spdlog::logger logger("thread" + std::to_string(t), sink);
      for (int i = 0; i < 1000; ++i) logger.info("line {} of thread {} {}", i, t, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(log));
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const auto colon = line.find(": line ");
    ASSERT_NE(colon, std::string::npos) << line;
    int i = -1, t = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + colon, ": line %d of thread %d", &i, &t), 2) << line;
    EXPECT_NE(line.find(" INFO  thread" + std::to_string(t) + ": line "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" " + std::string(40, 'x'))) << line;
    // Repeats collapse in the set, so 8000 lines and 8000 distinct pairs together mean that
    // nothing was lost or written twice.
    seen.insert(std::to_string(t) + "/" + std::to_string(i));
  }
  EXPECT_EQ(count, 8000);
  EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
}  // namespace tolvaran::agent::logfile
