// The version check and the self-update hand-over on the daemon, with fake dependencies: a sink
// that answers from a list and sink jobs that run at once (or never answer). The hand-over's own
// decisions are tested on the subsystem alone (agent_updates_test.cpp).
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
#include "support/daemon_test_peer.hpp"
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

// A sink whose version answers are scripted by the test. Both kinds of version query draw from the
// one `answers` queue, and `asked` records which kind was used, so a test can tell the two apart.
// Uploads are refused with an error, so no queued line is acknowledged through it.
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
  // Takes the answers in the order they were pushed. With none left it gives a network failure, so
  // a test that looks only at the question need not script an answer.
  VersionAnswer next() {
    if (answers.empty()) return std::unexpected(wire::WireError(wire::WireError::NetworkFailure("no answer set")));
    VersionAnswer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::string base_;
};

// Compares the whole message, so a record with even one more word is not counted; the tests that
// know only the beginning or a part use `starts_with` or `contains`.
std::size_t count(log::MemorySink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message == message ? 1 : 0;
  return n;
}

// A whole number of seconds, so the cast to an integer in the `checked_ts` comparison loses
// nothing.
constexpr double t0 = 1'700'000'000.0;

// Holds what must outlive the daemon: its state directory, the fakes and the tray. The daemon
// itself is a local of each test, so it is gone before these are. `updater_stub` is built from
// `tools` and must stay declared after it.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  // A daemon enrolled with `sink_url` (none: not enrolled) whose sink jobs run at once.
  std::unique_ptr<Daemon> make(std::optional<std::string> sink_url, bool updater = false) {
    // The enrolment goes into the state directory first, because the restore below works from that
    // directory. Without a URL nothing is written and `sink` stays as it is, so a test may also
    // write its own enrolment beforehand and call this with none.
    if (sink_url) {
      auto id = identity::Identity::load_or_create(StateDir(state()));
      EXPECT_TRUE(id && id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", *sink_url));
      sink = std::make_shared<ListSink>(*sink_url);
    }
    // The fake program only reports this path; the fixture creates no file there.
    fakes.program->updater_at = updater ? std::optional<fs::path>(updater_stub) : std::nullopt;
    Deps deps = fakes.deps();
    deps.sink = sink;
    // The jobs are built from `starter` here, so a test that wants another way of starting workers
    // must assign it before calling this.
    deps.jobs = std::make_shared<SinkJobs>(starter);
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(state()), std::make_shared<std::atomic<bool>>(true),
                                std::move(deps), tray);
    // The ASSERT macros work only in functions returning void, so a failed restore ends the test
    // with an exception instead.
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  // The state directory; a new one for each daemon of a table.
  fs::path state() const { return dir->path(); }
  void fresh_state() { dir = std::make_unique<TempDir>(); }

  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  TempDir tools;
  fs::path updater_stub = tools.path() / "tolvaran-updater";
  testing::FakeDeps fakes{t0};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  std::shared_ptr<ListSink> sink;
  // Runs the worker's body on the calling thread, so the answer is already waiting when the start
  // returns and no test has to sleep or poll.
  ThreadStarter starter = [](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
    body();
    return {};
  };
};

// The fields are filled by position, so the order must follow the struct: the notes link comes
// after a fixed third value, not right after the download link.
wire::AgentVersion release(std::string latest, std::optional<std::string> download = std::nullopt,
                           std::optional<std::string> notes = std::nullopt) {
  return wire::AgentVersion{std::move(latest), std::move(download), "ab12", std::move(notes), "0.1.0"};
}

// The updater's own query, which names the brand, is used only when an updater is present and the
// sink is on https. With either condition unmet the plain query goes out, which names the
// operating system.
TEST_F(VersionTest, TheQueryFollowsTheUpdaterAndTheSinksScheme) {
  struct Case {
    std::string sink;
    bool updater;
    std::string asked;
  };
  const std::string arch(build::arch);
  const Case cases[] = {
      {"http://192.168.1.5:8080", true, fmt::format("version {} {}", build::os, arch)},
      {"https://sink.example", false, fmt::format("version {} {}", build::os, arch)},
      {"https://sink.example", true, fmt::format("update {} {}", config::brand_pack().slug, arch)},
  };
  for (const Case& c : cases) {
    // Each case enrols with its own sink, so it starts from an empty directory rather than the
    // previous case's identity and store.
    fresh_state();
    auto d = make(c.sink, c.updater);
    peer(d).start_version_check(t0);
    EXPECT_EQ(sink->asked, std::vector<std::string>{c.asked}) << c.sink << " updater " << c.updater;
    EXPECT_FALSE(peer(peer(d).agent_updates()).check_in_flight()) << "an answer at once is taken in the same tick";
    // No answer was scripted, so this check failed, yet its time is recorded: a failed check also
    // counts for the cadence.
    EXPECT_EQ(peer(peer(d).agent_updates()).last_check(), t0);
  }
}

