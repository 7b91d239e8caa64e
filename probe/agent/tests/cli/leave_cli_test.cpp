// Enrolling and leaving from a terminal: the enrolment as read here, the prompt and its answers,
// the leave done here while holding agent.lock, and the ask of a running agent (a fake one that
// holds the lock and answers the request file on its own thread, on a fake clock).
#include "tolvaran/agent/cli/leave_cli.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/fake_agent.hpp"
#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/cli/enrol_command.hpp"
#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/wire/plan.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
namespace leave = agent::leave;
using namespace std::chrono_literals;
using test_support::FakeAgent;
using ::testing::HasSubstr;

// Calls the command functions directly, with string streams as the terminal, and checks the exit
// status, the exact wording and what the state directory holds afterwards. The leave tests write a
// real identity and history first, then swap single steps (the leave itself, the lock call, the
// pause) through one ops value before the call. While nobody holds agent.lock the substituted
// local leave runs. While a FakeAgent holds it, request and answer travel as files and the waiting
// runs on the manual clock both sides share. The enrol tests post to a loopback HTTP sink and read
// the kept name back.
constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
// The half second makes truncation visible: a leave stamped from this clock must carry
// 1'700'000'000, and rounding up would give 1'700'000'001.
constexpr double start = 1'700'000'000.5;

// Each test gets its own directory, clock and ops, and starts not enrolled until it calls enrol().
// The leave is replaced for all tests, so an enrolment made once stays in place however often a
// test leaves.
class LeaveCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    // Captures the fixture and reads local_outcome when called, so a test can change the outcome
    // between two leaves without installing a new function.
    ops.local_leave = [this](const StateDir& d, std::int64_t at) {
      local_leaves.push_back(at);
      // Run while this process holds agent.lock: a second open file cannot lock it.
      UniqueFd probe(::open((d.folder() / "agent.lock").c_str(), O_RDONLY | O_CLOEXEC));
      // flock ties a lock to the open file description, so this second descriptor conflicts even
      // within one process. Asking for EWOULDBLOCK keeps a missing file or another error from
      // counting as held.
      lock_held_during_leave = probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      return local_outcome;
    };
    local_outcome.state = leave::State::left;
    // Only text for the command to print: nothing is created at this path.
    local_outcome.set_aside = "/state/left/key-1700000000";
    // Two lines without a final line feed; the command has to add that itself before its own
    // closing lines.
    local_outcome.message = "Left Acme Fibre.\nAcme Fibre confirmed it has stopped receiving measurements.";
  }

  // Writes what a finished enrolment leaves behind. With no tenant the history is not touched
  // here, which is the case where the service's name has to come from the sink's address. A second
  // call on the same directory loads the identity that is already there.
  void enrol(std::optional<std::string> tenant = "Acme Fibre") {
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(id->set_enrolment(std::string(device), "https://sink.example.com:8443"));
    if (tenant) {
      // The store is closed at the end of this block, so the test holds no handle on the history
      // while a command runs.
      auto store = store::Store::open(dir.path() / "history.db");
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->meta_set(store::meta_key::tenant, *tenant));
    }
  }

  // `answer` is the whole of standard input: after its last character the command meets end of
  // file. `terminal` says whether that input counts as one, independently of its text.
  int unenrol(bool yes, std::string answer = "", bool terminal = true) {
    std::istringstream in(answer);
    return unenrol_command(StateDir(dir.path()), yes, "Tolvaran", Answerer{in, terminal}, Console{out, err}, ops);
  }
  // Goes past the enrolment check and the prompt of unenrol_command. On failure the error is the
  // exit status, and the explanation has already gone to `err`.
  std::expected<leave::Outcome, int> leave() { return leave_from_cli(StateDir(dir.path()), "Tolvaran", Console{out, err}, ops); }
  bool request_file() const { return fs::exists(dir.path() / "leave-request.json"); }

  test_support::TempDir dir;
  clock::ManualSource clocks{start, 100.0};
  // Built from `clocks`, so it must stay declared after it: members are initialised in the order
  // of declaration.
  LeaveOps ops = LeaveOps::real(clocks);
  leave::Outcome local_outcome;
  std::vector<std::int64_t> local_leaves;
  bool lock_held_during_leave = false;
  // Both streams gather text over all calls of a test, so loops that compare whole output empty
  // them with str("") first.
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(LeaveCli, ReadsTheEnrolmentWithoutCreatingAnything) {
  // Not being enrolled is a successful read that holds nothing, not an error, so the result and
  // the optional inside it are checked one after the other.
  auto none = read_enrolment(StateDir(dir.path()));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  enrol(std::nullopt);
  auto by_host = read_enrolment(StateDir(dir.path()));
  ASSERT_TRUE(by_host && *by_host);
  EXPECT_EQ((*by_host)->service_name, "sink.example.com:8443");
  EXPECT_EQ((*by_host)->identity.device_id(), std::string(device));

  // The name goes into the store with its outer blanks, and the reader has to give it without
  // them.
  enrol("  Acme Fibre ");
  auto by_tenant = read_enrolment(StateDir(dir.path()));
  ASSERT_TRUE(by_tenant && *by_tenant);
  EXPECT_EQ((*by_tenant)->service_name, "Acme Fibre");
}

