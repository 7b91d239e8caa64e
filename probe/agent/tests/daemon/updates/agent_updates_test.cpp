// The version check and the self-update hand-over on their own, over a fake view of the daemon: a
// sink whose answers come from a script (or never), a stub updater, and the notices, pauses and
// asks recorded.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "support/daemon_test_peer.hpp"
#include "support/fake_deps.hpp"
#include "support/scripted_answers.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/updates/agent_updates.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

// A whole number of seconds, so the casts to std::int64_t in the stamps below lose nothing.
constexpr double t0 = 1'700'000'000.0;
// The automatic install wait is computed from this id, so the test of that wait derives its times
// from the same constant. Another id must have a spread of at least 30 s there, or the row at
// spread - 30 falls before the first one.
constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";

// The daemon as the version check and the hand-over see it: enrolled at an https sink, without an
// updater unless the test gives one.
class FakeView final : public UpdateView {
 public:
  // Keeps a reference to the store, so the store must outlive the view and must not be moved while
  // the view exists.
  FakeView(store::Store& store, fs::path dir) : store_(store), dir_(std::move(dir)) {}

  // The public fields are the script and the record: a test changes them between steps, and the
  // overrides below read them afresh on each call. The two optionals are members because their
  // getters return references to them.
  std::optional<std::string> device_id_ = std::string(device);
  std::optional<std::string> sink_url_ = "https://sink.example";
  testing::ScriptedAnswers<VersionAnswer> checks;
  std::vector<VersionQuery> queries;
  testing::FakeProgram program_;
  bool update_now = false;
  std::vector<std::string> pauses;
  bool refused_uploads = false;
  std::vector<std::pair<std::string, std::string>> notices;
  bool speed_running = false;
  std::optional<double> watching;

  store::Store& store() override { return store_; }
  StateDir state_dir() const override { return StateDir(dir_); }
  const std::optional<std::string>& device_id() const override { return device_id_; }
  const std::optional<std::string>& sink_url() const override { return sink_url_; }
  // Clearing sink_url_ takes the sink away as well, so a test has one switch for both.
  SinkRef sink() const override { return sink_url_ ? sink_ : nullptr; }
  // The query is recorded before the answer is taken, so queries counts the asks that never get an
  // answer too. With nothing left in the script, the receiver stays unanswered and the check
  // remains in flight.
  Receiver<VersionAnswer> ask_version(SinkRef, VersionQuery query) override {
    queries.push_back(std::move(query));
    return checks.next();
  }
  const ThisProgram& program() const override { return program_; }
  // Reading the ask also clears it, so one ask reaches one install step however many steps follow.
  bool take_update_now() override { return std::exchange(update_now, false); }
  void version_pause(std::string_view text, double) override { pauses.emplace_back(text); }
  bool uploads_refused() const override { return refused_uploads; }
  void notify(const std::string& title, const std::string& body, double) override { notices.emplace_back(title, body); }
  bool speed_check_running() const override { return speed_running; }
  std::optional<double> watching_since() const override { return watching; }

 private:
  store::Store& store_;
  fs::path dir_;
  SinkRef sink_ = std::make_shared<testing::BareSink>("https://sink.example");  // the view answers itself
};

// Compares the whole message, not a part of it: a different version or reason in the text counts
// as zero.
std::size_t count(log::MemorySink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message == message ? 1 : 0;
  return n;
}

// A file that does not exist yet reads as an empty string. The waiting loops rely on this, since
// they poll before the stub has written anything.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the latest version varies, so two calls with the same version give the same answer. The
// forgetting test needs that to show that an equal notice is written again.
wire::AgentVersion release(std::string latest) {
  return wire::AgentVersion{std::move(latest), std::nullopt, "ab12", std::nullopt, "0.1.0"};
}

