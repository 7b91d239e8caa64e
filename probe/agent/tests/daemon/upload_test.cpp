// The upload passes of a daemon on fake dependencies, against a loopback sink.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/core/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/model/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
namespace key = store::meta_key;

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
constexpr double start = 1'700'000'000.0;

// Each test gets a daemon restored from a directory already enrolled, and works on the daemon's
// own members directly. The directory is declared before the daemon, so it is removed only after
// the daemon has closed its store.
class UploadStateTest : public ::testing::Test {
 protected:
  // The enrolment must be on disk before the restore. A failed ASSERT here also keeps the test
  // body from running, so `d` is never used while null.
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    {
      auto id = identity::Identity::load_or_create(dir.path());
      ASSERT_TRUE(id);
      ASSERT_TRUE(id->set_enrolment(std::string(device), "https://sink.example"));
    }
    auto made = Daemon::restore(config::AgentConfig{}, dir.path(), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
  }
  // The same time goes into the queue's row and into the JSON: 1000 is stored as a minute record
  // with ts 1000. Doubled braces are fmt's way to write a literal one.
  void queue(std::int64_t ts) { ASSERT_TRUE(d->store.queue_push(ts, fmt::format(R"({{"type":"minute","ts":{}}})", ts))); }

  TempDir dir;
  testing::FakeDeps fakes{start};
  std::unique_ptr<Daemon> d;
  log::Capture logs;
};

// With the start at 1500, the lines at 1000 and 1100 go and the five from 2000 on stay.
TEST_F(UploadStateTest, LinesMeasuredBeforeTheUploadStartAreDroppedAndCounted) {
  for (std::int64_t ts : {1000, 1100, 2000, 2100, 2200, 2300, 2400}) queue(ts);
  d->drop_pre_enrolment_lines();
  EXPECT_EQ(d->store.queue_len().value(), 7) << "no upload start: nothing is dropped";

  d->upload_from_ts = 1500;
  d->drop_pre_enrolment_lines();
  EXPECT_EQ(d->store.queue_len().value(), 5);
  EXPECT_TRUE(logs.sink().contains("upload: 2 queued record(s) measured before this computer was enrolled are not "
                                   "sent; they stay in the local history",
                                   "tolvaran_agent::daemon"));
  logs.sink().clear();
  d->drop_pre_enrolment_lines();
  EXPECT_TRUE(logs.sink().records().empty()) << "nothing left before the start: no line";
}

TEST_F(UploadStateTest, TheSinkSummaryIsCachedForAMinuteUnlessTheStoreChangesOrItIsDropped) {
  ASSERT_TRUE(d->store.meta_set(key::last_upload_ts, "1699999990"));
  ASSERT_TRUE(d->store.meta_set(key::tenant, "Net Co"));
  ASSERT_TRUE(d->store.meta_set(key::dashboard_url, ""));
  const Daemon::SinkSummary first = d->sink_summary(start);
  // An empty dashboard address counts as none, just like the badge that was never written.
  EXPECT_EQ(first, (Daemon::SinkSummary{1699999990, "Net Co", std::nullopt, std::nullopt}));

  // Written by another connection: this one's generation stays, so the cached facts hold.
  {
    auto other = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->meta_set(key::badge, "Gold"));
  }
  EXPECT_EQ(d->sink_summary(start + 59.0), first);
  // A clock that went back must not keep the cache alive, so this reads again. The new reading
  // dates from one second before `start`, and the call at 30 seconds still falls within its
  // minute.
  EXPECT_EQ(d->sink_summary(start - 1.0).badge, "Gold") << "a time before the reading reads again";
  EXPECT_EQ(d->sink_summary(start + 30.0).badge, "Gold");
  ASSERT_TRUE(d->store.meta_set(key::last_upload_ts, "not a number"));
  EXPECT_EQ(d->sink_summary(start + 31.0).last_upload_ts, std::nullopt) << "its own write is seen at once";

  {
    auto other = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(other->meta_set(key::tenant, "Other Co"));
  }
  d->drop_sink_summary();
  EXPECT_EQ(d->sink_summary(start + 32.0).tenant, "Other Co");
}

// The comparison is with the value last written through this method, not with the store. The
// second "3" is therefore skipped although the store holds something else by then, and only "4" is
// written.
TEST_F(UploadStateTest, AMetaKeyIsWrittenOnlyWhenItsValueChanged) {
  d->meta_set_if_changed(key::upload_failures, "3");
  ASSERT_TRUE(d->store.meta_set(key::upload_failures, "changed behind its back"));
  d->meta_set_if_changed(key::upload_failures, "3");
  EXPECT_EQ(d->store.meta_get(key::upload_failures).value(), "changed behind its back");
  d->meta_set_if_changed(key::upload_failures, "4");
  EXPECT_EQ(d->store.meta_get(key::upload_failures).value(), "4");
}

// Zero means no hold-off, and 5 seconds is the first delay of a new series.
TEST_F(UploadStateTest, ResettingTheBackoffClearsTheHoldOffAndTheDelay) {
  d->retry_not_before = start + 3600.0;
  d->retry_backoff_s = 160.0;
  d->reset_upload_backoff();
  EXPECT_EQ(d->retry_not_before, 0.0);
  EXPECT_EQ(d->retry_backoff_s, 5.0);
}

}  // namespace
}  // namespace tolvaran::agent