TEST_F(LeaveCli, NotEnrolledThereIsNothingToLeave) {
  // Neither --yes nor a waiting "yes" changes the answer: the enrolment is looked at before any
  // confirmation, and its absence has a status of its own, 3.
  for (bool yes : {false, true}) {
    err.str("");
    EXPECT_EQ(unenrol(yes, "yes\n"), 3);
    EXPECT_EQ(err.str(), "this computer is not enrolled with a service, so there is nothing to leave\n");
  }
  EXPECT_TRUE(local_leaves.empty());
}

TEST_F(LeaveCli, WithoutATerminalOnlyYesLeaves) {
  enrol();
  // The "yes" is there to be read, yet must not count: without a terminal only the flag confirms.
  // The status is 2 here, while an answer of no at the prompt gives 1.
  EXPECT_EQ(unenrol(false, "yes\n", false), 2);
  EXPECT_EQ(err.str(),
            "refusing to leave Acme Fibre without confirmation: standard input is not a terminal. Run this in a "
            "terminal, or pass --yes.\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(local_leaves.empty());
  // No lock file means the refusal came before the command tried for the lock, so a refused call
  // leaves no trace in the directory.
  EXPECT_FALSE(fs::exists(dir.path() / "agent.lock"));
  auto still = read_enrolment(StateDir(dir.path()));
  ASSERT_TRUE(still && *still);

  EXPECT_EQ(unenrol(true, "", false), 0);
  EXPECT_EQ(local_leaves.size(), 1u);
}

TEST_F(LeaveCli, ThePromptLeavesOnlyOnYes) {
  enrol();
  struct Case {
    std::string answer;
    bool leaves;
  };
  // The answer is trimmed and compared without regard to case, and must then be the whole word: "
  // yes " passes, while "yess" and "y es" fail because neither a longer word nor an inner blank is
  // forgiven. "YES" shows that the line feed is optional, and "" is end of file at once, which
  // counts as no.
  const Case cases[] = {{"Y\n", true},   {" yes \n", true}, {"YES", true},    {"no\n", false},
                        {"\n", false},   {"", false},       {"yess\n", false}, {"y es\n", false}};
  for (const Case& c : cases) {
    out.str("");
    local_leaves.clear();
    const int status = unenrol(false, c.answer);
    // The prompt ends without a line feed, so in the captured text the next sentence follows
    // directly after the colon and blank.
    const std::string prompt =
        "This computer is enrolled with Acme Fibre as d_0123456789ABCDEFGHJKMNPQRS.\n"
        "Leaving means Acme Fibre stops receiving measurements from this computer. Local history stays on this "
        "computer. To enrol again you will need a new enrolment link or code.\n"
        "Leave Acme Fibre? Type yes to continue: ";
    if (c.leaves) {
      EXPECT_EQ(status, 0) << c.answer;
      // The line about the old key is there because local_outcome names a set_aside path; an
      // outcome without one prints no such line, as the running agent's answer shows further down.
      EXPECT_EQ(out.str(), prompt + local_outcome.message +
                               "\nThe old key was set aside in /state/left/key-1700000000.\n"
                               "Enrol again with: tolvaran-agent enrol --link <link>\n");
      EXPECT_EQ(local_leaves.size(), 1u) << c.answer;
    } else {
      EXPECT_EQ(status, 1) << c.answer;
      EXPECT_EQ(out.str(), prompt + "Nothing was changed.\n");
      EXPECT_TRUE(local_leaves.empty()) << c.answer;
    }
  }
}

TEST_F(LeaveCli, WithNoAgentTheLeaveRunsHereHoldingTheLock) {
  enrol();
  auto left = leave();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->message, local_outcome.message);
  // The clock stands at 1'700'000'000.5, and the leave gets whole seconds with the fraction cut
  // off.
  EXPECT_EQ(local_leaves, std::vector<std::int64_t>{1'700'000'000});
  EXPECT_TRUE(lock_held_during_leave);
  // Released afterwards: an agent may start now.
  UniqueFd probe(::open((dir.path() / "agent.lock").c_str(), O_RDONLY | O_CLOEXEC));
  // The lock file itself stays after the leave; what has to be gone is the lock on it.
  ASSERT_TRUE(probe);
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(err.str(), "");
}

TEST_F(LeaveCli, ALocalLeaveThatFailsSaysWhy) {
  enrol();
  struct Case {
    leave::State state;
    std::string message;
    int status;
    std::string said;
  };
  // The two failures are worded differently. For not_enrolled the command puts its own sentence in
  // place of the outcome's message. For failed it keeps the reason, and the words "could not
  // leave:" must appear once, not doubled with those the message already begins with.
  const Case cases[] = {
      {leave::State::not_enrolled, "This computer is not enrolled with a service.", 3,
       "could not leave: this computer is not enrolled with a service, so there is nothing to leave\n"},
      {leave::State::failed, "Could not leave: store: the database is locked", 1,
       "could not leave: store: the database is locked\n"},
  };
  for (const Case& c : cases) {
    err.str("");
    local_outcome.state = c.state;
    local_outcome.message = c.message;
    auto left = leave();
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error(), c.status);
    EXPECT_EQ(err.str(), c.said);
  }
}

TEST_F(LeaveCli, ALockFailureOtherThanBusyEndsWithTwoAndAsksNobody) {
  enrol();
  // The lock step reports an errno value. ENOLCK does not mean that another process holds the
  // lock, so it must not be read as a running agent: that would write a request and wait for an
  // answer nobody gives.
  ops.lock = [](int) { return ENOLCK; };
  auto left = leave();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), 2);
  EXPECT_EQ(err.str(), fmt::format("lock {}: {}\n", (dir.path() / "agent.lock").string(), os_error(ENOLCK)));
  EXPECT_FALSE(request_file());
  EXPECT_TRUE(local_leaves.empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(LeaveCli, AnAgentThatNeverTakesTheRequestHasItWithdrawn) {
  enrol();
  // This agent holds the lock, but its turn does nothing, so the request file is never taken.
  FakeAgent agent(dir.path(), clocks, [](double) {});
  // The command waits through ops.pause; handing it the fake agent's pause is what lets the wait
  // pass on the manual clock instead of in real time.
  ops.pause = agent.pause();
  EXPECT_EQ(unenrol(true), 1);
  EXPECT_EQ(out.str(), "Tolvaran is running; asking it to leave (this can take a few seconds)...\n");
  EXPECT_EQ(err.str(),
            "the running Tolvaran did not take the request within 30 s; nothing was changed. Quit it and run this "
            "again.\n");
  // The request must be taken back on giving up. Left in place, it could make an agent leave
  // later, after the user was told that nothing was changed.
  EXPECT_FALSE(request_file());
  // The limit has to be passed before the command gives up, and the upper bound leaves half a
  // second for the last pause: at most 30.5 s in all.
  EXPECT_GT(clocks.wall() - start, 30.0);
  EXPECT_LE(clocks.wall() - start, 30.5);
  EXPECT_TRUE(local_leaves.empty());
}

// An agent that takes the request on its first turn, says "leaving", and gives its final answer on
// its third turn (none when `last` is none).
FakeAgent::Turn answering(const fs::path& dir, std::optional<leave::Outcome> last, std::vector<leave::Request>& taken) {
  // The counter lives in the callable, so each call of answering() starts again at turn one. `dir`
  // and `last` are copies, but `taken` is a reference and has to outlive the agent that runs this.
  return [dir, last, &taken, turn = 0](double now) mutable {
    ++turn;
    if (turn == 1) {
      auto got = leave::take(StateDir(dir), static_cast<std::int64_t>(now));
      // A failed assertion only returns from this turn. `taken` then stays empty, which is why the
      // third turn checks it before using front().
      ASSERT_TRUE(got.request);
      taken.push_back(*got.request);
      leave::Outcome leaving;
      // Outcomes are matched to requests by id, so the interim and the final answer both carry the
      // id of the request just taken.
      leaving.id = got.request->id;
      // An interim state: it tells the command that the request was taken, and must not end the
      // wait.
      leaving.state = leave::State::leaving;
      ASSERT_TRUE(leave::write_outcome(StateDir(dir), leaving));
    } else if (turn == 3 && last && !taken.empty()) {
      // The id exists only once the command has made its request, so it is filled into a copy of
      // the prepared outcome here.
      leave::Outcome answer = *last;
      answer.id = taken.front().id;
      ASSERT_TRUE(leave::write_outcome(StateDir(dir), answer));
    }
  };
}

TEST_F(LeaveCli, TheRunningAgentsAnswerEndsTheWait) {
  enrol();
  leave::Outcome left_outcome;
  left_outcome.state = leave::State::left;
  left_outcome.message = "Left Acme Fibre.\nLocal history stays on this computer.";
  std::vector<leave::Request> taken;
  {
    // The enclosing block ends this agent before the loop below puts further ones on the same
    // directory, since each has to hold agent.lock.
    FakeAgent agent(dir.path(), clocks, answering(dir.path(), left_outcome, taken));
    ops.pause = agent.pause();
    EXPECT_EQ(unenrol(true), 0);
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].from, "cli");
  EXPECT_EQ(taken[0].at, 1'700'000'000);
  EXPECT_EQ(out.str(),
            "Tolvaran is running; asking it to leave (this can take a few seconds)...\n"
            "Left Acme Fibre.\nLocal history stays on this computer.\n"
            "Enrol again with: tolvaran-agent enrol --link <link>\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(local_leaves.empty());

  // An answer for another request is not this one's: its own still ends the wait.
  struct Case {
    leave::State state;
    int status;
  };
  for (const Case c : {Case{leave::State::not_enrolled, 3}, Case{leave::State::failed, 1}}) {
    // The fake agent answers with the id of taken.front(). An entry left from the previous round
    // would make it answer the wrong request, and the command would wait on until its limit.
    taken.clear();
    err.str("");
    leave::Outcome other;
    other.id = "00000000000000ff";
    // The foreign outcome says `left` on purpose of contrast: if the command took it for its own,
    // leave() would succeed and the check below would fail.
    other.state = leave::State::left;
    ASSERT_TRUE(leave::write_outcome(StateDir(dir.path()), other));
    leave::Outcome final_outcome;
    final_outcome.state = c.state;
    final_outcome.message = "Could not leave: the sink said no.";
    FakeAgent agent(dir.path(), clocks, answering(dir.path(), final_outcome, taken));
    ops.pause = agent.pause();
    auto result = leave();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.status);
    // An agent's message is printed as it stands, capital letter included, and for not_enrolled as
    // well; only a leave done here is reworded.
    EXPECT_EQ(err.str(), "Could not leave: the sink said no.\n");
  }
}

TEST_F(LeaveCli, AnAgentThatTakesTheRequestAndNeverAnswersIsGivenUpAfter75s) {
  enrol();
  std::vector<leave::Request> taken;
  FakeAgent agent(dir.path(), clocks, answering(dir.path(), std::nullopt, taken));
  ops.pause = agent.pause();
  auto result = leave();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), 1);
  // The request was taken, so the command can claim neither success nor that nothing changed; it
  // names the command that tells.
  EXPECT_EQ(err.str(),
            "the running Tolvaran took the request but has not said how it went; `tolvaran-agent enrolled` says "
            "whether this computer is still enrolled\n");
  // Counted from the start of the command, not from the interim answer: more than 75 s and at most
  // one half-second over.
  EXPECT_GT(clocks.wall() - start, 75.0);
  EXPECT_LE(clocks.wall() - start, 75.5);
  EXPECT_EQ(taken.size(), 1u);
}