class AgentUpdatesTest : public ::testing::Test {
 protected:
  // The store is moved into its final place first and the view made second, because the view keeps
  // a reference to it. A failed open returns early and leaves view null.
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
    view = std::make_unique<FakeView>(*store, dir.path());
  }

  // The stub updater beside the program: appends its arguments as one line to `runs`.
  void give_updater() {
    // "$*" joins the arguments with spaces into one line, and >> appends, so the number of lines
    // in runs is the number of launches.
    put_file(updater_stub, "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\n");
    ::chmod(updater_stub.c_str(), 0755);
    // Until this line the view's program has no updater, which is the state the test of the
    // missing updater uses.
    view->program_.updater_at = updater_stub;
  }
  // The notice names a version newer than this one.
  void newer_known(std::string version = "0.2.0") { updates.take_version(*view, release(std::move(version)), t0); }
  std::vector<store::Event> events(double until) {
    auto got = store->events(10, 1e9, until);
    // A failed read is reported here, yet the helper still returns an empty list, so the caller
    // fails on its size check instead of reading a missing value.
    EXPECT_TRUE(got);
    return got.value_or(std::vector<store::Event>{});
  }

  // Members are destroyed in reverse order, so view goes before the store it refers to, and the
  // store before the directory holding its file. updater_stub and runs are built from tools and
  // must stay below it.
  TempDir dir;
  // A directory of its own keeps the stub and its output out of the agent's state directory.
  TempDir tools;
  fs::path updater_stub = tools.path() / "tolvaran-updater";
  fs::path runs = tools.path() / "runs";
  std::optional<store::Store> store;
  std::unique_ptr<FakeView> view;
  AgentUpdates updates;
  log::Capture capture;
};

