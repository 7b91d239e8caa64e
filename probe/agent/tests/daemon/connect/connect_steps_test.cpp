// Connecting from the panel inside the daemon, on fake dependencies: sink jobs whose enrolments
// and pairing asks answer what the test scripts, when it scripts it, on fake time.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/fake_deps.hpp"
#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/connect/panel_connect.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
using wire::PairAnswer;
using wire::WireError;

// Whole seconds, so the cast to a request's integer time loses nothing, and half-second steps
// added to it stay exact in a double; that is why the tests compare times with EXPECT_EQ.
constexpr double t0 = 1'700'000'000.0;
// Written without a trailing "/", while make() lists the service with one, so each sign-in asked
// with this spelling also relies on the match that ignores trailing slashes.
constexpr std::string_view home = "https://home.example.net";

// Sink jobs whose enrolments and pairing asks are held open until the test answers them.
class ScriptedJobs final : public SinkJobs {
 public:
  // The base class gets a thread starter that reports success without running the body, so no
  // worker thread can start here.
  ScriptedJobs() : SinkJobs([](std::string_view, ThreadBody) -> std::expected<void, ThreadError> { return {}; }) {}

  // Entry i of enrolled_with and entry i of enrol_answers belong to the same job, so a test
  // answers a job by the index at which it was recorded.
  Receiver<enrol::EnrolResult> enrol(enrol::EnrolJob job) override {
    enrolled_with.push_back(job.sink_url + " " + job.code);
    auto [tx, rx] = one_shot<enrol::EnrolResult>();
    enrol_answers.push_back(std::move(tx));
    return std::move(rx);
  }
  // With a script, the answer is already in the channel when the receiver is returned, and the
  // daemon acts on it at a later tick.
  Receiver<PairResult> pair(std::string home_service, std::string secret, wire::ClientOptions) override {
    asked.push_back(home_service);
    secrets.push_back(secret);
    auto [tx, rx] = one_shot<PairResult>();
    if (pair_script.empty()) {
      pair_answers.push_back(std::move(tx));  // silent until the test answers
    } else {
      tx.send(pair_script.front());
      // The last entry is never popped: a script of one answers every ask the same way, and a
      // script of two gives its second answer to the second ask and all later ones.
      if (pair_script.size() > 1) pair_script.pop_front();
    }
    return std::move(rx);
  }

  std::vector<std::string> enrolled_with;
  std::vector<Sender<enrol::EnrolResult>> enrol_answers;
  std::vector<std::string> asked, secrets;
  std::vector<Sender<PairResult>> pair_answers;
  std::deque<PairResult> pair_script;
};

// A tick at `t` with no time passing on the daemon's awake clock: the clock check is not what
// these tests are about, so each tick is taken as a first one.
void tick(Daemon& d, double t) {
  // This has to come before tick(). The tests jump by many seconds, for example from t0 to t0 +
  // 20, while the awake clock stands still, and a difference of more than 2 s between the two
  // would count as a wall-clock step.
  peer(peer(d).clock_watch()).forget_previous();
  d.tick(t);
}

class ConnectSteps : public ::testing::Test {
 protected:
  // A sign-in draws a random pairing secret, which needs the crypto library initialised first.
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  // Builds the daemon on the fixture's folder and on the same ScriptedJobs object the test holds,
  // so scripts set before or after this call both reach it.
  std::unique_ptr<Daemon> make() {
    Deps d = fakes.deps();
    d.jobs = jobs;
    auto made = Daemon::restore(config, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true), std::move(d),
                                tray::TrayShared::make());
    // Throws because gtest's ASSERT macros only work in functions that return void; the exception
    // still fails the test with the error's text.
    if (!made) throw std::runtime_error(made.error());
    peer(*made).home_services() = {brand::HomeService{"Europe", std::string(home) + "/", {}}};
    return std::move(*made);
  }
  // Only writes the request file. Nothing happens until a tick reads it, so each ask is followed
  // by a tick.
  void ask(const connect::Request& r) {
    ASSERT_TRUE(requestfile::write(StateDir(dir.path()), connect::request_file, r.to_json()));
  }
  // The code is written with its dash, and the job must receive it without: "ACDE-FHJK" becomes
  // "ACDEFHJK".
  void ask_code(std::string_view server, std::string_view id = "c1", double at = t0) {
    ask(connect::Request{std::string(id), static_cast<std::int64_t>(at), requestfile::Asker::panel, "ACDE-FHJK",
                         std::string(server), false});
  }
  // A sign-in is told apart by its last field being true; it carries no code, since the home
  // service supplies one on approval.
  void ask_sign_in(std::string_view server, std::string_view id = "s1", double at = t0) {
    ask(connect::Request{std::string(id), static_cast<std::int64_t>(at), requestfile::Asker::panel, "",
                         std::string(server), true});
  }
  // Gives a default Outcome when none can be read, so a missing file shows up as a failed
  // comparison in the test.
  connect::Outcome outcome() { return connect::read_outcome(StateDir(dir.path())).value_or(connect::Outcome{}); }
  static enrol::Enrolled enrolled(std::string sink) {
    return enrol::Enrolled{"d_0123456789ACDEFHJKJKMNPQRS", std::move(sink), "Acme Fibre", std::nullopt, 3, 4, 0};
  }

  TempDir dir;
  config::AgentConfig config;
  testing::FakeDeps fakes{t0};
  std::shared_ptr<ScriptedJobs> jobs = std::make_shared<ScriptedJobs>();
};