// --- enrol ---

class EnrolCli : public test_support::LoopbackTest {
 protected:
  void SetUp() override {
    // This override hides the base's SetUp, so it has to be called here for the loopback fixture
    // to be set up.
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
  }
  // An empty default_sink stands for a brand without one, so a bare code then has no service to go
  // to.
  int enrol(const command::Enrol& args, std::string default_sink = "") {
    brand::BrandPack pack;
    pack.name = "Tolvaran";
    pack.default_sink = std::move(default_sink);
    return enrol_command(StateDir(dir.path()), args, pack, out, err);
  }
  test_support::TempDir dir;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(EnrolCli, RefusalsEndWithTwoAndEnrolNothing) {
  struct Case {
    command::Enrol args;
    std::string said;
  };
  // The arguments are code, sink and link in that order. An empty `said` asks only that something
  // was written to standard error, not for its wording.
  const Case cases[] = {
      {{}, "enrol needs --link, or --code with --sink\n"},
      {{std::string("ACDEFHJK"), std::nullopt, std::nullopt}, ""},  // no sink and no default sink
      {{std::nullopt, std::nullopt, std::string("ftp://sink.example.com/e/ACDEFHJK")}, ""},
  };
  for (const Case& c : cases) {
    err.str("");
    EXPECT_EQ(enrol(c.args), 2);
    if (!c.said.empty()) EXPECT_EQ(err.str(), c.said);
    else EXPECT_NE(err.str(), "");
  }
  EXPECT_EQ(out.str(), "");
  // Without identity.json none of the refused calls, which share one directory, got as far as
  // keeping an identity.
  EXPECT_FALSE(fs::exists(dir.path() / "identity.json"));
}

TEST_F(EnrolCli, AnEnrolmentPrintsItsFourLines) {
  test_support::Sink sink;
  std::string url;
  // The handler holds `url` by reference and reads it when the request arrives. It is still empty
  // here, because the address is known only after start().
  sink.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    res.set_content(fmt::format(R"({{"protocol_version":1,"device_id":"{}","tenant":{{"name":"Fibre Co"}},)"
                                R"("dashboard_url":"{}/d/abc","probe_config":{},)"
                                R"("upload":{{"interval_s":30,"max_lines":10,"max_body_bytes":65536}}}})",
                                device, url, wire::ProbeConfig::default_plan().to_json()),
                    "application/json");
  });
  sink.start();
  url = sink.url();
  const auto plan = wire::ProbeConfig::default_plan();
  ASSERT_EQ(enrol({std::string("ACDEFHJK"), std::nullopt, std::nullopt}, url), 0) << err.str();
  // The sink sends the default plan, so its version and instrument counts can be taken from the
  // same plan instead of being written out.
  EXPECT_EQ(out.str(), fmt::format("enrolled as {} with Fibre Co\n"
                                   "probe config v{} ({} internet, {} edge instrument(s))\n"
                                   "dashboard: {}/d/abc\n"
                                   "a running agent picks this up within ten seconds; if none is running, start it\n",
                                   device, plan.version, plan.internet.size(), plan.edge.size(), url));
  auto enrolment = read_enrolment(StateDir(dir.path()));
  ASSERT_TRUE(enrolment && *enrolment);
  EXPECT_EQ((*enrolment)->service_name, "Fibre Co");
}

