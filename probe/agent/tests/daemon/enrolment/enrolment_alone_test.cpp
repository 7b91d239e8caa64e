// Leaving the sink and connecting from the panel on their own, over fake views of the daemon:
// workers that never answer, the status item and the enrolment hand-back recorded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_test_peer.hpp"
#include "support/fake_deps.hpp"
#include "support/scripted_answers.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/connect/panel_connect.hpp"
#include "tolvaran/agent/daemon/leaving/leaving.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/wire/connect.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr double t0 = 1'700'000'000.0;

// The daemon as a leave sees it: enrolled unless the test says otherwise; the "leave" worker
// never answers.
class FakeLeaveView final : public LeaveView {
 public:
  FakeLeaveView(store::Store& store, fs::path dir) : store_(store), dir_(std::move(dir)) {}

  std::optional<std::string> device_id_ = "d_0123456789ABCDEFGHJKMNPQRS";
  std::optional<std::string> sink_url_ = "https://sink.example";
  testing::ScriptedAnswers<LeaveResult> leaves;
  bool tray_ask = false;
  std::vector<bool> leaving_flags;
  std::vector<leave::Outcome> tray_outcomes;
  std::vector<double> forgotten;

  store::Store& store() override { return store_; }
  StateDir state_dir() const override { return StateDir(dir_); }
  const std::optional<std::string>& device_id() const override { return device_id_; }
  const std::optional<std::string>& sink_url() const override { return sink_url_; }
  SinkRef sink() const override { return sink_url_ ? sink_ : nullptr; }
  Receiver<LeaveResult> send(SinkRef, const std::string&) override { return leaves.next(); }
  bool take_tray_ask() override { return std::exchange(tray_ask, false); }
  void set_leaving(bool leaving) override { leaving_flags.push_back(leaving); }
  void tray_outcome(const leave::Outcome& outcome) override { tray_outcomes.push_back(outcome); }
  void forget_enrolment(double now) override { forgotten.push_back(now); }

 private:
  store::Store& store_;
  fs::path dir_;
  SinkRef sink_ = std::make_shared<testing::BareSink>("https://sink.example");
};

class LeavingAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
    view = std::make_unique<FakeLeaveView>(*store, dir.path());
  }
  leave::Outcome outcome() const { return leave::read_outcome(StateDir(dir.path())).value_or(leave::Outcome{}); }

  TempDir dir;
  std::optional<store::Store> store;
  std::unique_ptr<FakeLeaveView> view;
  Leaving leaving;
  log::Capture logs;
};

// Not enrolled: the request and the status item's ask are each answered "not-enrolled" at once,
// the status item's own ask also for its dialog, and no worker starts.
TEST_F(LeavingAloneTest, NotEnrolledEachAskIsAnsweredAtOnce) {
  view->device_id_.reset();
  view->sink_url_.reset();
  auto request = leave::write_request(StateDir(dir.path()), requestfile::Asker::panel, static_cast<std::int64_t>(t0));
  ASSERT_TRUE(request);
  leaving.requests(*view, t0);
  EXPECT_EQ(outcome().id, request->id);
  EXPECT_EQ(outcome().state, leave::State::not_enrolled);
  EXPECT_TRUE(view->tray_outcomes.empty());

  view->tray_ask = true;
  leaving.requests(*view, t0 + 0.5);
  ASSERT_EQ(view->tray_outcomes.size(), 1u);
  EXPECT_EQ(view->tray_outcomes[0].state, leave::State::not_enrolled);
  EXPECT_EQ(view->leaving_flags, (std::vector<bool>{false, false}));
  EXPECT_FALSE(leaving.in_flight());
  EXPECT_TRUE(view->leaves.held.empty());
  EXPECT_TRUE(view->forgotten.empty());
}

