// The version check and the self-update hand-over on the daemon, with fake dependencies: a sink
// that answers from a list, sink jobs that run at once (or never answer), and a stub updater.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

// Both version queries draw on the one `answers` list and write to the one `asked` list, so a test
// scripts answers in call order and reads back which query was made. An upload is always refused.
class ListSink final : public Sink {
 public:
  explicit ListSink(std::string base) : base_(std::move(base)) {}
  std::expected<wire::IngestResponse, wire::WireError> ingest(const identity::Identity&, std::string_view,
                                                              std::string_view, std::uint64_t,
                                                              std::optional<wire::CanUpdate>,
                                                              std::optional<std::string_view>,
                                                              std::span<const std::string>) override {
    return std::unexpected(wire::WireError(wire::WireError::InvalidRequest{"not in this test"}));
  }
  VersionAnswer version(std::string_view platform, std::string_view processor) override {
    // The first word, "version" here and "update" in the other query, is what lets a test tell the
    // two apart.
    asked.push_back(fmt::format("version {} {}", platform, processor));
    return next();
  }
  VersionAnswer update_version(std::string_view brand, std::string_view processor) override {
    asked.push_back(fmt::format("update {} {}", brand, processor));
    return next();
  }
  std::expected<bool, wire::WireError> leave(const identity::Identity&, std::string_view) override { return false; }
  const std::string& base() const override { return base_; }

  std::vector<std::string> asked;
  std::deque<VersionAnswer> answers;

