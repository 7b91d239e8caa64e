// The enrolment on its own: the reread of identity.json and its cadence, an enrolment made by
// another program taken, the sink's move kept, a leave's fresh identity, and clock steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/daemon_test_peer.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/enrolment/enrolment_watch.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

// Drives an EnrolmentWatch without a daemon, over identity files in a temporary directory. The
// work is in two steps the caller joins: reload_due says whether a reread is due and notes its
// time, and reload then reads the directory and takes an enrolment found there. Times are passed
// in as arguments, so nothing waits.
constexpr double t0 = 1'700'000'000.0;
constexpr const char* device = "d_0123456789ABCDEFGHJKMNPQRS";

class EnrolmentWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
  // Creates the key pair on the first call and loads it on later ones. Called after
  // enrol_elsewhere, it gives a watch that is enrolled from the start.
  EnrolmentWatch fresh() {
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    EXPECT_TRUE(id.has_value());
    return EnrolmentWatch(std::move(*id));
  }
  // Another program enrols this computer: identity.json names the device and the sink.
  void enrol_elsewhere(const std::string& sink) {
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id && id->set_enrolment(device, sink));
  }

  TempDir dir;
};

TEST_F(EnrolmentWatchTest, RereadsWhenAskedAndEveryTenSecondsWhileNotEnrolled) {
  EnrolmentWatch w = fresh();
  struct Case {
    double at;
    bool asked;
    bool due;
  };
  // A yes restarts the ten seconds and a no leaves them running. The ask at 10.5 s moves the next
  // timed reread to 20.5 s, so at 20.0 s, only 9.5 s later, it is not due.
  for (const Case& c : {Case{t0, false, true}, Case{t0 + 9.5, false, false}, Case{t0 + 10.0, false, true},
                        Case{t0 + 10.5, true, true}, Case{t0 + 20.0, false, false}, Case{t0 + 20.5, false, true}}) {
    EXPECT_EQ(w.reload_due(c.asked, c.at), c.due) << c.at - t0;
  }
  EXPECT_EQ(peer(w).last_reload(), t0 + 20.5);

  enrol_elsewhere("https://sink.example");
  ASSERT_TRUE(w.reload(StateDir(dir.path())));
  EXPECT_FALSE(w.reload_due(false, t0 + 60.0)) << "no timed reread once enrolled";
  EXPECT_TRUE(w.reload_due(true, t0 + 60.0)) << "the status item's ask still counts";
}

TEST_F(EnrolmentWatchTest, TakesAnEnrolmentMadeElsewhereOnce) {
  EnrolmentWatch w = fresh();
  // Taken before the reload, to show that the enrolment joins the existing key and does not
  // replace it.
  const std::string key = w.identity().public_key_text();
  EXPECT_FALSE(w.reload(StateDir(dir.path()))) << "identity.json holds no enrolment yet";
  EXPECT_FALSE(w.enrolled());

  enrol_elsewhere("https://sink.example");
  ASSERT_TRUE(w.reload(StateDir(dir.path())));
  EXPECT_TRUE(w.enrolled());
  EXPECT_EQ(w.device_id(), device);
  EXPECT_EQ(w.sink_url(), "https://sink.example");
  EXPECT_EQ(w.identity().public_key_text(), key) << "the same key pair";

  // The file now names another sink, so a reread would be seen in sink_url.
  enrol_elsewhere("https://other.example");
  EXPECT_FALSE(w.reload(StateDir(dir.path()))) << "an enrolled computer does not reread";
  EXPECT_EQ(w.sink_url(), "https://sink.example");
}

TEST_F(EnrolmentWatchTest, AMovedSinkIsKeptAndALeaveMakesAFreshIdentity) {
  enrol_elsewhere("https://sink.example");
  EnrolmentWatch w = fresh();
  ASSERT_TRUE(w.enrolled());
  const std::string key = w.identity().public_key_text();

  ASSERT_TRUE(w.move_sink("https://new.example"));
  EXPECT_EQ(w.sink_url(), "https://new.example");
  // Read back from disk, since the move must outlast this process. Both the read and the identity
  // it may have found need checking.
  auto stored = identity::Identity::load(StateDir(dir.path()));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->sink_url(), "https://new.example");

  // A leave sets identity.json aside before the enrolment is forgotten.
  ASSERT_TRUE(identity::Identity::set_aside(StateDir(dir.path()), "left", 1));
  // The time given counts as the last reread. Were it left at never, the check 9.5 s later would
  // already be due.
  w.forget(StateDir(dir.path()), t0);
  EXPECT_FALSE(w.enrolled());
  EXPECT_FALSE(w.identity().enrolled());
  EXPECT_NE(w.identity().public_key_text(), key) << "a fresh key";
  EXPECT_FALSE(w.reload_due(false, t0 + 9.5)) << "the timed reread comes 10 s after the leave";
  EXPECT_TRUE(w.reload_due(false, t0 + 10.0));
}

TEST_F(EnrolmentWatchTest, AClockStepKeepsTheTimeLeftToTheNextReread) {
  // Unshifted, a step of an hour forward would make the reread due at once, and an hour back would
  // put it off by that hour.
  for (const double step : {3600.0, -3600.0}) {
    EnrolmentWatch w = fresh();
    ASSERT_TRUE(w.reload_due(false, t0));
    w.shift_wall(WallShift{step});
    EXPECT_FALSE(w.reload_due(false, t0 + step + 9.5)) << step;
    EXPECT_TRUE(w.reload_due(false, t0 + step + 10.0)) << step;
  }
  EnrolmentWatch never_read = fresh();
  never_read.shift_wall(WallShift{-3600.0});
  // Minus infinity stands for never: a finite step added to it changes nothing, so the first
  // reread stays due at once.
  EXPECT_EQ(peer(never_read).last_reload(), -std::numeric_limits<double>::infinity()) << "never stays never";
}

}  // namespace
}  // namespace tolvaran::agent
