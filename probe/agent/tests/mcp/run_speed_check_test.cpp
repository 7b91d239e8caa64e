// The run_speed_check tool on fake time: its refusals, the recent check handed back, the request
// it leaves and that the agent's intake takes, and every answer to what the agent shows while the
// tool watches, with the test playing the agent on its own thread.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/mcp/run_speed_check.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/files.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/record/panel.hpp"

#include "store/history_rows.hpp"
#include "support/fake_deps.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp::tools {
namespace {

using test_support::check_at;
using test_support::minute_at;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// A quarter second is exact in binary, so the time written to the request file can be compared
// digit for digit. Stored rows take whole seconds and are placed relative to `call_s`.
constexpr double call_t = 1'790'000'000.25;  // 2026-09-21T14:13:20.25Z
constexpr std::int64_t call_s = 1'790'000'000;
constexpr std::string_view not_running =
    "Tolvaran is not running on this computer, so it cannot run a check now. Start it, then ask again.";
// The answer gives the call's time in whole seconds; the quarter second is dropped.
constexpr std::string_view asked_at = "2026-09-21T14:13:20+00:00";

// `text` with each "{t}" replaced by the call's time plus `shift`.
std::string at_call(std::string_view text, double shift = 0.0) {
  // The result has to go through the same number format as the request, since the tool compares
  // these times with its own.
  return utf8::fill(text, "{t}", json::format_f64(call_t + shift));
}

// The fake clock of a call the test plays the agent for: it counts the waits the tool begins, so
// the test acts only while the tool sleeps, never while it reads.
class CountedWaits final : public tolvaran::clock::Source {
 public:
  // Keeps just a reference, so `inner` must outlive this object; the fixture declares it first.
  explicit CountedWaits(tolvaran::clock::ManualSource& inner) : inner_(inner) {}
  double wall() const override { return inner_.wall(); }
  double awake() const override { return inner_.awake(); }
  tolvaran::clock::Instant mono() const override { return inner_.mono(); }
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  tolvaran::clock::Instant deadline) const override {
    {
      // The count goes up before the sleep, and its lock is released by then. Held through the
      // sleep, it would block `await_wait`, and the test could never move the clock that ends the
      // wait.
      std::lock_guard hold(count_lock_);
      ++begun_;
    }
    count_changed_.notify_all();
    inner_.wait_until(wake, lock, deadline);
  }
  // Waits in real time, up to `limit`, until more than `seen` waits have begun; gives the count.
  std::size_t await_wait(std::size_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock hold(count_lock_);
    // The predicate also covers a wait that began before this call, so no notification is missed.
    // On a timeout the returned count still equals `seen`, which tells the caller that no new
    // round has started.
    count_changed_.wait_for(hold, limit, [&] { return begun_ > seen; });
    return begun_;
  }

 private:
  tolvaran::clock::ManualSource& inner_;
  // Mutable because `wait_until` is const in the interface and still has to count.
  mutable std::mutex count_lock_;
  mutable std::condition_variable count_changed_;
  mutable std::size_t begun_ = 0;
};

// Each test sets up a state folder through `live` and `stored`, then runs the tool by `call_alone`
// or `call_with_agent`. The tool and the played agent meet in the files of that folder and on the
// fake clock, nowhere else.
class RunSpeedCheck : public ::testing::Test {
 protected:
  TempDir dir{"mcp-run-speed-check"};
  std::filesystem::path state = dir.path();
  tolvaran::clock::ManualSource clocks{call_t, 100.0};
  // Goes to the tool in `context` in place of `clocks`; a tool given `clocks` directly would sleep
  // uncounted and `call_with_agent` would see no rounds.
  CountedWaits counted{clocks};

  // A fresh folder for one case of a table.
  void new_state(std::string_view name) {
    // The helpers build their paths from `state`, so from here on they work in the new folder and
    // a request left by an earlier case cannot be seen.
    state = dir.path() / name;
    std::filesystem::create_directories(state);
  }
  std::filesystem::path request_path() const { return state / "panel-request.json"; }
  bool request_left() const { return std::filesystem::exists(request_path()); }