// Every control character in `text` but the line feeds that end its lines, as "U+XXXX" words.
std::string controls_in(std::string_view text) {
  std::string found;
  // The loop has no step of its own: utf8::next moves `at` past the character it decodes.
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = utf8::next(text, at);
    // Working on code points matters for U+009B, which is the two bytes C2 9B in UTF-8 and would
    // not be seen as one character in a loop over bytes.
    if (utf8::is_control(c) && c != U'\n') found += fmt::format(" U+{:04X}", static_cast<std::uint32_t>(c));
  }
  return found;
}

TEST_F(EnrolCli, TheProvidersNameIsKeptAndShownOnlyAsTheSinksWordsAcceptIt) {
  const std::string rtl = "\xD7\xA1\xD7\x99\xD7\x91 \xD7\x90\xD7\x95\xD7\xA4\xD7\x98\xD7\x99";
  struct Case {
    const char* what;
    std::string sent;                 // the tenant's name as the sink's JSON carries it
    std::optional<std::string> kept;  // meta `tenant` afterwards, and the name shown; none: absent
  };
  // Each `sent` is a complete JSON string with its quotes, so the escapes are decoded by the
  // agent's parser. A name with a control character is dropped whole, not cleaned: "Fibre\tCo"
  // gives no name, not "FibreCo". The length cases stand on both sides of the limit, 120 kept and
  // 121 refused.
  const Case cases[] = {
      {"a plain name, trimmed", R"(" Fibre Co ")", "Fibre Co"},
      {"a bell and a line break", R"("Fibre \u0007Co\nLine2")", std::nullopt},
      {"escape sequences", R"("\u001b[2J\u001b]0;owned\u0007Fibre Co")", std::nullopt},
      {"the one-character escape introducer", R"("Fibre\u009b31mCo")", std::nullopt},
      {"a tab inside", R"("Fibre\tCo")", std::nullopt},
      {"blanks only", R"(" \t\u00a0\u3000 ")", std::nullopt},
      {"121 characters", '"' + std::string(121, 'x') + '"', std::nullopt},
      {"120 characters", '"' + std::string(120, 'x') + '"', std::string(120, 'x')},
      {"a right-to-left name", R"("\u05e1\u05d9\u05d1 \u05d0\u05d5\u05e4\u05d8\u05d9")", rtl},
  };
  std::string name;
  std::string url;
  test_support::Sink sink;
  sink.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(fmt::format(R"({{"protocol_version":1,"device_id":"{}","tenant":{{"name":{}}},)"
                                R"("probe_config":{}}})",
                                device, name, wire::ProbeConfig::default_plan().to_json()),
                    "application/json");
  });
  sink.start();
  url = sink.url();
  // The name shown when none is kept: host and port of the sink, as for an enrolment without a
  // tenant.
  const std::string host = fmt::format("127.0.0.1:{}", sink.port());
  brand::BrandPack pack;
  pack.name = "Tolvaran";
  pack.default_sink = url;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir state;
    // A name an earlier enrolment left: the new enrolment's own name, or none, replaces it.
    ASSERT_TRUE(store::Store::open(state.path() / "history.db").value().meta_set(store::meta_key::tenant, "Old Co"));
    // The handler reads `name` by reference, so it has to be set before the command sends its
    // request.
    name = c.sent;
    out.str("");
    err.str("");
    ASSERT_EQ(enrol_command(StateDir(state.path()), {std::string("ACDEFHJK"), std::nullopt, std::nullopt}, pack, out,
                            err),
              0)
        << err.str();
    const std::string shown = c.kept.value_or(host);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), fmt::format("enrolled as {} with {}", device, shown));
    EXPECT_EQ(controls_in(out.str()), "");
    // For a refused name this compares with an empty optional, so "Old Co" must be gone from the
    // store and not merely hidden from the output.
    EXPECT_EQ(store::Store::open(state.path() / "history.db").value().meta_get(store::meta_key::tenant).value(),
              c.kept);

    // Shown again from what was kept: `status`, and the name `unenrol` asks about.
    std::ostringstream status_out;
    ASSERT_EQ(status_command("Tolvaran", StateDir(state.path()), status_out, err), 0) << err.str();
    auto status = json::parse(status_out.str());
    ASSERT_TRUE(status) << status_out.str();
    const json::Value* tenant = status->find("tenant");
    // The key is present in either case; a missing name is shown as null, not by leaving the key
    // out.
    ASSERT_NE(tenant, nullptr);
    if (c.kept) {
      EXPECT_EQ(tenant->as_string(), *c.kept);
    } else {
      EXPECT_TRUE(tenant->is_null());
    }
    auto enrolment = read_enrolment(StateDir(state.path()));
    ASSERT_TRUE(enrolment && *enrolment);
    EXPECT_EQ((*enrolment)->service_name, shown);
  }
}

}  // namespace
}  // namespace tolvaran::cli
