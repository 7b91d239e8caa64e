/*
 * Drives the store's queue of text lines through push, peek, ack, trim, clear and the cut by time,
 * on a database file in a temporary directory. Ids grow with each push and set the order in which
 * peek returns the lines; ack deletes by those ids, so a test peeks before it acks. The time given
 * at push plays no part in that order and matters to the cut. Where the store's own calls cannot
 * show enough, a second raw connection to the same file makes a delete fail or counts the rows.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tolvaran/core/store/store.hpp"

#include "support/raw_sqlite.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using tolvaran::Store;
using tolvaran::store::QueuedLine;

namespace {

class QueueTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so store() is not used on an empty
  // optional.
  void SetUp() override {
    auto s = Store::open(dir_.path() / "history.db");
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
  }
  void TearDown() override {
    store_.reset();
  }

  Store& store() { return *store_; }
  fs::path db() const { return dir_.path() / "history.db"; }

  // EXPECT is used because ASSERT needs a function returning void. The `if` then keeps a failed
  // peek from being dereferenced, and the caller sees an empty list beside the recorded failure.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    auto peeked = store().queue_peek(1000);
    EXPECT_TRUE(peeked) << peeked.error().text();
    if (peeked) {
      for (auto& q : *peeked) out.push_back(q.line);
    }
    return out;
  }

  // Same order as lines(), so the id at index i belongs to the i-th line still queued.
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    auto peeked = store().queue_peek(1000);
    EXPECT_TRUE(peeked);
    if (peeked) {
      for (auto& q : *peeked) out.push_back(q.id);
    }
    return out;
  }

  tolvaran::test_support::TempDir dir_{"queue-test"};
  // Declared after dir_, so it is destroyed before it: the database is closed before its directory
  // object goes.
  std::optional<Store> store_;
};

}  // namespace

TEST_F(QueueTest, EmptyQueue) {
  EXPECT_TRUE(store().queue_peek(10)->empty());
  EXPECT_EQ(*store().queue_len(), 0);
  EXPECT_EQ(*store().queue_trim(3), 0);
  EXPECT_EQ(*store().queue_clear(), 0);
  EXPECT_EQ(*store().queue_drop_before(1000), 0);
  const std::vector<std::int64_t> any = {1, 2, 3};
  // Acking ids that are not in the queue succeeds, as does acking an empty list.
  EXPECT_TRUE(store().queue_ack(any));
  EXPECT_TRUE(store().queue_ack({}));
}

TEST_F(QueueTest, PeekGivesPushOrderNotTimeOrder) {
  // The times fall while the lines are pushed, so sorting by time would give a, b, c.
  ASSERT_TRUE(store().queue_push(300, "c"));
  ASSERT_TRUE(store().queue_push(200, "b"));
  ASSERT_TRUE(store().queue_push(100, "a"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(*store().queue_len(), 3);

  EXPECT_TRUE(store().queue_peek(0)->empty());
  auto two = store().queue_peek(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].line, "c");
  EXPECT_EQ((*two)[1].line, "b");
  EXPECT_LT((*two)[0].id, (*two)[1].id);
  // A count beyond the signed range is taken as the largest one.
  EXPECT_EQ(store().queue_peek(std::numeric_limits<std::uint64_t>::max())->size(), 3u);
  // Peeking removes nothing.
  EXPECT_EQ(*store().queue_len(), 3);
}

TEST_F(QueueTest, LinesAreKeptExactlyAsGiven) {
  const std::string weird = "not json \"at\" all \xC3\xA9\n";
  ASSERT_TRUE(store().queue_push(-5, weird));
  // An empty line still takes a place in the queue, and neither a negative time nor the largest
  // one is refused.
  ASSERT_TRUE(store().queue_push(std::numeric_limits<std::int64_t>::max(), ""));
  EXPECT_EQ(lines(), (std::vector<std::string>{weird, ""}));
}

TEST_F(QueueTest, AckDeletesListedLinesAndIgnoresUnknownIds) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store().queue_push(i, "l" + std::to_string(i)));
  const auto all = ids();
  const std::vector<std::int64_t> first = {all[0]};
  ASSERT_TRUE(store().queue_ack(first));
  // The first id is already gone and the others are not in ascending order; neither may keep the
  // remaining lines from being deleted.
  const std::vector<std::int64_t> list = {all[0], all[2], all[1]};
  ASSERT_TRUE(store().queue_ack(list));
  EXPECT_EQ(lines(), (std::vector<std::string>{"l3"}));
  ASSERT_TRUE(store().queue_ack(list));
  EXPECT_EQ(lines(), (std::vector<std::string>{"l3"}));
}

TEST_F(QueueTest, IdsAreNeverReused) {
  ASSERT_TRUE(store().queue_push(1, "a"));
  ASSERT_TRUE(store().queue_push(2, "b"));
  const auto before = ids();
  ASSERT_EQ(*store().queue_clear(), 2);
  ASSERT_TRUE(store().queue_push(3, "c"));
  // SQLite would number an emptied table from 1 again unless told to remember its highest id. With
  // a reused id, a late ack for an old line would delete a new one.
  EXPECT_GT(ids().at(0), before.back());
}

TEST_F(QueueTest, FailedAckLeavesTheQueueAsItWas) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store().queue_push(i, "l" + std::to_string(i)));
  const auto all = ids();
  // The third delete of the list fails; the two before it must come back.
  tolvaran::test_support::RawSqlite raw(db());
  // ABORT undoes just the delete that failed, so the two lines deleted before it come back only if
  // queue_ack rolls back its whole list.
  raw.must("CREATE TRIGGER refuse BEFORE DELETE ON queue WHEN old.id = " + std::to_string(all[3]) +
           " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::int64_t> list = {all[0], all[1], all[3], all[2]};
  auto r = store().queue_ack(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: refused");
  EXPECT_EQ(lines(), (std::vector<std::string>{"l0", "l1", "l2", "l3"}));
  // No transaction was left open: another connection writes at once, and so does the next ack.
  raw.must("DROP TRIGGER refuse");
  ASSERT_TRUE(store().queue_ack(list));
  EXPECT_TRUE(lines().empty());
  // Counted through the other connection, so the deletes are committed and not merely visible to
  // the store.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "0");
}

TEST_F(QueueTest, TrimKeepsTheNewestIds) {
  // The times run from 100 down to 96, so l4 is the last pushed but has the oldest time. Trimming
  // by time would keep l0, l1 and l2 instead.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store().queue_push(100 - i, "l" + std::to_string(i)));
  auto removed = store().queue_trim(3);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(lines(), (std::vector<std::string>{"l2", "l3", "l4"}));
  EXPECT_EQ(*store().queue_trim(3), 0);
  EXPECT_EQ(*store().queue_trim(0), 3);
  EXPECT_EQ(*store().queue_len(), 0);
}

TEST_F(QueueTest, DropBeforeTheCut) {
  struct Line {
    std::int64_t ts;
    std::string line;
    bool dropped;
  };
  // With the cut at 1000, a minute line has to start at 1060 or later to stay, a full minute past
  // the cut, while other lines stay from 1000 on. Text that merely contains a minute object is no
  // minute line. The last row has no time of its own in its text, so the pushed 1000 decides, and
  // 1000 is below 1060.
  const std::vector<Line> table = {
      {999, R"({"type":"test","ts":999})", true},
      {1000, R"({"type":"test","ts":1000})", false},
      {1059, R"({"type":"minute","ts":1059})", true},
      {1060, R"({"type":"minute","ts":1060})", false},
      {1030, R"({"type":"event","ts":1030})", false},
      {1030, R"(not json {"type":"minute"})", false},
      {999, "not json", true},
      {1000, R"({"type":"minute"})", true},
  };
  for (const auto& l : table) ASSERT_TRUE(store().queue_push(l.ts, l.line));
  auto dropped = store().queue_drop_before(1000);
  ASSERT_TRUE(dropped);
  std::vector<std::string> kept;
  std::int64_t want_dropped = 0;
  // The expectation is built in push order, so the comparison below also shows that the cut leaves
  // the order alone.
  for (const auto& l : table) {
    if (l.dropped) ++want_dropped;
    else kept.push_back(l.line);
  }
  EXPECT_EQ(*dropped, want_dropped);
  EXPECT_EQ(lines(), kept);
}

TEST_F(QueueTest, AwayIsQueuedAsItsEventLine) {
  ASSERT_TRUE(store().queue_away(10, 20, "sleep", "d"));
  auto peeked = store().queue_peek(1);
  ASSERT_TRUE(peeked);
  ASSERT_EQ(peeked->size(), 1u);
  // The caller gives no severity; the store writes "ok" itself. The first text becomes `reason`
  // and the second `detail`.
  EXPECT_EQ((*peeked)[0].line,
            R"({"type":"event","kind":"away","ts":10,"ended_ts":20,"severity":"ok","detail":"d","reason":"sleep"})");
  // Queued at the absence's start, so the drop rule sees the start.
  EXPECT_EQ(*store().queue_drop_before(11), 1);
  // No events row is written.
  EXPECT_EQ(tolvaran::test_support::RawSqlite(db()).one("SELECT COUNT(*) FROM events"), "0");
}