// Takes two ticks: the first reads the request and starts the job, the second finds the answer and
// writes the final outcome.
TEST_F(ConnectSteps, ACodeWithItsServerEnrolsAndSaysWhereItConnected) {
  auto d = make();
  ask_code("http://127.0.0.1:8080");
  tick(*d, t0);
  EXPECT_EQ(outcome().state, connect::State::connecting);
  EXPECT_EQ(outcome().id, "c1");
  ASSERT_EQ(jobs->enrolled_with.size(), 1u);
  EXPECT_EQ(jobs->enrolled_with[0], "http://127.0.0.1:8080 ACDEFHJK");
  jobs->enrol_answers[0].send(enrolled("http://127.0.0.1:8080"));
  tick(*d, t0 + 0.5);
  const connect::Outcome out = outcome();
  EXPECT_EQ(out.state, connect::State::connected);
  EXPECT_EQ(out.message, "Connected to Acme Fibre.");
  EXPECT_EQ(out.service, "Acme Fibre");
  // The first tick already reloaded the enrolment at t0, and the regular reload is 10 s apart, so
  // t0 + 0.5 shows that connecting itself caused this one.
  EXPECT_EQ(peer(peer(d).enrolment()).last_reload(), t0 + 0.5);
}

// An enrolment not answered within 40 s fails with the seconds it waited; its late answer is
// dropped, and a request that came meanwhile is taken once it ended.
TEST_F(ConnectSteps, AnEnrolmentAnsweredTooLateFails) {
  log::Capture logs;
  auto d = make();
  ask_code("http://127.0.0.1:8080");
  tick(*d, t0);
  // Written while c1 is still waiting. It must neither replace c1 nor start a second job, so the
  // outcome keeps c1's id and one job stays recorded.
  ask_code("http://127.0.0.1:8080", "c2", t0 + 20.0);
  tick(*d, t0 + 20.0);
  // Exactly 40 s is still within the limit; the wait has to exceed it, which the tick at 41 s
  // does.
  tick(*d, t0 + 40.0);
  EXPECT_EQ(outcome().id, "c1");
  EXPECT_EQ(outcome().state, connect::State::connecting);
  EXPECT_EQ(jobs->enrolled_with.size(), 1u);
  tick(*d, t0 + 41.0);
  // One tick both fails c1 and takes up c2, whose outcome replaces c1's in the file. The failure
  // of c1 can therefore only be seen in the log.
  EXPECT_TRUE(logs.sink().contains("connect: failed (no answer from the server in 41 s; try again)"));
  EXPECT_FALSE(jobs->enrol_answers[0].send(enrolled("http://127.0.0.1:8080"))) << "nobody waits for it";
  EXPECT_EQ(outcome().id, "c2");
  EXPECT_EQ(jobs->enrolled_with.size(), 2u);
  // The words for the person are checked by calling connect_failure directly, since c1's outcome
  // file is already overwritten. The log's text gains a capital letter and a full stop.
  EXPECT_EQ(connect_failure("c1", 5, enrol::EnrolError::Other{"no answer from the server in 41 s; try again"}).message,
            "No answer from the server in 41 s; try again.");
}

// Three refusals on one daemon, each written in the tick that takes the request, without any job
// being started.
TEST_F(ConnectSteps, RequestsThatCannotBeSentFailInWordsForThePerson) {
  auto d = make();
  peer(peer(d).enrolment()).hold("d_0123456789ACDEFHJKJKMNPQRS", "http://127.0.0.1:8443");
  ask_code("http://127.0.0.1:9");
  tick(*d, t0);
  EXPECT_EQ(outcome().message, "This computer is already connected to 127.0.0.1:8443.");
  EXPECT_EQ(outcome().state, connect::State::failed);

  // Drops the device id but keeps the sink address: without an id the computer no longer counts as
  // connected, so the next request gets as far as the leave in flight.
  peer(peer(d).enrolment()).hold(std::nullopt, "http://127.0.0.1:8443");
  auto [leave_tx, leave_rx] = one_shot<LeaveResult>();  // a leave still waiting for its sink
  peer(peer(d).leaving()).in_flight_on(std::move(leave_rx), t0, LeaveAsker{});
  ask_code("http://127.0.0.1:9", "c2", t0 + 2.0);
  tick(*d, t0 + 2.0);
  EXPECT_EQ(outcome().message, "This computer is leaving its service; try again in a minute.");
  leave_tx.send(LeaveResult(false));  // the leave ends at the next tick, before the next request is taken

  ask_code("", "c3", t0 + 4.0);
  tick(*d, t0 + 4.0);
  EXPECT_EQ(outcome().message, "Type the server address that came with the code, or paste the whole link.");
  EXPECT_TRUE(jobs->enrolled_with.empty());
}

