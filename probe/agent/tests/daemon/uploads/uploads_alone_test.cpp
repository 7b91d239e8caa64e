// The upload passes on their own, over a fake view of the daemon: what an answer hands back to the
// rest of the daemon, and how a clock step moves the times they keep.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/daemon_test_peer.hpp"
#include "support/fake_deps.hpp"
#include "support/scripted_answers.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/uploads/uploads.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
using E = wire::WireError;
namespace key = store::meta_key;

// Wall time on which the tests base their offsets. The queued row at 1'699'999'940 is 60 s older,
// so it already exists when the pass begins.
constexpr double start = 1'700'000'000.0;

// The daemon as the passes see it: enrolled, answering each batch from a script at once (or never,
// with no answer scripted), and recording what the passes hand back.
class FakeView final : public UploadView {
 public:
  // Keeps a reference only, so the store must outlive the view.
  explicit FakeView(store::Store& store) : store_(store) {}

  testing::ScriptedAnswers<UploadAnswer> script;
  // A reference into `script`, as is `held` below. `script` has to stay declared before both so
  // that it exists when they are bound.
  std::deque<UploadAnswer>& answers = script.answers;
  std::vector<UploadJob> sent;
  std::vector<Sender<UploadAnswer>>& held = script.held;  // passes left without an answer
  std::vector<partial::UploadReach> reaches;
  std::vector<std::string> removals;
  std::vector<wire::WireError::UpdateRequired> refusals;
  // One call of version_offered, kept as a pair so a test can check that a version and its
  // directive arrived together.
  struct Offer {
    std::optional<wire::AgentVersion> agent;
    std::optional<wire::InstallDirective> install;
  };
  std::vector<Offer> offers;
  std::vector<std::uint64_t> plans;

  store::Store& store() override { return store_; }
  const std::optional<std::string>& device_id() const override { return device_; }
  const std::optional<std::string>& sink_url() const override { return url_; }
  SinkRef sink() const override { return sink_; }
  SinkRef connect(const std::string&) override { return nullptr; }
  // Records the job, then hands back the receiver for the next scripted answer. Once the script is
  // used up, the sender stays in `held`, which keeps the channel open and so the pass in flight.
  Receiver<UploadAnswer> send(SinkRef, UploadJob job) override {
    sent.push_back(std::move(job));
    return script.next();
  }
  bool leave_in_flight() const override { return false; }
  wire::CanUpdate can_update() override { return wire::CanUpdate::notify; }
  std::uint64_t plan_version() const override { return 0; }
  std::optional<std::string> network_key() const override { return std::nullopt; }
  void reached(partial::UploadReach reach, double) override { reaches.push_back(reach); }
  // Keeps the rendered text rather than the error, so tests compare the wording that the leave
  // would be given.
  void removed(const wire::WireError& error, double) override { removals.push_back(error.text()); }
  void version_refused(const wire::WireError::UpdateRequired& refusal) override { refusals.push_back(refusal); }
  void version_offered(const std::optional<wire::AgentVersion>& agent,
                       const std::optional<wire::InstallDirective>& install, double) override {
    offers.push_back(Offer{agent, install});
  }
  // The version is enough to tell which plan arrived, so the rest of the plan is dropped.
  void take_plan(const wire::ProbeConfig& plan) override { plans.push_back(plan.version); }
  std::expected<void, std::string> move_sink(const std::string&) override { return std::unexpected("not here"); }

 private:
  store::Store& store_;
  std::optional<std::string> device_ = "d_0123456789ABCDEFGHJKMNPQRS";
  std::optional<std::string> url_ = "https://sink.example";
  SinkRef sink_ = std::make_shared<testing::BareSink>("https://sink.example");  // the view answers itself
};

class UploadsAloneTest : public ::testing::Test {
 protected:
  // The store must be open before the view takes its reference. If opening fails, the assertion
  // leaves `view` null, and gtest then skips the test body.
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
    view = std::make_unique<FakeView>(*store);
  }
  // The assertion returns from this helper alone, so after a failed push the calling test still
  // runs on.
  void queue(std::int64_t ts) { ASSERT_TRUE(store->queue_push(ts, R"({"type":"minute"})")); }

  // Members are destroyed in reverse order: the view goes before the store it refers to, and the
  // store closes before its directory goes.
  TempDir dir;
  std::optional<store::Store> store;
  std::unique_ptr<FakeView> view;
  Uploads uploads;
  log::Capture logs;
};