// A leave in flight keeps the time it had left across a clock step, and so does the request
// file's pace.
TEST_F(LeavingAloneTest, AClockStepLeavesTheLeaveInFlightWithTheTimeItHadLeft) {
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(fmt::format("a step of {:+.0f} s", step));
    Leaving l;
    view->tray_ask = true;
    l.requests(*view, t0);
    ASSERT_TRUE(l.in_flight());
    EXPECT_EQ(leave::read_outcome(StateDir(dir.path())).value_or(leave::Outcome{}).state, leave::State::leaving);

    l.shift_wall(WallShift{step});
    const double after = t0 + step;
    EXPECT_EQ(peer(l).last_request_file(), after);
    l.poll(*view, after + job_limit::leave);
    EXPECT_TRUE(l.in_flight()) << "not given up before its limit";
    l.poll(*view, after + job_limit::leave + 1.0);
    EXPECT_FALSE(l.in_flight());
    EXPECT_EQ(view->leaving_flags.back(), false) << "the status item's flag ends with the leave";
  }
}

// The daemon as connecting from the panel sees it: not enrolled, no leave in flight, one home
// service; the workers never answer.
class FakeConnectView final : public ConnectView {
 public:
  explicit FakeConnectView(fs::path dir) : dir_(std::move(dir)) {}

  std::optional<std::string> device_id_;
  std::optional<std::string> sink_url_;
  testing::ScriptedAnswers<enrol::EnrolResult> enrolments;
  testing::ScriptedAnswers<PairResult> asks;
  std::vector<double> enrolled_at;

  StateDir state_dir() const override { return StateDir(dir_); }
  const std::optional<std::string>& device_id() const override { return device_id_; }
  const std::optional<std::string>& sink_url() const override { return sink_url_; }
  bool leave_in_flight() const override { return false; }
  const std::vector<brand::HomeService>& home_services() const override { return homes_; }
  Receiver<enrol::EnrolResult> enrol(enrol::EnrolJob) override { return enrolments.next(); }
  Receiver<PairResult> pair(std::string, std::string, wire::ClientOptions) override { return asks.next(); }
  void enrolled(double now) override { enrolled_at.push_back(now); }

 private:
  fs::path dir_;
  std::vector<brand::HomeService> homes_{brand::HomeService{"Europe", "https://home.example.net/", {}}};
};

class PanelConnectAlone : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }  // a sign-in draws its pairing secret
};

// An enrolment and a sign-in in flight keep the time they had left across a clock step.
TEST_F(PanelConnectAlone, AClockStepLeavesWhatIsInFlightWithTheTimeItHadLeft) {
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(fmt::format("a step of {:+.0f} s", step));
    TempDir dir;
    FakeConnectView view(dir.path());
    PanelConnect flow;
    const connect::Request code{"c1", static_cast<std::int64_t>(t0), requestfile::Asker::panel, "ACDE-FHJK", "http://127.0.0.1:8080",
                                false};
    ASSERT_TRUE(requestfile::write(StateDir(dir.path()), connect::request_file, code.to_json()));
    flow.step(view, t0);
    ASSERT_TRUE(peer(flow).enrolling());

    flow.shift_wall(WallShift{step});
    const double after = t0 + step;
    EXPECT_EQ(peer(flow).last_request_file(), after);
    flow.step(view, after + job_limit::enrol);
    EXPECT_TRUE(peer(flow).enrolling()) << "not given up before its limit";
    flow.step(view, after + job_limit::enrol + 1.0);
    EXPECT_FALSE(peer(flow).enrolling());
    auto failed = connect::read_outcome(StateDir(dir.path()));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, "No answer from the server in 41 s; try again.");

    // A sign-in's ask in flight and its give-up time move together.
    const double asked = after + 50.0;
    const connect::Request sign_in{"s1", static_cast<std::int64_t>(asked), requestfile::Asker::panel, "", "https://home.example.net",
                                   true};
    ASSERT_TRUE(requestfile::write(StateDir(dir.path()), connect::request_file, sign_in.to_json()));
    flow.step(view, asked);
    ASSERT_TRUE(peer(flow).sign_in());
    ASSERT_TRUE(peer(flow).sign_in()->ask);
    flow.shift_wall(WallShift{-step});
    EXPECT_EQ(peer(flow).sign_in()->started, asked - step);
    flow.step(view, asked - step + sign_in_rule::ask_limit);
    ASSERT_TRUE(peer(flow).sign_in());
    EXPECT_EQ(view.asks.held.size(), 1u) << "the ask in flight is not given up before its limit";
  }
}

}  // namespace
}  // namespace tolvaran::agent