TEST_F(ConnectSteps, ASignInOpensThePageAndAsksEveryThreeSecondsUntilItGivesUp) {
  log::Capture logs;
  // The single entry repeats, so every ask is told to wait and only the time limit can end the
  // sign-in.
  jobs->pair_script = {PairAnswer{PairAnswer::Waiting{}}};
  auto d = make();
  ask_sign_in(home);  // the brand lists it with a trailing "/"
  tick(*d, t0);
  const connect::Outcome signing = outcome();
  EXPECT_EQ(signing.state, connect::State::signing_in);
  EXPECT_EQ(signing.message, "Finish in your browser: sign in, then add this computer.");
  ASSERT_TRUE(signing.open);
  EXPECT_TRUE(signing.open->starts_with(std::string(home) + "/")) << *signing.open;
  ASSERT_EQ(jobs->asked.size(), 1u) << "the first ask goes out in the same tick";
  EXPECT_EQ(jobs->asked[0], std::string(home) + "/");
  EXPECT_EQ(jobs->secrets[0].size(), 64u);
  EXPECT_TRUE(logs.sink().contains("connect: signing in to home.example.net (request s1)"));

  std::vector<double> asks{t0};
  std::size_t seen = 1;
  double t = t0;
  // The bound of 1000 s keeps the loop from running forever if the sign-in never gives up; the
  // check on t below would then fail.
  while (outcome().state == connect::State::signing_in && t < t0 + 1000.0) {
    t += 0.5;
    tick(*d, t);
    if (jobs->asked.size() > seen) {
      asks.push_back(t);
      seen = jobs->asked.size();
    }
  }
  ASSERT_GT(asks.size(), 3u);
  // The 3 s run from one ask to the next, not from the answer: the ask at t0 is answered by the
  // tick at t0 + 0.5, yet the next one goes out at t0 + 3.
  for (std::size_t i = 1; i < asks.size(); ++i) EXPECT_EQ(asks[i] - asks[i - 1], 3.0) << i;
  // At t0 + 900 the sign-in is still alive because the limit must be exceeded, so it ends one
  // half-second tick later.
  EXPECT_EQ(t, t0 + 900.5) << "ended once more than 900 s passed";
  EXPECT_EQ(outcome().state, connect::State::failed);
  EXPECT_EQ(outcome().message, "Nobody added this computer in 15 minutes. Try again.");
  EXPECT_FALSE(peer(peer(d).panel_connect()).sign_in());
}

// No pairing script is set, so the first ask stays unanswered throughout and the cancel has to end
// a sign-in whose ask is still in flight.
TEST_F(ConnectSteps, OnlyACancelForTheSignInsOwnRequestEndsIt) {
  auto d = make();
  ask_sign_in(home);
  tick(*d, t0);
  ASSERT_TRUE(connect::write_cancel(StateDir(dir.path()), "another", static_cast<std::int64_t>(t0)));
  tick(*d, t0 + 2.0);
  EXPECT_EQ(outcome().state, connect::State::signing_in);
  EXPECT_TRUE(peer(peer(d).panel_connect()).sign_in());
  // Written just after the read at t0 + 2, so it goes unseen at t0 + 3 and takes effect at t0 + 4.
  ASSERT_TRUE(connect::write_cancel(StateDir(dir.path()), "s1", static_cast<std::int64_t>(t0)));
  tick(*d, t0 + 3.0);
  EXPECT_TRUE(peer(peer(d).panel_connect()).sign_in()) << "the cancel file is read at most every 2 s";
  tick(*d, t0 + 4.0);
  EXPECT_EQ(outcome().state, connect::State::cancelled);
  EXPECT_EQ(outcome().message, "Cancelled. Nothing was changed.");
  EXPECT_FALSE(peer(peer(d).panel_connect()).sign_in());
}

// Trailing slashes are ignored however many there are, but the rest is compared exactly, so a host
// name in capitals is refused before any ask is sent.
TEST_F(ConnectSteps, AHomeServiceMatchesWithoutTrailingSlashesButNotInAnotherCase) {
  auto d = make();
  ask_sign_in("https://HOME.example.net");
  tick(*d, t0);
  EXPECT_EQ(outcome().state, connect::State::failed);
  EXPECT_EQ(outcome().message, "This build cannot sign in there; paste a link or code instead.");
  EXPECT_TRUE(jobs->asked.empty());
  ask_sign_in(std::string(home) + "//", "s2", t0 + 2.0);
  tick(*d, t0 + 2.0);
  EXPECT_EQ(outcome().state, connect::State::signing_in);
}