TEST_F(UploadsAloneTest, AnAcceptedAnswerHandsItsVersionPlanAndDirectiveToTheRestOfTheDaemon) {
  wire::IngestResponse answer;
  answer.accepted = 1;
  answer.agent = wire::AgentVersion{};
  answer.agent->latest = "0.2.0";
  answer.install = wire::InstallDirective{wire::InstallMode::now, 5};
  answer.probe_config = wire::ProbeConfig::default_plan();
  answer.probe_config->version = 9;
  // Scripted before the pass starts, because the fake takes its answer inside send. The whole
  // exchange is then over when start_pass returns, and the checks need no waiting.
  view->answers.push_back(answer);
  queue(1'699'999'940);
  uploads.start_pass(*view, start);

  ASSERT_EQ(view->offers.size(), 1u);
  EXPECT_EQ(view->offers[0].agent->latest, "0.2.0");
  EXPECT_EQ(view->offers[0].install, answer.install);
  EXPECT_EQ(view->plans, std::vector<std::uint64_t>{9});
  EXPECT_EQ(view->reaches, std::vector{partial::UploadReach::reached});
  EXPECT_TRUE(view->refusals.empty());
  // One row was queued and the answer accepted one, so the queue must be empty again.
  EXPECT_EQ(store->queue_len().value(), 0);
}

TEST_F(UploadsAloneTest, ARefusalOfThisVersionPausesUploadsAndHandsTheMinimumToTheVersionCheck) {
  struct Case {
    std::string name;
    E error;
    // How many refusals the view should be handed: one when the sink names a minimum, none when
    // there is no version to pass on.
    std::size_t refusals;
  };
  const std::vector<Case> cases = {
      {"a minimum named", E::UpdateRequired{std::nullopt, "0.3.0"}, 1},
      {"no minimum", E::UpdateRequired{std::nullopt, ""}, 0},
      {"the protocol retired", E::ProtocolRetired{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Uploads for each case, so the pause of the case before cannot stop this pass. The view
    // is shared, which is why its refusals are cleared.
    Uploads fresh;
    view->refusals.clear();
    view->answers.push_back(std::unexpected(c.error));
    queue(1'699'999'940);
    fresh.start_pass(*view, start);
    EXPECT_TRUE(fresh.incompatible());
    // The pause lasts one day from the pass: 1'700'000'000 + 86'400 = 1'700'086'400.
    EXPECT_EQ(peer(fresh).retry_not_before(), start + 86400.0);
    // What is kept is the agent's own version that was refused, not the minimum the sink named.
    EXPECT_EQ(store->meta_get(key::incompatible_agent_version).value(), "0.1.81");
    ASSERT_EQ(view->refusals.size(), c.refusals);
    if (c.refusals) {
      EXPECT_EQ(view->refusals[0].minimum, "0.3.0");
    }
    EXPECT_TRUE(view->offers.empty()) << "a refusal offers nothing";
  }
}

TEST_F(UploadsAloneTest, ARemovedDeviceIsHandedToTheLeaveAndCountsNoFailure) {
  view->answers.push_back(std::unexpected(E::DeviceRemoved{"owner"}));
  queue(1'699'999'940);
  uploads.start_pass(*view, start);
  EXPECT_EQ(view->removals, std::vector<std::string>{"device removed by the sink (owner)"});
  // A removal counts neither as a failure nor as an outcome for reachability, so the count stays
  // at zero and no reach is reported.
  EXPECT_EQ(peer(uploads).failures(), 0u);
  EXPECT_TRUE(view->reaches.empty());
  // The fake stays enrolled, as a daemon whose leave could not finish: the pass waits an hour.
  EXPECT_EQ(peer(uploads).retry_not_before(), start + 3600.0);
}

// Every kept wall time moves with a clock step, so each keeps the time it had left; never stays
// never.
TEST_F(UploadsAloneTest, AClockStepMovesEveryKeptTime) {
  // Both directions are tried. With a step of 3600 the move's try_at goes from start + 600 to
  // start + 4200, and with -3600 to start - 3000.
  for (double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(step);
    Uploads u;
    // A failed pass: the failing-since time, a hold-off and the last pass time.
    view->answers.push_back(std::unexpected(E::NetworkFailure("refused")));
    queue(1'699'999'940);
    u.start_pass(*view, start);
    ASSERT_TRUE(peer(u).failing_since());
    // A move the sink asked for, and a pass in flight at the hold-off's end.
    peer(u).sink_move_pending(Uploads::SinkMove{"https://moved.example", start + 600.0});
    // Read back rather than written as a number, so the test does not depend on how long the
    // hold-off after one failure is.
    const double hold_off = peer(u).retry_not_before();
    ASSERT_GT(hold_off, start);
    // The only scripted answer went to the first pass, so this one gets none and stays in flight.
    u.start_pass(*view, hold_off + 60.0);
    ASSERT_TRUE(u.in_flight());

    u.shift_wall(WallShift{step});
    EXPECT_EQ(*peer(u).failing_since(), start + step);
    EXPECT_EQ(peer(u).retry_not_before(), hold_off + step);
    // Moved from the second pass's time, as starting that pass had already replaced the first
    // one's.
    EXPECT_EQ(peer(u).last_pass_at(), hold_off + 60.0 + step);
    EXPECT_EQ(peer(u).pending_move()->try_at, start + 600.0 + step);
    EXPECT_EQ(*peer(u).started(), hold_off + 60.0 + step) << "the pass in flight keeps its time before it is given up";

    // Zero stands for never in these fields. Adding the step to it would turn it into a time, 3600
    // or -3600, that no pass ever had.
    Uploads never;
    never.shift_wall(WallShift{step});
    EXPECT_EQ(peer(never).last_pass_at(), 0.0);
    EXPECT_EQ(peer(never).retry_not_before(), 0.0);
    EXPECT_FALSE(peer(never).failing_since());
    // The view serves both rounds, so the sender of the unanswered pass is dropped before the next
    // one.
    view->held.clear();
  }
}

TEST_F(UploadsAloneTest, AFailingSinceThatIsNoTimeCountsAsAbsent) {
  struct Case {
    const char* stored;
    std::optional<double> kept;
  };
  // 1e300 and -1e19 are finite, yet lie outside the range of a 64-bit integer, about 9.2e18 either
  // way, which is the type the live view shows. The last two rows are real times and must survive,
  // fraction included.
  const Case cases[] = {{"inf", std::nullopt},  {"-inf", std::nullopt},     {"nan", std::nullopt},
                        {"NAN", std::nullopt},  {"infinity", std::nullopt}, {"1e300", std::nullopt},
                        {"-1e19", std::nullopt}, {"1700000000", 1700000000.0}, {"1700000000.5", 1700000000.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The capture lasts for the whole test, so a line from an earlier row would otherwise satisfy
    // or break this row's checks.
    logs.sink().clear();
    ASSERT_TRUE(store->meta_set(key::upload_failing_since, c.stored));
    // A valid count beside the bad time: dropping the time must not drop the failures, which are
    // still shown as 5.
    ASSERT_TRUE(store->meta_set(key::upload_failures, "5"));
    Uploads u;
    u.restore(*store, true);
    EXPECT_EQ(peer(u).failing_since(), c.kept);
    live::LiveUpload shown;
    u.live(shown);
    EXPECT_EQ(shown.failures, 5u);
    if (c.kept) {
      // The live view holds whole seconds, so 1700000000.5 is shown as 1700000000 while the
      // restored value keeps its half second.
      EXPECT_EQ(shown.failing_since, static_cast<std::int64_t>(*c.kept));
      EXPECT_FALSE(logs.sink().contains("upload_failing_since"));
    } else {
      EXPECT_FALSE(shown.failing_since);
      EXPECT_FALSE(shown.unreachable);
      EXPECT_TRUE(logs.sink().contains(std::string("upload: stored upload_failing_since \"") + c.stored +
                                       "\" is not a time; treated as absent"));
    }
  }
}

}  // namespace
}  // namespace tolvaran::agent