TEST_F(VersionTest, ANewerVersionIsLoggedOnceAndTheNoticeKeptWithItsVettedLinks) {
  auto d = make("https://sink.example");
  log::Capture capture;
  // Two equal answers, one for the check at t0 and one for the check six hours later. The second
  // must bring neither a new log line nor a new refusal.
  for (int i = 0; i < 2; ++i) {
    sink->answers.push_back(release("0.2.0", "https://sink.example/dl/0.2.0.tar.gz", "https://elsewhere.example/notes"));
  }
  peer(d).start_version_check(t0);
  ASSERT_TRUE(peer(d).agent_updates().notice());
  EXPECT_EQ(peer(d).agent_updates().notice()->latest, "0.2.0");
  EXPECT_EQ(peer(d).agent_updates().notice()->download_url, "https://sink.example/dl/0.2.0.tar.gz");
  EXPECT_FALSE(peer(d).agent_updates().notice()->notes_url) << "a link off the sink's origin is not kept";
  EXPECT_EQ(peer(d).agent_updates().notice()->checked_ts, static_cast<std::int64_t>(t0));
  // The stored copy must equal the one in memory, as it is what a later restore reads back.
  EXPECT_EQ(store::load_update_notice(peer(d).store()), peer(d).agent_updates().notice());

  d->tick(t0 + 21600.0);  // the cadence asks again
  EXPECT_EQ(sink->asked.size(), 2u);
  EXPECT_EQ(count(capture.sink(), "agent version 0.2.0 available: https://sink.example/dl/0.2.0.tar.gz"), 1u);
  std::size_t refusals = 0;
  // Matches by prefix because the message goes on after these words.
  for (const auto& r : capture.sink().records()) refusals += r.message.starts_with("version notice: the sink's release notes address") ? 1 : 0;
  EXPECT_EQ(refusals, 1u) << "the same refusal is logged once";
  d->tick(t0 + 21602.0);  // the next pass shows the notice of the check before it
  ASSERT_TRUE(peer(d).last_live());
  EXPECT_EQ(peer(d).last_live()->update, peer(d).agent_updates().notice()) << "live.json shows the notice";
  EXPECT_EQ(tray->snapshot().update_notice, peer(d).agent_updates().notice());
}

// There is no notice at the start, and neither failure may create one, in memory or in the store.
// An unpublished release has its own log line, apart from the network failures.
TEST_F(VersionTest, NoReleaseAndOtherFailuresLeaveTheNoticeAlone) {
  auto d = make("https://sink.example");
  log::Capture capture;
  sink->answers.push_back(std::unexpected(wire::WireError(wire::WireError::SinkAnswered{404, "no_release"})));
  peer(d).start_version_check(t0);
  EXPECT_TRUE(capture.sink().contains("version check: no release published"));
  // The second check is started directly ten seconds later, so the cadence does not hold it back.
  sink->answers.push_back(std::unexpected(wire::WireError(wire::WireError::NetworkFailure("timed out"))));
  peer(d).start_version_check(t0 + 10.0);
  EXPECT_FALSE(peer(d).agent_updates().notice());
  EXPECT_FALSE(store::load_update_notice(peer(d).store()));
}

TEST_F(VersionTest, AnUnansweredCheckIsAbandonedAfter120Seconds) {
  std::vector<ThreadBody> held;  // the workers never run, their channels stay open
  starter = [&held](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
    held.push_back(std::move(body));
    return {};
  };
  auto d = make("https://sink.example");
  log::Capture capture;
  peer(d).start_version_check(t0);
  // The limit is passed only after more than 120 seconds: at exactly 120 the check is still in
  // flight, at 121 it is given up.
  peer(d).version_check(t0 + 120.0);
  EXPECT_TRUE(peer(peer(d).agent_updates()).check_in_flight());
  // Refused because a check is in flight, and it must not move that check's start time either.
  // Counted from this call, the later look at 121 would find only 61 seconds gone and keep
  // waiting.
  peer(d).start_version_check(t0 + 60.0);
  EXPECT_EQ(held.size(), 1u) << "one check at a time";
  peer(d).version_check(t0 + 121.0);
  EXPECT_FALSE(peer(peer(d).agent_updates()).check_in_flight());
  EXPECT_TRUE(capture.sink().contains("version check: no answer in 121 s; abandoned"));
}