 private:
  VersionAnswer next() {
    // An empty list gives a network failure, so a test that scripts nothing still has its check
    // answered, and front() is never called on an empty deque.
    if (answers.empty()) return std::unexpected(wire::WireError(wire::WireError::NetworkFailure("no answer set")));
    VersionAnswer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::string base_;
};

// Counts records whose whole message equals `message`. Tests use it where the number of times a
// line was logged matters, not just its presence.
std::size_t count(log::MemorySink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message == message ? 1 : 0;
  return n;
}

// A file that cannot be opened reads as an empty string, so a caller may poll for one that has not
// been written yet.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr double t0 = 1'700'000'000.0;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  // A daemon enrolled with `sink_url` (none: not enrolled) whose sink jobs run at once.
  std::unique_ptr<Daemon> make(std::optional<std::string> sink_url, bool updater = false) {
    // The enrolment is written to the state directory before the restore, which reads it from
    // there. Without an address nothing is written, and an enrolment already in the directory
    // stays in force.
    if (sink_url) {
      auto id = identity::Identity::load_or_create(state());
      EXPECT_TRUE(id && id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", *sink_url));
      sink = std::make_shared<ListSink>(*sink_url);
    }
    // Only the path is set. A test that hands over to the updater must call write_stub first; one
    // that merely needs an updater to be present need not.
    fakes.program->updater_at = updater ? std::optional<fs::path>(updater_stub) : std::nullopt;
    Deps deps = fakes.deps();
    deps.sink = sink;
    // The jobs are built from `starter` here, so a test that wants other workers has to replace it
    // before calling make.
    deps.jobs = std::make_shared<SinkJobs>(starter);
    auto made = Daemon::restore(config::AgentConfig{}, state(), std::make_shared<std::atomic<bool>>(true),
                                std::move(deps), tray);
    // A function that returns a value cannot use ASSERT, so a failed restore throws, which gtest
    // reports as a failure of the test.
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  // The stub updater: appends its arguments as one line to `runs`.
  void write_stub() {
    // "$*" joins the arguments into one line, so the number of lines is the number of hand-overs,
    // and appending keeps the earlier ones.
    put_file(updater_stub, "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\n");
    ::chmod(updater_stub.c_str(), 0755);
  }

  // The state directory; a new one for each daemon of a table.
  fs::path state() const { return dir->path(); }
  // Drops the old directory, so no daemon may still be using it. In the table test each daemon is
  // gone by the end of its round.
  void fresh_state() { dir = std::make_unique<TempDir>(); }

  // Held by pointer so that fresh_state can swap it within one test.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  TempDir tools;
  // Built from `tools`, which must therefore stay declared above this and `runs`. It lies outside
  // the state directory, so fresh_state leaves it alone.
  fs::path updater_stub = tools.path() / "tolvaran-updater";
  fs::path runs = tools.path() / "runs";
  testing::FakeDeps fakes{t0};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  std::shared_ptr<ListSink> sink;
  // Runs the body on the calling thread, so a job has finished by the time it counts as started
  // and the tests need no waiting for sink answers.
  ThreadStarter starter = [](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
    body();
    return {};
  };
};

// An announced version. The two optional arguments are the links, which the daemon checks against
// the sink's address before keeping them.
wire::AgentVersion release(std::string latest, std::optional<std::string> download = std::nullopt,
                           std::optional<std::string> notes = std::nullopt) {
  return wire::AgentVersion{std::move(latest), std::move(download), "ab12", std::move(notes), "0.1.0"};
}

TEST_F(VersionTest, TheQueryFollowsTheUpdaterAndTheSinksScheme) {
  struct Case {
    std::string sink;
    bool updater;
    std::string asked;
  };
  const std::string arch(build::arch);
  // The update query needs both an installed updater and an https sink. The first two rows each
  // lack one of these and fall back to the plain version query.
  const Case cases[] = {
      {"http://192.168.1.5:8080", true, fmt::format("version {} {}", build::os, arch)},
      {"https://sink.example", false, fmt::format("version {} {}", build::os, arch)},
      {"https://sink.example", true, fmt::format("update {} {}", config::brand_pack().slug, arch)},
  };
  for (const Case& c : cases) {
    // Each row enrols with its own sink address, so it gets a state directory without the identity
    // of the row before.
    fresh_state();
    auto d = make(c.sink, c.updater);
    d->start_version_check(t0);
    EXPECT_EQ(sink->asked, std::vector<std::string>{c.asked}) << c.sink << " updater " << c.updater;
    EXPECT_FALSE(d->version_job) << "an answer at once is taken in the same tick";
    // No answer is scripted, so the check ends in a network failure. Its time is stamped all the
    // same.
    EXPECT_EQ(d->last.version_check, t0);
  }
}

TEST_F(VersionTest, ANewerVersionIsLoggedOnceAndTheNoticeKeptWithItsVettedLinks) {
  auto d = make("https://sink.example");
  log::Capture capture;
  // Two identical answers, one for the direct check and one for the check made by the later tick,
  // so that repeated logging would show.
  for (int i = 0; i < 2; ++i) {
    sink->answers.push_back(release("0.2.0", "https://sink.example/dl/0.2.0.tar.gz", "https://elsewhere.example/notes"));
  }
  d->start_version_check(t0);
  ASSERT_TRUE(d->update_notice);
  EXPECT_EQ(d->update_notice->latest, "0.2.0");
  EXPECT_EQ(d->update_notice->download_url, "https://sink.example/dl/0.2.0.tar.gz");
  EXPECT_FALSE(d->update_notice->notes_url) << "a link off the sink's origin is not kept";
  EXPECT_EQ(d->update_notice->checked_ts, static_cast<std::int64_t>(t0));
  // The notice is kept in the store as well as in memory, and the two must agree after the links
  // were vetted.
  EXPECT_EQ(store::load_update_notice(d->store), d->update_notice);

  // 21'600 s is six hours after the first check, at which point tick starts the second by itself.
  d->tick(t0 + 21600.0);  // the cadence asks again
  EXPECT_EQ(sink->asked.size(), 2u);
  EXPECT_EQ(count(capture.sink(), "agent version 0.2.0 available: https://sink.example/dl/0.2.0.tar.gz"), 1u);
  std::size_t refusals = 0;
  // Matched by its beginning only, because the message goes on after these words.
  for (const auto& r : capture.sink().records()) refusals += r.message.starts_with("version notice: the sink's release notes address") ? 1 : 0;
  EXPECT_EQ(refusals, 1u) << "the same refusal is logged once";
  d->tick(t0 + 21602.0);  // the next pass shows the notice of the check before it
  ASSERT_TRUE(d->last_live);
  EXPECT_EQ(d->last_live->update, d->update_notice) << "live.json shows the notice";
  EXPECT_EQ(tray->snapshot().update_notice, d->update_notice);
}

TEST_F(VersionTest, NoReleaseAndOtherFailuresLeaveTheNoticeAlone) {
  auto d = make("https://sink.example");
  log::Capture capture;
  // A 404 with the code "no_release" is an ordinary state of the sink and gets a log line of its
  // own.
  sink->answers.push_back(std::unexpected(wire::WireError(wire::WireError::SinkAnswered{404, "no_release"})));
  d->start_version_check(t0);
  EXPECT_TRUE(capture.sink().contains("version check: no release published"));
  sink->answers.push_back(std::unexpected(wire::WireError(wire::WireError::NetworkFailure("timed out"))));
  d->start_version_check(t0 + 10.0);
  // Neither failure may create a notice, in memory or in the store.
  EXPECT_FALSE(d->update_notice);
  EXPECT_FALSE(store::load_update_notice(d->store));
}

TEST_F(VersionTest, AnUnansweredCheckIsAbandonedAfter120Seconds) {
  std::vector<ThreadBody> held;  // the workers never run, their channels stay open
  // Set before make, which builds the jobs from it. Keeping each body also keeps its end of the
  // channel, so the daemon sees a check still running rather than a closed one.
  starter = [&held](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
    held.push_back(std::move(body));
    return {};
  };
  auto d = make("https://sink.example");
  log::Capture capture;
  d->start_version_check(t0);
  // The limit itself still counts as waiting: at 120 s the job is kept, and at 121 s it is
  // dropped.
  d->version_check(t0 + 120.0);
  EXPECT_TRUE(d->version_job);
  // A second start while the first is open must do nothing, which shows as a single held worker.
  d->start_version_check(t0 + 60.0);
  EXPECT_EQ(held.size(), 1u) << "one check at a time";
  d->version_check(t0 + 121.0);
  EXPECT_FALSE(d->version_job);
  EXPECT_TRUE(capture.sink().contains("version check: no answer in 121 s; abandoned"));
}

TEST_F(VersionTest, ANowDirectiveIsActedOnOncePerRequestedAt) {
  write_stub();
  auto d = make("https://sink.example", true);
  log::Capture capture;
  // The notice is placed directly, so the install step has a version to act on without any query
  // to the sink.
  d->update_notice = update::UpdateNotice{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1};
  d->install_directive = wire::InstallDirective{wire::InstallMode::now, 5};
  // Three looks at the same directive. The first records request 5 as handled, and the other two
  // find it done and start nothing.
  for (double at : {t0, t0 + 30.0, t0 + 60.0}) d->install_step(at);
  EXPECT_EQ(count(capture.sink(), "update: installing 0.2.0 unattended (requested)"), 1u);
  EXPECT_EQ(d->auto_update_state.handled_request, 5);
  EXPECT_EQ(d->auto_update_state.attempts, 1u);
  // The stamp pairs the version with the time of the look that first saw it.
  EXPECT_EQ(d->auto_update_state.seen, (autoupdate::Stamp{"0.2.0", static_cast<std::int64_t>(t0)}));
  auto kept = d->store.meta_get(store::meta_key::auto_update_state);
  ASSERT_TRUE(kept && *kept);
  // The stored text matches the state in memory. A restore reads handled_request back from it, so
  // a restart does not forget that request 5 was dealt with.
  EXPECT_EQ(**kept, d->auto_update_state.to_json());

  // A new number is a new request. It is acted on 90 s after the first attempt, without the hour
  // that automatic installs wait.
  d->install_directive = wire::InstallDirective{wire::InstallMode::now, 6};
  d->install_step(t0 + 90.0);
  EXPECT_EQ(count(capture.sink(), "update: installing 0.2.0 unattended (requested)"), 2u);
  EXPECT_EQ(d->auto_update_state.attempts, 2u);
  // Both hand-overs reached the stub.
  auto lines = [&] {
    const std::string text = read_all(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  // The stub runs as its own process, so its output arrives some time after install_step returns.
  // The loop waits up to 500 times 10 ms, 5 s in all, and stops as soon as both lines are there.
  for (int i = 0; i < 500 && lines() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The daemon runs inside the test, so the pid it passes on is the test's own.
  const std::string line = fmt::format("--state-dir {} --agent-pid {} --unattended -- run\n", state().string(), ::getpid());
  EXPECT_EQ(read_all(runs), line + line);
}

TEST_F(VersionTest, UpdatesTurnedOffRefuseANowDirectiveOnce) {
  auto d = make("https://sink.example", true);
  // The switch lives in the store and is set after the restore, so the daemon has to read it when
  // it looks.
  ASSERT_TRUE(d->store.meta_set(store::meta_key::updates_allowed, "off"));
  log::Capture capture;
  d->update_notice = update::UpdateNotice{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1};
  d->install_directive = wire::InstallDirective{wire::InstallMode::now, 9};
  d->install_step(t0);
  // The second look sees the same request 9. The refusal must not be logged or recorded again,
  // hence one line and one event.
  d->install_step(t0 + 30.0);
  EXPECT_EQ(count(capture.sink(), "update: 0.2.0 requested, but updates are turned off on this machine"), 1u);
  auto events = d->store.events(10, 1e9, t0 + 60.0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "agent-update");
  EXPECT_EQ((*events)[0].severity, "info");
  EXPECT_EQ((*events)[0].detail, "refused 0.2.0: updates are turned off on this machine");
  // The switch wins over the updater, which is present here. With it unset the word is
  // "unattended" when there is an updater and "notify" when there is none.
  EXPECT_EQ(d->can_update_word(), wire::CanUpdate::off);
}

TEST_F(VersionTest, ARestartFailureReadLaterIsRecordedAsInstalled) {
  auto d = make("https://sink.example");
  log::Capture capture;
  const std::int64_t ts = 1'700'000'000;
  // A result in which the helper gave up waiting for the restart. The doubled braces are fmt's
  // escape for the literal ones of the JSON. That a daemon is running to read this shows the
  // restart did work after all.
  put_file(state() / "update-result.json",
           fmt::format(R"({{"outcome":"failed","version":"0.2.0","message":"{}; launch refused. See the log.","mode":"attended","ts":{}}})",
                       autoupdate::restart_failure_phrase, ts));
  ASSERT_TRUE(updateask::write_answer(state(), updateask::Answer{"r1", ts - 60, updateask::State::installing, "0.2.0", ""}));
  // Puts the daemon where it would be in the middle of an update asked for by a person: a request
  // waiting for its answer and a hand-over made 60 s before the result.
  d->update_request_id = "r1";
  d->hand_update = Daemon::HandUpdate{"0.2.0", static_cast<double>(ts - 60)};
  // Read 42 s after the result's own time, which is where the "42 s after giving up" below comes
  // from.
  d->install_step(static_cast<double>(ts + 42));

  // The words in brackets are the middle of the helper's message, with the known phrase before
  // them and "See the log." after them left out.
  const std::string detail = "the helper did not see it start (launch refused); it was running 42 s after giving up";
  // The result file is removed once read, so the same outcome is not recorded again.
  EXPECT_FALSE(fs::exists(state() / "update-result.json"));
  EXPECT_FALSE(d->hand_update);
  EXPECT_FALSE(d->update_request_id);
  EXPECT_TRUE(capture.sink().contains("update: installed 0.1.81 (Some(\"" + detail + "\"))"));
  auto events = d->store.events(10, 1e9, ts + 60.0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].severity, "ok");
  // The event carries the time of the result, not the later time at which it was read.
  EXPECT_EQ((*events)[0].ts, ts);
  EXPECT_EQ((*events)[0].detail, "installed 0.1.81 by hand: " + detail);
  auto answer = updateask::read_answer(state());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, updateask::State::installed);
  // The version reported is the one now running, 0.1.81, not the 0.2.0 named in the result.
  EXPECT_EQ(answer->version, "0.1.81");
  // The detail goes to the log and the event, while the person who asked just sees that the
  // install worked.
  EXPECT_EQ(answer->message, "");
  EXPECT_EQ(fakes.notifier->posted(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Updated to 0.1.81", config::brand_pack().name + " installed the new version and is measuring again."}}));
  EXPECT_EQ(tray_updated_text(d->hand_update, d->recent_update, ts + 50.0), "Updated to 0.1.81");
}

TEST_F(VersionTest, APersonsAskIsAnsweredThroughTheAnswerFile) {
  // Not enrolled: nothing to ask.
  auto d = make(std::nullopt);
  log::Capture capture;
  // Written before the tick, which is what picks the request up.
  auto request = updateask::write_request(state(), requestfile::Asker::cli, static_cast<std::int64_t>(t0));
  ASSERT_TRUE(request);
  d->tick(t0);
  EXPECT_TRUE(capture.sink().contains(fmt::format("update: asked by cli (request {})", request->id)));
  // With no notice known, the request first turns into a question to the sink. There is no sink
  // here, so it ends at once with a failed answer.
  EXPECT_TRUE(capture.sink().contains("update: asked for with nothing newer known; asking the sink"));
  auto answer = updateask::read_answer(state());
  ASSERT_TRUE(answer);
  // The answer repeats the request's id, which is how the asker can match the two.
  EXPECT_EQ(answer->id, request->id);
  EXPECT_EQ(answer->state, updateask::State::failed);
  EXPECT_EQ(answer->message, "This computer is not connected to a service.");
  // Nothing may stay pending, or the daemon would go on waiting for a check that was never sent.
  EXPECT_FALSE(d->person_check);
  EXPECT_TRUE(fakes.notifier->posted().empty()) << "an answered request posts no notice";
}

TEST_F(VersionTest, APersonsInstallWithoutAnUpdaterFailsWithItsSentence) {
  auto d = make("https://sink.example");
  d->update_notice = update::UpdateNotice{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1};
  // Asked from the tray, so the outcome is shown as a desktop notice, unlike the request file
  // above, which gets an answer file and no notice.
  tray->request_update_now();
  d->install_step(t0);
  auto events = d->store.events(10, 1e9, t0 + 1.0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  // The same sentence appears in the event and in the notice, so the history explains what the
  // person saw.
  EXPECT_EQ((*events)[0].detail, "failed 0.2.0 by hand: No signed updater is installed.");
  EXPECT_EQ(fakes.notifier->posted(),
            (std::vector<std::pair<std::string, std::string>>{
                {config::brand_pack().name + " update did not start", "No signed updater is installed."}}));
  EXPECT_EQ(d->can_update_word(), wire::CanUpdate::notify);
}

}  // namespace
}  // namespace tolvaran::agent

namespace tolvaran::agent {
namespace {

TEST_F(VersionTest, AutomaticInstallsWaitTheDevicesSpreadThenAnHourTwiceThenADay) {
  write_stub();
  auto d = make("https://sink.example", true);
  log::Capture capture;
  d->update_notice = update::UpdateNotice{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1};
  d->install_directive = wire::InstallDirective{wire::InstallMode::auto_, std::nullopt};
  // Worked out from the device id that make enrols with, so the test computes the same wait as the
  // daemon.
  const double spread = static_cast<double>(autoupdate::install_spread_s("d_0123456789ABCDEFGHJKMNPQRS"));
  auto installs = [&] { return count(capture.sink(), "update: installing 0.2.0 unattended (automatic)"); };
  struct Step {
    double at;  // seconds after the version was first seen
    std::size_t installs;
  };
  // One daemon goes through all the steps, so they must stay in time order and each count includes
  // the installs before it. The steps come in pairs around a limit: at spread + 3570 the hour
  // since the first install is 30 s short and the count stays 1, at spread + 3600 it becomes 2.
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
    // Clears the time of the last look, so each step is judged by the install waits alone and not
    // by how recently the daemon looked.
    d->last_install_look = 0.0;
    d->install_step(t0 + step.at);
    EXPECT_EQ(installs(), step.installs) << step.at;
  }
  EXPECT_EQ(d->auto_update_state.attempts, 4u);

  // A newer version starts its own spread and count, and waits while watching has just resumed.
  d->update_notice->latest = "0.3.0";
  const double seen = t0 + 200000.0;
  d->last_install_look = 0.0;
  // The first look at 0.3.0 only stamps it as seen. Its spread is counted from here.
  d->install_step(seen);
  EXPECT_EQ(d->auto_update_state.seen, (autoupdate::Stamp{"0.3.0", static_cast<std::int64_t>(seen)}));
  // Watching resumes 100 s after the spread has ended, so the spread no longer holds the install
  // back and the wait after resuming is the only thing under test.
  d->watching_since = seen + spread + 100.0;
  // The wait is 600 s and its end is included: nothing at 599, one install at 600, which is seen +
  // spread + 700.
  for (auto [after, expected] : {std::pair{599.0, std::size_t{0}}, std::pair{600.0, std::size_t{1}}}) {
    d->last_install_look = 0.0;
    d->install_step(*d->watching_since + after);
    EXPECT_EQ(count(capture.sink(), "update: installing 0.3.0 unattended (automatic)"), expected) << after;
  }
  // The count began again with the new version: 1, not 5.
  EXPECT_EQ(d->auto_update_state.attempts, 1u);
}

TEST_F(VersionTest, TheRestoreTakesTheNoticeWithItsLinksVettedAndTheUpdateState) {
  {
    // The identity and the store live in this inner block, so both are closed before make opens
    // the same directory.
    auto id = identity::Identity::load_or_create(state());
    ASSERT_TRUE(id && id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example"));
    auto history = store::Store::open(state() / "history.db");
    ASSERT_TRUE(history);
    // The download link is off the sink's origin and the notes link is on it, so vetting has to
    // drop one and keep the other.
    update::UpdateNotice stored{"0.2.0", "https://other.example/x.tar.gz", "ab", "https://sink.example/notes",
                                std::nullopt, 5};
    store::save_update_notice(*history, stored);
    ASSERT_TRUE(history->meta_set(store::meta_key::auto_update_state,
                                  R"({"seen":["0.2.0",5],"attempted":null,"attempts":0,"handled_request":3})"));
  }
  // Started before make, because the refusal is logged during the restore.
  log::Capture capture;
  // No address is passed, yet the daemon is enrolled: the block above already wrote the identity,
  // and its sink address is what the links are checked against.
  auto d = make(std::nullopt);
  ASSERT_TRUE(d->update_notice);
  EXPECT_FALSE(d->update_notice->download_url);
  EXPECT_EQ(d->update_notice->notes_url, "https://sink.example/notes");
  EXPECT_TRUE(capture.sink().contains("stored version notice: the sink's download address was refused and not kept: "));
  EXPECT_EQ(d->auto_update_state.handled_request, 3);
  EXPECT_EQ(d->auto_update_state.seen, (autoupdate::Stamp{"0.2.0", 5}));
}

}  // namespace
}  // namespace tolvaran::agent

namespace tolvaran::agent {
namespace {

TEST_F(VersionTest, WhatAnUploadAnswerOrAVersionPauseNamesReachesTheNotice) {
  auto d = make("https://sink.example", true);
  EXPECT_EQ(d->can_update_word(), wire::CanUpdate::unattended);
  // Placed where an upload answer leaves its offer for the daemon. The next tick moves it into the
  // notice and clears it, so it is taken once.
  d->offered_agent = release("0.2.0", "https://sink.example/dl/0.2.0.tar.gz");
  d->tick(t0);
  ASSERT_TRUE(d->update_notice);
  EXPECT_EQ(d->update_notice->latest, "0.2.0");
  EXPECT_FALSE(d->offered_agent);

  // A refusal names only a minimum. The tick uses 0.3.0 both as the latest version and as the
  // lowest supported one, replacing the 0.2.0 offered before.
  d->version_refusal = wire::WireError::UpdateRequired{std::nullopt, "0.3.0"};
  d->tick(t0 + 1.0);
  ASSERT_TRUE(d->update_notice);
  EXPECT_EQ(d->update_notice->latest, "0.3.0");
  EXPECT_EQ(d->update_notice->min_supported, "0.3.0");
  EXPECT_FALSE(d->version_refusal);
}

}  // namespace
}  // namespace tolvaran::agent