  // live.json as the agent writes it, whole through the atomic write.
  void live(std::string_view content, double written = call_t - 1.0, bool paused = false) {
    // The default `written` is one second before the call, recent enough for the tool to take the
    // agent as running. `content` is pasted in as it stands and so must be JSON itself.
    const std::string text =
        fmt::format(R"({{"t":{},"paused":{},"content":{}}})", json::format_f64(written), paused, content);
    // Replacing is needed because a test rewrites the snapshot while the tool watches. A failed
    // ASSERT here ends just this helper, not the test that called it.
    ASSERT_TRUE(statefile::write_atomic(state / "live.json", text, {.replace = true, .flush = false}));
  }
  void stored(const TestRecord& t) {
    // The store is opened for one row and closed on return, so the helper holds no handle while
    // the tool reads the history.
    auto s = Store::open(state / "history.db");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->put_test(t));
  }
  void stored(const MinuteRow& m) {
    auto s = Store::open(state / "history.db");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->put_minute(m));
  }

  // The call's time is fixed at `call_t`, whatever the fake clock has reached, so repeated calls
  // in one test expect the same `asked_at`.
  ToolContext context() const { return ToolContext{check_wait, StateDir(state), call_t, answer_cap, 0, counted}; }

  // The call with nobody answering: every wait of the tool passes at once.
  ToolResult call_alone() {
    clocks.jump_on_wait(true);
    return run_speed_check(context(), json::Value::make_object());
  }

  // The call with the test playing the agent: before each round of the tool's watch, `agent` gets
  // the seconds since the call on the fake clock and may rewrite live.json and the history; then
  // the clock moves one round on. Once `agent` gives false the rest of the wait passes at once.
  ToolResult call_with_agent(const std::function<bool(double since)>& agent) {
    // Turned off again in case an earlier call left it on: a wait that passed at once would let
    // the tool run ahead of the played agent.
    clocks.jump_on_wait(false);
    // A limit of zero reads the count without waiting. Starting from 0 instead, the second call of
    // a table would take old waits for a round of its own.
    std::size_t seen = counted.await_wait(0, std::chrono::milliseconds(0));  // the waits of earlier calls
    std::promise<ToolResult> done;
    std::future<ToolResult> answer = done.get_future();
    // The promise carries the answer across threads, and its future doubles as the sign that the
    // tool has returned.
    std::thread tool([&] { done.set_value(run_speed_check(context(), json::Value::make_object())); });
    const tolvaran::clock::Instant start = clocks.mono();
    bool playing = true;
    while (playing && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The 20 ms are real time. They let the loop come back and notice a tool that has returned
      // without another wait, instead of hanging here.
      const std::size_t begun = counted.await_wait(seen, std::chrono::milliseconds(20));
      if (begun == seen) continue;
      seen = begun;
      // The first round gives 0, as the clock has not moved yet; each later one adds `check_poll`.
      const double since = std::chrono::duration<double>(clocks.mono() - start).count();
      playing = agent(since);
      // The tool gives up after 45 s, so 60 s on the fake clock means that its own limit did not
      // work. The failure is recorded and the loop let go, so that the test ends.
      if (since > 60.0) {
        ADD_FAILURE() << "the tool still waits after " << since << " s";
        playing = false;
      }
      // Set before the advance that wakes the tool, so the waits it begins afterwards already pass
      // by themselves. This loop will not move the clock again.
      if (!playing) clocks.jump_on_wait(true);
      clocks.advance(check_poll);
    }
    // Joined before the locals go out of scope, since the thread uses `done` by reference and a
    // thread destroyed unjoined ends the process.
    tool.join();
    return answer.get();
  }

  json::Value answer_of(const ToolResult& result) {
    EXPECT_TRUE(result) << result.error();
    // A refused call is recorded as a failure and then read as an empty object, so parsing goes on
    // without touching a missing value.
    auto v = json::parse(result.value_or("{}"));
    EXPECT_TRUE(v);
    return v ? std::move(*v) : json::Value();
  }
};