TEST_F(VersionTest, APersonsAskIsAnsweredThroughTheAnswerFile) {
  // Not enrolled: nothing to ask.
  auto d = make(std::nullopt);
  log::Capture capture;
  // Written after the daemon was restored, so it is the tick that finds the request file, logs who
  // asked and answers through the answer file.
  auto request = updateask::write_request(StateDir(state()), requestfile::Asker::cli, static_cast<std::int64_t>(t0));
  ASSERT_TRUE(request);
  d->tick(t0);
  EXPECT_TRUE(capture.sink().contains(fmt::format("update: asked by cli (request {})", request->id)));
  EXPECT_TRUE(capture.sink().contains("update: asked for with nothing newer known; asking the sink"));
  auto answer = updateask::read_answer(StateDir(state()));
  ASSERT_TRUE(answer);
  // The id ties the answer to this request, so the asker cannot take an older answer for its own.
  EXPECT_EQ(answer->id, request->id);
  EXPECT_EQ(answer->state, updateask::State::failed);
  EXPECT_EQ(answer->message, "This computer is not connected to a service.");
  EXPECT_FALSE(peer(peer(d).agent_updates()).person_check());
  EXPECT_TRUE(fakes.notifier->posted().empty()) << "an answered request posts no notice";
}

}  // namespace
}  // namespace tolvaran::agent

namespace tolvaran::agent {
namespace {

TEST_F(VersionTest, TheRestoreTakesTheNoticeWithItsLinksVettedAndTheUpdateState) {
  {
    // The enrolment and the stored notice are prepared as an earlier run would leave them. The
    // identity and the store are closed at the end of this block, before the daemon opens the same
    // directory.
    auto id = identity::Identity::load_or_create(StateDir(state()));
    ASSERT_TRUE(id && id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example"));
    auto history = store::Store::open(state() / "history.db");
    ASSERT_TRUE(history);
    // The download link is off the enrolled sink's origin and the notes link is on it, so a
    // restore that vets each link by itself drops the first and keeps the second.
    update::UpdateNotice stored{"0.2.0", "https://other.example/x.tar.gz", "ab", "https://sink.example/notes",
                                std::nullopt, 5};
    store::save_update_notice(*history, stored);
    ASSERT_TRUE(history->meta_set(store::meta_key::auto_update_state,
                                  R"({"seen":["0.2.0",5],"attempted":null,"attempts":0,"handled_request":3})"));
  }
  // Must exist before the daemon is made, because the refusal is logged during the restore.
  log::Capture capture;
  // No URL is given, since the enrolment is already in the directory; passing one would enrol
  // again.
  auto d = make(std::nullopt);
  ASSERT_TRUE(peer(d).agent_updates().notice());
  EXPECT_FALSE(peer(d).agent_updates().notice()->download_url);
  EXPECT_EQ(peer(d).agent_updates().notice()->notes_url, "https://sink.example/notes");
  EXPECT_TRUE(capture.sink().contains("stored version notice: the sink's download address was refused and not kept: "));
  EXPECT_EQ(peer(peer(d).agent_updates()).state().handled_request, 3);
  EXPECT_EQ(peer(peer(d).agent_updates()).state().seen, (autoupdate::Stamp{"0.2.0", 5}));
}

}  // namespace
}  // namespace tolvaran::agent

namespace tolvaran::agent {
namespace {

TEST_F(VersionTest, WhatAnUploadAnswerOrAVersionPauseNamesReachesTheNotice) {
  auto d = make("https://sink.example", true);
  EXPECT_EQ(peer(d).can_update_word(), wire::CanUpdate::unattended);
  // An offer is only held as pending here. The next tick turns it into the notice and clears it,
  // which is why each step below ticks before it looks.
  peer(d).agent_updates().offered(release("0.2.0", "https://sink.example/dl/0.2.0.tar.gz"), std::nullopt, t0);
  d->tick(t0);
  ASSERT_TRUE(peer(d).agent_updates().notice());
  EXPECT_EQ(peer(d).agent_updates().notice()->latest, "0.2.0");
  EXPECT_FALSE(peer(peer(d).agent_updates()).pending_offer());

  // Only the lowest supported version is named, so 0.3.0 becomes both the latest version and the
  // minimum, in place of the 0.2.0 from the offer before.
  peer(d).agent_updates().refused(wire::WireError::UpdateRequired{std::nullopt, "0.3.0"});
  d->tick(t0 + 1.0);
  ASSERT_TRUE(peer(d).agent_updates().notice());
  EXPECT_EQ(peer(d).agent_updates().notice()->latest, "0.3.0");
  EXPECT_EQ(peer(d).agent_updates().notice()->min_supported, "0.3.0");
  EXPECT_FALSE(peer(peer(d).agent_updates()).pending_offer());
}

}  // namespace
}  // namespace tolvaran::agent