// The home service approves: its code is enrolled with at the home service as the sink.
TEST_F(ConnectSteps, AnApprovedSignInEnrolsWithTheCodeItGave) {
  jobs->pair_script = {PairAnswer{PairAnswer::Approved{"ACDEFHJK", "Acme Fibre"}}};
  auto d = make();
  ask_sign_in(home);
  tick(*d, t0);
  // The approval was waiting in the channel since the first tick; this one reads it, ends the
  // sign-in and starts the enrolment, which stays unanswered, so the state remains "connecting".
  tick(*d, t0 + 0.5);
  EXPECT_EQ(outcome().state, connect::State::connecting);
  // The job gets the address without the trailing "/" of the listed service.
  ASSERT_EQ(jobs->enrolled_with, std::vector<std::string>{std::string(home) + " ACDEFHJK"});
  EXPECT_FALSE(peer(peer(d).panel_connect()).sign_in());
}

TEST_F(ConnectSteps, ASignInEndsInTheWordsOfHowItEnded) {
  struct Case {
    PairResult answer;
    std::string message;
  };
  const Case cases[] = {
      {PairAnswer{PairAnswer::Cancelled{}}, "The setup was cancelled on the home's page. Try again to add this computer."},
      {std::unexpected(WireError(WireError::UpdateRequired{})),
       "home.example.net needs a newer " + config::brand_pack().name + " to sign in. Update, or paste a link or code."},
      {std::unexpected(WireError(WireError::CodeInvalid{})),
       "home.example.net cannot connect computers by sign-in. Paste a link or code instead."},
  };
  for (const Case& c : cases) {
    // Replaced, not appended to: the last entry of a script is never popped, so the previous
    // case's answer would otherwise be given again.
    jobs->pair_script = {c.answer};
    auto d = make();
    ask_sign_in(home);
    tick(*d, t0);
    tick(*d, t0 + 0.5);
    EXPECT_EQ(outcome().state, connect::State::failed);
    EXPECT_EQ(outcome().message, c.message);
  }
}

// A failing home service is asked again after 9 s, a rate-limited one after its Retry-After (at
// most 60 s); one retry line per sign-in.
TEST_F(ConnectSteps, TransientFailuresAreAskedAgainLater) {
  log::Capture logs;
  jobs->pair_script = {std::unexpected(WireError(WireError::NetworkFailure("refused"))),
                       std::unexpected(WireError(WireError::RateLimited{600}))};
  auto d = make();
  ask_sign_in(home);
  tick(*d, t0);
  // The 9 s count from the tick that saw the failure, not from the ask: 0.5 + 9 = 9.5, so the tick
  // at t0 + 9 must send nothing.
  tick(*d, t0 + 0.5);  // the failure: next ask at t0 + 9.5
  tick(*d, t0 + 9.0);
  EXPECT_EQ(jobs->asked.size(), 1u);
  tick(*d, t0 + 9.5);
  EXPECT_EQ(jobs->asked.size(), 2u);
  // The service asks for 600 s, which is cut to 60, and 10 + 60 = 70: nothing at t0 + 69.5, the
  // third ask at t0 + 70.
  tick(*d, t0 + 10.0);  // rate limited: next ask 60 s on
  tick(*d, t0 + 69.5);
  EXPECT_EQ(jobs->asked.size(), 2u);
  tick(*d, t0 + 70.0);
  EXPECT_EQ(jobs->asked.size(), 3u);
  std::size_t lines = 0;
  // Two asks have failed by now, for different reasons, yet the sign-in logs its retry just once.
  for (const auto& r : logs.sink().records()) lines += r.message.find("asking again") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1u);
}

// The real "pair" worker asks a loopback home service once.
class PairWorker : public test_support::LoopbackTest {};

TEST_F(PairWorker, AsksTheHomeServiceOnce) {
  test_support::Sink service;
  service.server().Post("/v1/pair", [&](const httplib::Request& req, httplib::Response& res) {
    service.record(req);
    res.set_content(R"({"state":"waiting"})", "application/json");
  });
  service.start();
  // Called directly, so it runs on the test's own thread and the result is there when it returns.
  const PairResult got = pair_worker(service.url(), std::string(64, 'a'), {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, PairAnswer{PairAnswer::Waiting{}});
  // "Waiting" is handed back as a result and not retried here; repeating the ask is the sign-in's
  // task.
  EXPECT_EQ(service.seen().size(), 1u);
}

}  // namespace
}  // namespace tolvaran::agent
