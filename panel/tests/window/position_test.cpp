// Remembering the window's position on a hand-moved clock: when a drag is written, what is
// written, and the channel and thread that carry the positions from the window's move handler.
#include "tolvaran/panel/window/position.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::panel::anchor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::TempDir;

std::int64_t ms_of(clock::Instant t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

struct Move {
  std::int64_t at_ms;
  Saved position;
};

struct Write {
  std::int64_t at_ms;
  std::string bytes;
  friend bool operator==(const Write&, const Write&) = default;
};

// Positions that arrive at set times on a manual clock, then a close. Each time the loop asks for
// a position it looks at the file first, so every write is seen with the time it was made at.
class ScriptedPositions final : public Positions {
 public:
  ScriptedPositions(clock::ManualSource& source, fs::path file, std::vector<Move> moves, std::int64_t closes_ms)
      : source_(source), file_(std::move(file)), moves_(std::move(moves)), closes_ms_(closes_ms) {}

  std::optional<Saved> next() override {
    look();
    if (next_ < moves_.size()) return take();
    go_to(closes_ms_);
    return std::nullopt;
  }

  std::optional<Saved> next_before(clock::Instant deadline) override {
    look();
    const std::int64_t limit = ms_of(deadline);
    if (next_ < moves_.size() && moves_[next_].at_ms < std::min(limit, closes_ms_)) return take();
    go_to(std::min(limit, closes_ms_));
    return std::nullopt;
  }

  const std::vector<Write>& writes() const { return writes_; }

 private:
  Saved take() {
    go_to(moves_[next_].at_ms);
    return moves_[next_++].position;
  }
  void go_to(std::int64_t ms) {
    const std::int64_t now = ms_of(source_.mono());
    if (ms > now) source_.advance(milliseconds(ms - now));
  }
  // A write replaces the file by a rename, so each one is a new inode.
  void look() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0 || st.st_ino == inode_) return;
    inode_ = st.st_ino;
    writes_.push_back({ms_of(source_.mono()), test_support::slurp(file_)});
  }

  clock::ManualSource& source_;
  fs::path file_;
  std::vector<Move> moves_;
  std::int64_t closes_ms_;
  std::size_t next_ = 0;
  ino_t inode_ = 0;
  std::vector<Write> writes_;
};

TEST(PanelPositionMemory, AWholeDragIsOneWriteOfItsLastPositionAQuarterSecondLater) {
  std::vector<Move> one_drag;
  for (int i = 0; i < 20; ++i) one_drag.push_back({i * 100, {10.0 + i, 20.0 + i}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Move> moves;
    std::int64_t closes_ms;
    std::vector<Write> writes;
  };
  const std::vector<Case> cases = {
      {"moves 100 ms apart for two seconds", one_drag, 10000, {{2150, R"({"x":29.0,"y":39.0})"}}},
      {"two drags 400 ms apart",
       {{0, {1, 1}}, {100, {2, 2}}, {200, {3.5, 3}}, {600, {4, 4}}, {700, {-5, 5.25}}},
       10000,
       {{450, R"({"x":3.5,"y":3.0})"}, {950, R"({"x":-5.0,"y":5.25})"}}},
      {"moves 249 ms apart are one drag",
       {{0, {1, 1}}, {249, {2, 2}}, {498, {3, 3}}},
       10000,
       {{748, R"({"x":3.0,"y":3.0})"}}},
      {"a close ends the quiet period and the position is still written",
       {{0, {812, 40}}},
       100,
       {{100, R"({"x":812.0,"y":40.0})"}}},
      {"a coordinate that is not a number is written as null", {{0, {nan, 40}}}, 10000, {{250, R"({"x":null,"y":40.0})"}}},
      {"no move, no file", {}, 10000, {}},
  };
  for (const Case& c : cases) {
    TempDir dir("panel-position");
    clock::ManualSource source(1.7e9, 0);
    ScriptedPositions positions(source, dir.path() / "panel-position.json", c.moves, c.closes_ms);
    remember_position(positions, StateDir(dir.path()), source);
    EXPECT_EQ(positions.writes(), c.writes) << c.name;
  }
}

TEST(PanelPositionMemory, AFailedWriteIsLoggedAndTheNextDragStillTried) {
  TempDir dir("panel-position");
  const fs::path missing = dir.path() / "gone";
  clock::ManualSource source(1.7e9, 0);
  log::Capture log;
  ScriptedPositions positions(source, missing / "panel-position.json", {{0, {1, 1}}, {1000, {2, 2}}}, 10000);
  remember_position(positions, StateDir(missing), source);
  const auto records = log.sink().records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "tolvaran_panel");
    EXPECT_EQ(r.level, spdlog::level::warn);
    EXPECT_TRUE(r.message.starts_with("panel: could not remember where the window was left: ")) << r.message;
  }
}

// The real channel on a hand-moved clock, with the loop on its own thread as the panel runs it.
TEST(PanelPositionMemory, TheThreadWritesOnceTheWindowStoodStillAndEndsOnClose) {
  TempDir dir("panel-position");
  const fs::path file = dir.path() / "panel-position.json";
  clock::ManualSource source(1.7e9, 0);
  PositionMemory memory(StateDir(dir.path()), source);
  ASSERT_TRUE(memory.started());
  const auto sender = memory.sender();

  sender->send({812, 40});
  ASSERT_TRUE(source.await_waiters(1, std::chrono::seconds(10)));  // in its quiet period
  source.advance(milliseconds(249));
  EXPECT_FALSE(fs::exists(file));
  source.advance(milliseconds(1));
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(test_support::slurp(file), R"({"x":812.0,"y":40.0})");

  // A drag cut short by the panel's end is written at the close, without waiting.
  sender->send({100, 200});
  memory.close();
  EXPECT_EQ(test_support::slurp(file), R"({"x":100.0,"y":200.0})");
  // After the close a position goes nowhere.
  sender->send({1, 2});
  EXPECT_EQ(test_support::slurp(file), R"({"x":100.0,"y":200.0})");
}

}  // namespace
}  // namespace tolvaran::panel::anchor