// The directive's number is what makes it new. Request 5 is seen by three steps, installs at the
// first and is then remembered in handled_request; request 6 installs again, although the version
// is the same.
TEST_F(AgentUpdatesTest, ANowDirectiveIsActedOnOncePerRequestedAt) {
  give_updater();
  newer_known();
  updates.offered(std::nullopt, wire::InstallDirective{wire::InstallMode::now, 5}, t0);
  for (double at : {t0, t0 + 30.0, t0 + 60.0}) updates.install_step(*view, at);
  EXPECT_EQ(count(capture.sink(), "update: installing 0.2.0 unattended (requested)"), 1u);
  EXPECT_EQ(peer(updates).state().handled_request, 5);
  EXPECT_EQ(peer(updates).state().attempts, 1u);
  EXPECT_EQ(peer(updates).state().seen, (autoupdate::Stamp{"0.2.0", static_cast<std::int64_t>(t0)}));
  // The state in the store must equal the one in memory, so that a request already handled is on
  // record outside this object.
  auto kept = store->meta_get(store::meta_key::auto_update_state);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, peer(updates).state().to_json());

  updates.offered(std::nullopt, wire::InstallDirective{wire::InstallMode::now, 6}, t0 + 90.0);
  updates.install_step(*view, t0 + 90.0);
  EXPECT_EQ(count(capture.sink(), "update: installing 0.2.0 unattended (requested)"), 2u);
  // The version has not changed, so the second hand-over adds to the same count instead of
  // starting a new one.
  EXPECT_EQ(peer(updates).state().attempts, 2u);
  // Both hand-overs reached the stub.
  auto lines = [&] {
    const std::string text = read_all(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  // The stub runs as a separate process and may write after install_step returns. The wait is at
  // most 500 times 10 ms, about 5 s, and ends early once both lines are there.
  for (int i = 0; i < 500 && lines() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The agent is this test process, hence getpid(). Both launches give the same line, so the order
  // in which they finish does not matter.
  const std::string line =
      fmt::format("--state-dir {} --agent-pid {} --unattended -- run\n", dir.path().string(), ::getpid());
  EXPECT_EQ(read_all(runs), line + line);
}

// The stub is in place, so the refusal can come only from the setting. The second step, 30 s
// later, must add neither a log line nor an event for the same request.
TEST_F(AgentUpdatesTest, UpdatesTurnedOffRefuseANowDirectiveOnce) {
  give_updater();
  ASSERT_TRUE(store->meta_set(store::meta_key::updates_allowed, "off"));
  newer_known();
  updates.offered(std::nullopt, wire::InstallDirective{wire::InstallMode::now, 9}, t0);
  updates.install_step(*view, t0);
  updates.install_step(*view, t0 + 30.0);
  EXPECT_EQ(count(capture.sink(), "update: 0.2.0 requested, but updates are turned off on this machine"), 1u);
  const std::vector<store::Event> found = events(t0 + 60.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "agent-update");
  EXPECT_EQ(found[0].severity, "info");
  EXPECT_EQ(found[0].detail, "refused 0.2.0: updates are turned off on this machine");
  EXPECT_EQ(updates.can_update(*view), wire::CanUpdate::off);
}

// A person's ask starts the updater; the restart failure it leaves, read by this running agent,
// was an install after all.
TEST_F(AgentUpdatesTest, ARestartFailureReadLaterIsRecordedAsInstalled) {
  give_updater();
  newer_known();
  const std::int64_t ts = 1'700'000'000;
  // The request is dated 60 s before the result written below, so the result belongs to an install
  // that was already under way.
  auto request = updateask::write_request(StateDir(dir.path()), requestfile::Asker::cli, ts - 60);
  ASSERT_TRUE(request);
  updates.request_file(*view, static_cast<double>(ts - 60));
  for (int i = 0; i < 500 && read_all(runs).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(read_all(runs), "") << "the updater was started";
  // The hand-over is remembered with its version until a result is read; the tray text and the
  // answer file both show it as running meanwhile.
  ASSERT_TRUE(peer(updates).hand_update());
  EXPECT_EQ(peer(updates).hand_update()->version, "0.2.0");
  EXPECT_EQ(updates.tray_text(static_cast<double>(ts)), "Updating to 0.2.0\u2026");
  auto installing = updateask::read_answer(StateDir(dir.path()));
  ASSERT_TRUE(installing);
  EXPECT_EQ(installing->state, updateask::State::installing);

  // Written here in place of the updater's own result. Doubled braces are literal JSON braces; the
  // two single pairs take the phrase and the time. The part between the phrase and "See the log",
  // "launch refused", must reappear in the recorded detail.
  put_file(dir.path() / "update-result.json",
           fmt::format(R"({{"outcome":"failed","version":"0.2.0","message":"{}; launch refused. See the log.","mode":"attended","ts":{}}})",
                       autoupdate::restart_failure_phrase, ts));
  // The step comes 42 s after the time in the result, which is where the "42 s after giving up"
  // below comes from.
  updates.install_step(*view, static_cast<double>(ts + 42));

  const std::string detail = "the helper did not see it start (launch refused); it was running 42 s after giving up";
  // The result file is consumed once read, and the remembered hand-over and request go with it, so
  // a later step cannot report the same install again.
  EXPECT_FALSE(fs::exists(dir.path() / "update-result.json"));
  EXPECT_FALSE(peer(updates).hand_update());
  EXPECT_FALSE(peer(updates).request_id());
  // The version reported is 0.1.81, not the 0.2.0 that the failed result names.
  EXPECT_TRUE(capture.sink().contains("update: installed 0.1.81 (Some(\"" + detail + "\"))"));
  const std::vector<store::Event> found = events(ts + 60.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].severity, "ok");
  // The event carries the time in the result, not the time 42 s later when it was read.
  EXPECT_EQ(found[0].ts, ts);
  EXPECT_EQ(found[0].detail, "installed 0.1.81 by hand: " + detail);
  auto answer = updateask::read_answer(StateDir(dir.path()));
  ASSERT_TRUE(answer);
  // The answer keeps the id of the request, so the asker can match the two. Its message is empty,
  // since the outcome became an install.
  EXPECT_EQ(answer->id, request->id);
  EXPECT_EQ(answer->state, updateask::State::installed);
  EXPECT_EQ(answer->version, "0.1.81");
  EXPECT_EQ(answer->message, "");
  EXPECT_EQ(view->notices,
            (std::vector<std::pair<std::string, std::string>>{
                {"Updated to 0.1.81", config::brand_pack().name + " installed the new version and is measuring again."}}));
  EXPECT_EQ(updates.tray_text(ts + 50.0), "Updated to 0.1.81");
}

// give_updater is not called, so the ask gets as far as the hand-over and fails there. The same
// sentence must appear in the event and in the notice.
TEST_F(AgentUpdatesTest, APersonsInstallWithoutAnUpdaterFailsWithItsSentence) {
  newer_known();
  view->update_now = true;
  updates.install_step(*view, t0);
  const std::vector<store::Event> found = events(t0 + 1.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].detail, "failed 0.2.0 by hand: No signed updater is installed.");
  EXPECT_EQ(view->notices, (std::vector<std::pair<std::string, std::string>>{
                               {config::brand_pack().name + " update did not start", "No signed updater is installed."}}));
  EXPECT_EQ(updates.can_update(*view), wire::CanUpdate::notify);
}

// With the spread as zero point, installs come at 0, 3600 and 7200 s, then at 7200 + 86400 s. The
// rows 30 s before three of these times show that nothing starts early. Every row gives the
// running total, not the installs of that step.
TEST_F(AgentUpdatesTest, AutomaticInstallsWaitTheDevicesSpreadThenAnHourTwiceThenADay) {
  give_updater();
  newer_known();
  updates.offered(std::nullopt, wire::InstallDirective{wire::InstallMode::auto_, std::nullopt}, t0);
  const double spread = static_cast<double>(autoupdate::install_spread_s(device));
  auto installs = [&] { return count(capture.sink(), "update: installing 0.2.0 unattended (automatic)"); };
  struct Step {
    double at;  // seconds after the version was first seen
    std::size_t installs;
  };
  const Step steps[] = {
      {0.0, 0},                               // first seen: the spread starts
      {spread - 30.0, 0},                     //
      {spread, 1},                            // the spread is over
      {spread + 3570.0, 1},                   // an hour after the first
      {spread + 3600.0, 2},                   //
      {spread + 7200.0, 3},                   // an hour after the second
      {spread + 7200.0 + 86370.0, 3},         // from the third on, a day
      {spread + 7200.0 + 86400.0, 4},
  };
  for (const Step& step : steps) {
    // Done before every step, so that each row is judged at its own time.
    peer(updates).look_at_next_step();
    updates.install_step(*view, t0 + step.at);
    EXPECT_EQ(installs(), step.installs) << step.at;
  }
  EXPECT_EQ(peer(updates).state().attempts, 4u);

  // A newer version starts its own spread and count, and waits while watching has just resumed.
  const double seen = t0 + 200000.0;
  // 200000 s lies beyond the last row above unless the spread is very long, and the day's wait of
  // 0.2.0 must not carry over to 0.3.0.
  updates.take_version(*view, release("0.3.0"), seen);
  peer(updates).look_at_next_step();
  updates.install_step(*view, seen);
  EXPECT_EQ(peer(updates).state().seen, (autoupdate::Stamp{"0.3.0", static_cast<std::int64_t>(seen)}));
  // Watching resumes 100 s after the new version's spread has ended, so only the wait after
  // resuming can still hold the install: 599 s is too early, 600 s is enough.
  view->watching = seen + spread + 100.0;
  for (auto [after, expected] : {std::pair{599.0, std::size_t{0}}, std::pair{600.0, std::size_t{1}}}) {
    peer(updates).look_at_next_step();
    updates.install_step(*view, *view->watching + after);
    EXPECT_EQ(count(capture.sink(), "update: installing 0.3.0 unattended (automatic)"), expected) << after;
  }
  // Back to 1 after the 4 attempts for 0.2.0.
  EXPECT_EQ(peer(updates).state().attempts, 1u);
}

// A version pause from the check reaches the uploads, and its minimum version becomes the notice
// at the next step.
TEST_F(AgentUpdatesTest, AVersionPauseFromTheCheckPausesUploadsAndNamesTheMinimum) {
  // Scripted before the check starts, because ask_version takes its answer at the moment of the
  // call.
  view->checks.answers.push_back(std::unexpected(wire::WireError(wire::WireError::UpdateRequired{std::nullopt, "0.4.0"})));
  updates.start_check(*view, t0);
  ASSERT_EQ(view->pauses.size(), 1u);
  EXPECT_TRUE(view->pauses[0].starts_with("version check: ")) << view->pauses[0];
  // The pause is passed on at once, while the version stays pending until step turns it into the
  // notice.
  EXPECT_TRUE(peer(updates).pending_offer());
  updates.step(*view, t0 + 1.0);
  ASSERT_TRUE(updates.notice());
  // The error names only 0.4.0, so that one version serves as both the latest and the minimum.
  EXPECT_EQ(updates.notice()->latest, "0.4.0");
  EXPECT_EQ(updates.notice()->min_supported, "0.4.0");
  EXPECT_EQ(view->queries.size(), 1u) << "the check is not due again";
}

// What a finished leave does: the check in flight and the notice go, and a newer version seen
// after it is announced and kept again.
TEST_F(AgentUpdatesTest, ForgettingDropsTheCheckAndTheNotice) {
  newer_known();
  updates.start_check(*view, t0);  // held
  ASSERT_TRUE(peer(updates).check_in_flight());
  updates.forget();
  EXPECT_FALSE(peer(updates).check_in_flight());
  EXPECT_FALSE(updates.notice());
  // forget clears what is in memory; the stored notice is removed separately here, so the check at
  // the end can pass only if it is written anew.
  ASSERT_TRUE(store->meta_delete(store::meta_key::update_notice));
  newer_known();
  // One line from before forgetting and one from after: the same version is news again.
  EXPECT_EQ(count(capture.sink(), "agent version 0.2.0 available: none"), 2u);
  EXPECT_TRUE(store::load_update_notice(*store)) << "the same notice is written again";
}

// Whatever the updates keep against a later now keeps the time it had left across a clock step.
TEST_F(AgentUpdatesTest, AClockStepLeavesEachWaitWithTheTimeItHadLeft) {
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(fmt::format("a step of {:+.0f} s", step));
    // A fresh object and view for each direction, so the second pass does not start with times
    // already shifted by the first.
    AgentUpdates u;
    FakeView v(*store, dir.path());
    u.start_check(v, t0);  // never answered
    ASSERT_TRUE(peer(u).check_in_flight());
    // A person's ask with nothing newer known waits for that check.
    ASSERT_TRUE(updateask::write_request(StateDir(dir.path()), requestfile::Asker::cli, static_cast<std::int64_t>(t0)));
    u.request_file(v, t0);
    ASSERT_EQ(peer(u).person_check(), t0);
    // Recorded through the peer, so the hand-over has a start time without any process being
    // launched.
    peer(u).updater_started("0.2.0", t0);

    u.shift_wall(WallShift{step});
    const double after = t0 + step;
    EXPECT_EQ(peer(u).last_check(), after);
    EXPECT_EQ(peer(u).last_request_file(), after);
    EXPECT_EQ(peer(u).person_check(), after);
    // The text lasts 1200 s from the start. Left unshifted, a step of +3600 s would end it at
    // once, and one of -3600 s would keep it an hour too long.
    EXPECT_EQ(u.tray_text(after + 1199.0), "Updating to 0.2.0\u2026");
    EXPECT_NE(u.tray_text(after + 1200.0), "Updating to 0.2.0\u2026");
    // Exactly at the limit the check is still waiting; it is dropped once the limit has been
    // passed, here by one second.
    u.check(v, after + job_limit::version_check);
    EXPECT_TRUE(peer(u).check_in_flight()) << "not given up before its limit";
    u.check(v, after + job_limit::version_check + 1.0);
    EXPECT_FALSE(peer(u).check_in_flight());
  }
}

}  // namespace
}  // namespace tolvaran::agent