// A stored check with the figures a sentence shows.
TestRecord measured_check(std::int64_t ts) {
  // The download of 250.5 comes from `check_at`. The loaded ping of 30.54 is there for the
  // rounding: the answers show 30.5. `asked` comes out as `asked_by_person`.
  TestRecord t = check_at(ts);
  t.up_mbps = 40.0;
  t.ping_idle = 12.0;
  t.ping_loaded = 30.54;
  t.asked = true;
  return t;
}

TEST_F(RunSpeedCheck, RefusesWithoutARunningAgentOrWhilePaused) {
  struct Case {
    std::string_view name;
    std::optional<std::string> live_text;
    ToolResult expected;
  };
  const std::string fresh_paused = fmt::format(R"({{"t":{},"paused":true}})", json::format_f64(call_t - 2.0));
  // 21 s is too old to count as running; with the 19 s case below, the limit is pinned between the
  // two. A snapshot without a numeric time counts as not running, but one cut off in the middle
  // gets its own error.
  const Case cases[] = {
      {"none", std::nullopt, std::unexpected(std::string(not_running))},
      {"old", fmt::format(R"({{"t":{}}})", json::format_f64(call_t - 21.0)), std::unexpected(std::string(not_running))},
      {"timeless", R"({"content":{}})", std::unexpected(std::string(not_running))},
      {"text-time", R"({"t":"now"})", std::unexpected(std::string(not_running))},
      {"paused", fresh_paused,
       std::unexpected(std::string("Measuring is paused on this computer, so no check runs until it resumes."))},
      {"garbled", "{\"t\":", std::unexpected(std::string("The agent's live snapshot is there but is not valid JSON."))},
  };
  for (const Case& c : cases) {
    new_state(c.name);
    // Written raw, since `live` could not produce the missing, textual or broken times.
    if (c.live_text) put_file(state / "live.json", *c.live_text);
    EXPECT_EQ(call_alone(), c.expected) << c.name;
    // A refused call must leave nothing behind, or the agent could run a check later that the
    // assistant was told would not happen.
    EXPECT_FALSE(request_left()) << c.name;
  }

  // 19 s old is fresh enough: the request is left, and nobody takes it.
  new_state("fresh");
  live("{}", call_t - 19.0);
  const json::Value a = answer_of(call_alone());
  // The whole text is compared, so this also pins the order of the members and that no `check` is
  // present.
  EXPECT_EQ(json::to_string(a),
            fmt::format(R"({{"asked_at":"{}","result":"not-taken","said":"The agent has not taken the request after )"
                        R"(45 s. It may be busy, or a version from before the request file it reads; the request )"
                        R"(lapses on its own."}})",
                        asked_at));
  EXPECT_TRUE(request_left());
}

TEST_F(RunSpeedCheck, HandsBackACheckOfTheLastTwoMinutesInsteadOfAsking) {
  // A failed check has no speeds but a reason; "down:timeout" is told as "timed out".
  TestRecord failed = check_at(call_s - 100);
  failed.ok = false;
  failed.down_mbps.reset();
  failed.up_mbps.reset();
  failed.failure = "down:timeout";
  struct Case {
    std::string_view name;
    TestRecord check;
    bool running;
    std::optional<std::string> said;  // none: a request is left instead
  };
  // 100 s back is inside the two minutes and is told as 1 min 40 s; 130 s is outside. In the last
  // case a check 30 s old would do, but another is running, so the tool asks for that one instead.
  const Case cases[] = {
      {"passed", measured_check(call_s - 100), false,
       "A check finished 1 min 40 s ago, so it is given instead of another this soon. Measured: 250.5 Mbps down and "
       "40 up; latency 12 ms idle and 30.5 ms while the check loaded the line."},
      {"failed", failed, false,
       "A check finished 1 min 40 s ago, so it is given instead of another this soon. It failed: timed out."},
      {"older", measured_check(call_s - 130), false, std::nullopt},
      {"running-now", measured_check(call_s - 30), true, std::nullopt},
  };
  for (const Case& c : cases) {
    new_state(c.name);
    // This minute brings the network into the history, where the check is then expected under the
    // id n1.
    stored(minute_at(call_s - 600));
    stored(c.check);
    live(c.running ? R"({"running":true})" : R"({"running":false})");
    const json::Value a = answer_of(call_alone());
    // Handing back and asking exclude each other: a request file exists exactly when no recent
    // check was given.
    EXPECT_EQ(request_left(), !c.said) << c.name;
    if (!c.said) {
      EXPECT_EQ(a.find("result")->as_string(), "not-taken") << c.name;
      continue;
    }
    EXPECT_EQ(a.find("result")->as_string(), "recent") << c.name;
    EXPECT_EQ(a.find("said")->as_string(), *c.said) << c.name;
    ASSERT_NE(a.find("check"), nullptr) << c.name;
    EXPECT_EQ(a.find("check")->find("network")->as_string(), "n1") << c.name;
  }
}

TEST_F(RunSpeedCheck, LeavesTheRequestThatTheAgentsIntakeTakes) {
  live(R"({"running":false})");
  ASSERT_TRUE(call_alone());
  // Compared byte for byte, because this text is all that the tool and the agent's intake share.
  EXPECT_EQ(slurp(request_path()), R"({"kind":"content-check","t":1790000000.25})");
  struct stat st {};
  ASSERT_EQ(::stat(request_path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The agent's own tick reads it as an ask for a check; with checks turned off it answers at
  // once, naming the request's time.
  ASSERT_TRUE(crypto::init());
  agent::testing::FakeDeps fakes(call_t + 1.0);
  const platform::Route eth{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
  // The machine's current route and the one it followed are set alike, so the daemon finds a
  // network in place.
  fakes.machine->route = eth;
  fakes.machine->followed = agent::RouteSeen{true, eth};
  // Restored on the same state folder, so the daemon meets the very file the tool has just
  // written.
  auto made = agent::Daemon::restore(config::AgentConfig{}, StateDir(state), std::make_shared<std::atomic<bool>>(true),
                                     fakes.deps(), tray::TrayShared::make());
  ASSERT_TRUE(made) << made.error();
  agent::Daemon& d = **made;
  // The probe set has to be built before its plan can be copied; the copy goes back with just the
  // content check switched off.
  peer(d).probe_set().rebuild(*peer(d).probe_view(), agent::RouteAsk::now());
  wire::ProbeConfig without_checks = peer(d).probe_set().plan();
  without_checks.content_check.enabled = false;
  peer(d).probe_set().apply(*peer(d).probe_view(), without_checks);
  d.tick(call_t + 1.0);
  // Taking the request removes the file, so a later tick does not take it again.
  EXPECT_FALSE(request_left());
  ASSERT_TRUE(peer(peer(d).speed_checks()).ask_answer());
  // The first time is the request's own, the second the tick's. The tool recognises the answer to
  // its request by the first.
  EXPECT_EQ(*peer(peer(d).speed_checks()).ask_answer(),
            (agent::SpeedChecks::AskAnswer{live::CheckResult::disabled, call_t, call_t + 1.0}));
}

TEST_F(RunSpeedCheck, ARequestThatCannotBeLeftIsAnError) {
  live(R"({"running":false})");
  // Changing permissions would not stop a test run as root; a folder in the way does.
  std::filesystem::create_directory(request_path());  // nothing can be renamed over a folder
  // Must stand before the call, or the line to be checked would be logged unseen.
  log::Capture logs;
  EXPECT_EQ(call_alone(), ToolResult(std::unexpected(std::string("The request could not be left for the agent in its folder."))));
  // The assistant gets a general sentence, while the log line carries the tool's name.
  EXPECT_TRUE(logs.sink().contains("mcp: run_speed_check: ", "tolvaran_agent::mcp::tools"));
}

TEST_F(RunSpeedCheck, WaitsForTheCheckTheAgentStoresAfterItsAnswer) {
  stored(minute_at(call_s - 600));
  live(R"({"running":false})");
  // Below zero means not yet; both steps below happen once, at the fake time noted here.
  double answered = -1.0;
  double stored_at = -1.0;
  const ToolResult result = call_with_agent([&](double since) {
    if (since >= 1.0 && answered < 0.0) {
      // Taken, run, answered 0.005 s off the request's time; the row follows 3 s later.
      live(at_call(R"({"running":false,"asked":{t},"outcome":{"asked":{t},"at":1790000004.0,"result":"ok"}})", 0.005));
      answered = since;
    }
    // Between the answer and this row the tool sees an "ok" without figures. It has to keep
    // watching then, rather than answer at once.
    if (answered >= 0.0 && stored_at < 0.0 && since >= answered + 3.0) {
      // The row's second, 1790000004, matches the `at` in the outcome above.
      stored(measured_check(call_s + 4));
      stored_at = since;
    }
    // The loop also ends when the tool answers, so 50 s is reached just if it misses the row.
    return since < 50.0;
  });
  // Fails if the tool answered before the row was there.
  ASSERT_GE(stored_at, 0.0);
  // Four seconds after 14:13:20 gives 14:13:24. A whole figure reads 40 in the sentence but 40.0
  // as a JSON number, and 30.54 is rounded to 30.5 in both.
  EXPECT_EQ(result, ToolResult(fmt::format(
                        R"({{"asked_at":"{}","result":"measured","said":"Measured: 250.5 Mbps down and 40 up; )"
                        R"(latency 12 ms idle and 30.5 ms while the check loaded the line.","check":{{"at":)"
                        R"("2026-09-21T14:13:24+00:00","ok":true,"down_mbps":250.5,"up_mbps":40.0,)"
                        R"("idle_latency_ms":12.0,"loaded_latency_ms":30.5,"network":"n1","asked_by_person":true}}}})",
                        asked_at)));
}

TEST_F(RunSpeedCheck, AnswersWhatTheAgentShowsOrShowedLast) {
  TestRecord timed_out = check_at(call_s + 20);
  timed_out.ok = false;
  timed_out.down_mbps.reset();
  timed_out.up_mbps.reset();
  timed_out.failure = "down:timeout";
  // The reason "up:other" has no words of its own, so its sentence ends at "failed".
  TestRecord generic = timed_out;
  generic.failure = "up:other";
  // Text is filled in twice: formatting turns the doubled braces into single ones, which leaves
  // "{t}" for `at_call`. `result_member` brings its own leading comma, so an empty one leaves the
  // word out and the JSON stays valid.
  const auto outcome = [](std::string_view result_member) {
    return at_call(fmt::format(R"({{"running":false,"asked":{{t}},"outcome":{{"asked":{{t}},"at":1.0{}}}}})",
                               result_member));
  };
  // `content` and `check` are what the played agent does; the other members are what the tool must
  // answer.
  struct Case {
    std::string_view name;
    std::string content;  // what the agent shows from the first round on
    std::optional<TestRecord> check;  // stored as the agent shows it
    std::string result;
    std::string said;
    bool with_check = false;
  };
  const std::string after = "45 s";
  // An outcome counts if its `asked` is near enough to the request's time. 0.005 s off was taken
  // in the test above, but 0.02 s off is not: 1790000000.27 belongs to another request, so that
  // case stays "waiting" although a check is stored, and "not-taken" has the same gap in the outer
  // `asked`. Words from the agent are quoted with escapes and lose their line breaks.
  const Case cases[] = {
      {"ok", outcome(R"(,"result":"ok")"), measured_check(call_s + 20), "measured",
       "Measured: 250.5 Mbps down and 40 up; latency 12 ms idle and 30.5 ms while the check loaded the line.", true},
      {"ok-unstored", outcome(R"(,"result":"ok")"), std::nullopt, "measured",
       "The check ran; its figures will be in `speed_checks` in a moment."},
      {"failed", outcome(R"(,"result":"failed")"), timed_out, "failed", "The check failed: timed out.", true},
      {"failed-generic", outcome(R"(,"result":"failed")"), generic, "failed", "The check failed.", true},
      {"failed-unstored", outcome(R"(,"result":"failed")"), std::nullopt, "failed",
       "The check failed: no reason was recorded."},
      {"paused", outcome(R"(,"result":"paused")"), std::nullopt, "not-run", "Not run: measuring is paused."},
      {"metered", outcome(R"(,"result":"metered")"), std::nullopt, "not-run",
       "Not run: this connection is a phone's hotspot or marked metered, so checks are skipped to spare its data."},
      {"disabled", outcome(R"(,"result":"disabled")"), std::nullopt, "not-run",
       "Not run: this computer's Tolvaran service has turned speed checks off."},
      {"discarded", outcome(R"(,"result":"discarded")"), std::nullopt, "not-run",
       "The check ran, but the network or the VPN changed under it, so its result was dropped."},
      {"busy", outcome(R"(,"result":"busy")"), std::nullopt, "not-run", R"(The agent ended the check as "busy".)"},
      {"odd-word", outcome(R"(,"result":"say \"hi\" \\\n")"), timed_out, "not-run",
       R"(The agent ended the check as "say \"hi\" \\".)", true},
      {"no-word", outcome(""), std::nullopt, "not-run", R"(The agent ended the check as "".)"},
      {"another-request", at_call(R"({"running":false,"asked":{t},"outcome":{"asked":1790000000.27,"at":1.0,"result":"ok"}})"),
       measured_check(call_s + 20), "waiting",
       "The agent took the request and after 45 s is still waiting to start; it runs the check as soon as it can. "
       "Its result will be in `speed_checks`."},
      {"outage", at_call(R"({"running":false,"asked":{t},"waiting_for":"outage"})"), std::nullopt, "waiting",
       "The agent took the request and after 45 s is still waiting for the connection to come back from an outage; "
       "it runs the check as soon as it can. Its result will be in `speed_checks`."},
      {"running", at_call(R"({"running":true,"asked":{t}})"), std::nullopt, "running",
       "The check is still running after 45 s. Its result will be in `status` and `speed_checks` when it ends."},
      {"running-upload", at_call(R"({"running":true,"phase":"upload\n","asked":{t}})"), std::nullopt, "running",
       "The check is still running (upload) after 45 s. Its result will be in `status` and `speed_checks` when it "
       "ends."},
      {"not-taken", at_call(R"({"running":true,"asked":{t}})", 0.02), std::nullopt, "not-taken",
       "The agent has not taken the request after 45 s. It may be busy, or a version from before the request file "
       "it reads; the request lapses on its own."},
  };
  for (const Case& c : cases) {
    new_state(c.name);
    stored(minute_at(call_s - 600));
    // An idle, fresh snapshot must stand before the call, or the tool would refuse instead of
    // watching.
    live(R"({"running":false})");
    const json::Value a = answer_of(call_with_agent([&](double) {
      // The test never removes the request, so the tool must learn from `asked` in the snapshot,
      // not from the file's absence, that it was taken.
      EXPECT_TRUE(request_left()) << c.name;
      live(c.content);
      if (c.check) stored(*c.check);
      // One round is enough: the files stay as they are and the rest of the 45 s passes at once.
      return false;
    }));
    EXPECT_EQ(a.find("asked_at")->as_string(), asked_at) << c.name;
    EXPECT_EQ(a.find("result")->as_string(), c.result) << c.name;
    EXPECT_EQ(a.find("said")->as_string(), c.said) << c.name;
    EXPECT_EQ(a.find("check") != nullptr, c.with_check) << c.name;
  }
}

TEST_F(RunSpeedCheck, ASnapshotThatVanishesLeavesTheLastOneRead) {
  live(R"({"running":false})");
  const json::Value a = answer_of(call_with_agent([&](double since) {
    // Three stages by fake time: a running check up to 1 s, no file up to 2 s, then a file that is
    // valid JSON but not an object. Neither of the last two may replace what was read in the
    // first.
    if (since < 1.0) {
      live(at_call(R"({"running":true,"phase":"download","asked":{t}})"));
    } else if (since < 2.0) {
      std::filesystem::remove(state / "live.json");  // the agent stopped
    } else {
      put_file(state / "live.json", "[]");  // and something else stands there
    }
    return since < 3.0;
  }));
  // Were the missing file taken for a lost request, this would say "not-taken"; the phase in the
  // sentence also comes from the first snapshot.
  EXPECT_EQ(a.find("result")->as_string(), "running");
  EXPECT_EQ(a.find("said")->as_string(),
            "The check is still running (download) after 45 s. Its result will be in `status` and `speed_checks` "
            "when it ends.");
}

TEST(RunSpeedCheckWords, TheSentencesOfAnAnswer) {
  CheckAnswer check;
  check.down_mbps = 94.2;
  check.up_mbps = 31.0;
  check.idle_latency_ms = 12.5;
  // Large enough for the usual short form to use an exponent; the sentence must write the digits
  // out. The 0.00001 further down checks the same at the small end.
  check.loaded_latency_ms = 1e21;
  EXPECT_EQ(measured_sentence(check),
            "Measured: 94.2 Mbps down and 31 up; latency 12.5 ms idle and 1000000000000000000000 ms while the check "
            "loaded the line.");
  check.down_mbps.reset();
  check.loaded_latency_ms = 0.00001;
  EXPECT_EQ(measured_sentence(check),
            "Measured: ? Mbps down and 31 up; latency 12.5 ms idle and 0.00001 ms while the check loaded the line.");
  check.up_mbps.reset();
  check.idle_latency_ms.reset();
  check.loaded_latency_ms.reset();
  // A missing speed keeps its unit after the question mark, but a missing latency loses its "ms".
  EXPECT_EQ(measured_sentence(check), "Measured: ? Mbps down and ? up; latency ? idle and ? while the check loaded the line.");

  // "failed" as a reason would only repeat the sentence, so it is left out; no reason at all is
  // said openly.
  const std::pair<std::optional<std::string>, std::string> reasons[] = {
      {std::nullopt, "It failed: no reason was recorded."},
      {"failed", "It failed."},
      {"timed out", "It failed: timed out."},
  };
  for (const auto& [why, sentence] : reasons) EXPECT_EQ(failed_sentence("It failed", why), sentence);

  // "later" stands for a word this tool does not know: it gets the same phrase as "starting" and
  // as no word, so a new word from the agent cannot break the sentence.
  const std::pair<std::optional<std::string>, std::string_view> waits[] = {
      {"outage", "waiting for the connection to come back from an outage"},
      {"paused", "waiting: measuring is paused"},
      {"no-network", "waiting for a network"},
      {"settling", "waiting for the Wi-Fi to settle after a recent change"},
      {"starting", "waiting to start"},
      {"later", "waiting to start"},
      {std::nullopt, "waiting to start"},
  };
  for (const auto& [word, phrase] : waits) EXPECT_EQ(waiting_phrase(word), phrase);
}

TEST(RunSpeedCheckWords, AnAnswerOfExactlyTheCapIsGiven) {
  // The check is left empty, and the expected text has no `check` member at all rather than a null
  // one.
  RunCheckAnswer a{"2026-09-21T14:13:20+00:00", RunResult::not_run, "Not run: measuring is paused.\u2026",
                   std::nullopt};
  const std::string text = R"({"asked_at":"2026-09-21T14:13:20+00:00","result":"not-run","said":"Not run: )"
                           "measuring is paused.\u2026\"}";
  const std::size_t chars = text.size() - 2;  // the ellipsis is three bytes and one character
  // The cap counts characters, not bytes: counted in bytes, the text would be two over and
  // refused.
  EXPECT_EQ(write_run_check_answer(a, chars), ToolResult(text));
  EXPECT_EQ(write_run_check_answer(a, chars - 1), ToolResult(std::unexpected(too_long_error(chars - 1))));
}

}  // namespace
}  // namespace tolvaran::mcp::tools
