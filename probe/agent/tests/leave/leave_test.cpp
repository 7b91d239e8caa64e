// Leaving the sink outside the daemon: the answer's classification, telling a loopback sink with
// its one retry, the local part with its one transaction, and the outcome words.
#include "tolvaran/agent/leave/leave.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::TempDir;
using wire::WireError;
using Kind = LeaveAnswer::Kind;

// The expected left.json text and the identity that enrol() writes both use this id, and the JSON
// spells it out in full, so the two must change together.
constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";

// A loopback sink that answers each POST with the next scripted answer (the last one again when
// the script runs out) and counts them.
class LeaveSink {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"left":true})";
    std::string retry_after;
  };
  // The script must hold at least one answer, since front() on an empty deque is undefined. The
  // handler is registered before start(), so the first request already finds it.
  explicit LeaveSink(std::deque<Answer> script) : script_(std::move(script)) {
    sink_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      sink_.record(req);
      // The handler runs on the server's threads, so taking the next answer from the script is
      // guarded.
      std::lock_guard hold(lock_);
      // This is a copy, because pop_front() below destroys the element it came from.
      const Answer a = script_.front();
      // The last answer stays in the deque. With one answer scripted, each POST gets that one;
      // with two, the first POST gets the first and the later ones the second.
      if (script_.size() > 1) script_.pop_front();
      res.status = a.status;
      // An empty retry_after sends no header at all, rather than a header with an empty value.
      if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
      res.set_content(a.body, "application/json");
    });
    sink_.start();
  }
  std::string url() const { return sink_.url(); }
  std::size_t asked() { return sink_.seen().size(); }

 private:
  test_support::Sink sink_;
  std::mutex lock_;
  std::deque<Answer> script_;
};

class Leaving : public test_support::LoopbackTest {
 protected:
  // The identity and store work in the tests comes after crypto::init(), so a failed init stops
  // the test here.
  void SetUp() override {
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
  }
  // An enrolled state directory with a queue of two lines and every key a leave clears.
  void enrol(const std::string& sink_url) {
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(id->set_enrolment(std::string(device), sink_url));
    // This handle closes when enrol() returns; tests and keys_left() open their own through
    // history().
    auto s = history();
    for (std::string_view k : store::meta_key::deleted_on_leave) ASSERT_TRUE(s.meta_set(k, "x"));
    // Set after the loop, so the placeholder "x" cannot overwrite the name that the outcome texts
    // and the folder name are checked against.
    ASSERT_TRUE(s.meta_set(store::meta_key::tenant, "Acme Fibre"));
    // A key outside the cleared set, there to show that a leave does not wipe the whole table.
    ASSERT_TRUE(s.meta_set(store::meta_key::notices, "kept"));
    ASSERT_TRUE(s.queue_push(100, "a"));
    ASSERT_TRUE(s.queue_push(101, "b"));
  }
  // Each call opens a fresh handle on the same database. value() throws when the open fails, so a
  // test cannot go on with a broken store.
  store::Store history() { return std::move(store::Store::open(dir.path() / "history.db").value()); }
  std::size_t keys_left() {
    auto s = history();
    std::size_t n = 0;
    // meta_get can fail or find nothing, and value_or folds both into "absent", so a key is
    // counted when it was read and has a value.
    for (std::string_view k : store::meta_key::deleted_on_leave) n += s.meta_get(k).value_or(std::nullopt) ? 1 : 0;
    return n;
  }

  TempDir dir;
};

TEST(LeaveAnswerOf, EachResultHasItsAnswer) {
  struct Case {
    LeaveResult result;
    LeaveAnswer want;
  };
  // A result holds either a bool, which is the service's own yes or no, or a wire error. The plain
  // false becomes unreached, as does a rate limit, so neither counts as a confirmed leave.
  const Case cases[] = {
      {true, LeaveAnswer::confirmed()},
      {false, LeaveAnswer::unreached("the service answered without confirming it")},
      {std::unexpected(WireError(WireError::SignatureRejected{})), LeaveAnswer::not_recognised()},
      {std::unexpected(WireError(WireError::DeviceRevoked{})), LeaveAnswer::already_stopped()},
      {std::unexpected(WireError(WireError::DeviceRemoved{"operator"})),
       LeaveAnswer::removed(leave::RemovalReason::from_wire("operator"))},
      {std::unexpected(WireError(WireError::DeviceRemoved{})), LeaveAnswer::removed({})},
      {std::unexpected(WireError(WireError::RateLimited{30})),
       LeaveAnswer::unreached(WireError(WireError::RateLimited{30}).text())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leave_answer_of(c.result), c.want) << c.want.word();
  }
}

// A rate limit that still fits in the 20 s gets one more try after its delay; a longer one is
// given back as it came.
TEST_F(Leaving, ARateLimitIsWaitedOutOnceWhenItFitsTheWindow) {
  struct Case {
    std::string retry_after;
    std::size_t asks;
    bool confirmed;
    std::chrono::seconds waited;
  };
  // With "5" the delay fits the window: two requests, five seconds waited, confirmed by the second
  // answer. With "30" it exceeds 20 s: one request, no waiting, and the rate limit comes back as
  // the error.
  for (const Case& c : {Case{"5", 2, true, std::chrono::seconds(5)}, Case{"30", 1, false, std::chrono::seconds(0)}}) {
    // A new sink for each case restarts the count at zero. The second answer, {}, takes the
    // defaults of Answer: status 200 and {"left":true}.
    LeaveSink sink(std::deque<LeaveSink::Answer>{{429, R"({"error":"rate_limited"})", c.retry_after}, {}});
    clock::ManualSource clocks(1'700'000'000.0, 100.0);
    clocks.jump_on_wait(true);
    // No enrol() is needed, because the address and the device id are handed to tell_sink
    // directly.
    const auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id);
    const clock::Instant start = clocks.mono();
    const LeaveResult result = leave::tell_sink(sink.url(), *id, device, clocks);
    EXPECT_EQ(sink.asked(), c.asks) << c.retry_after;
    EXPECT_EQ(result.has_value(), c.confirmed) << c.retry_after;
    if (!c.confirmed) {
      EXPECT_TRUE(result.error().is<WireError::RateLimited>());
    }
    // The wait is read from the manual clock, so it can be compared exactly instead of within a
    // tolerance.
    EXPECT_EQ(clocks.mono() - start, c.waited) << c.retry_after;
  }
}

TEST_F(Leaving, AConfirmedLeaveClearsTheEnrolmentAndKeepsARecordBesideTheKey) {
  // Nothing has to listen on this address: leave_locally receives the sink's answer as an
  // argument.
  enrol("http://127.0.0.1:9");
  auto s = history();
  auto left = leave::leave_locally(StateDir(dir.path()), s, Enrolment{std::string(device), "http://127.0.0.1:9"},
                                   LeaveAnswer::confirmed(), 1'700'000'123);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->dropped, 2);
  EXPECT_EQ(left->tenant, "Acme Fibre");
  // The folder name is the tenant without its space, a hyphen and the time passed in: "Acme Fibre"
  // and 1700000123 give AcmeFibre-1700000123.
  EXPECT_EQ(left->set_aside, dir.path() / "left" / "AcmeFibre-1700000123");
  // The fallback of -1 keeps a failed read from passing as an empty queue.
  EXPECT_EQ(s.queue_len().value_or(-1), 0);
  EXPECT_EQ(keys_left(), 0u);
  EXPECT_EQ(s.meta_get(store::meta_key::notices).value_or(std::nullopt), "kept") << "only the enrolment's keys go";
  // Together with the next line this shows that the key is moved, not copied: gone from the state
  // directory and present in the folder set aside.
  EXPECT_FALSE(fs::exists(dir.path() / "identity.key"));
  EXPECT_TRUE(fs::exists(left->set_aside / "identity.key"));
  // Compared as exact text, so key order, the two-space indent and the missing final newline are
  // all part of the expectation.
  EXPECT_EQ(slurp(left->set_aside / "left.json"),
            "{\n  \"sink\": \"http://127.0.0.1:9\",\n  \"device_id\": \"d_0123456789ABCDEFGHJKMNPQRS\",\n"
            "  \"left_at\": 1700000123,\n  \"sink_confirmed\": true,\n  \"answer\": \"confirmed\"\n}");
}

// The set-aside fails ("left" is a plain file): the queue and the fourteen keys stay as they were,
// and the sentence says the computer is still enrolled.
TEST_F(Leaving, AKeyThatCannotBeSetAsideLeavesTheEnrolmentWhole) {
  enrol("http://127.0.0.1:9");
  // A plain file where the folder belongs makes setting the key aside fail.
  test_support::put_file(dir.path() / "left", "not a folder");
  auto s = history();
  auto left = leave::leave_locally(StateDir(dir.path()), s, Enrolment{std::string(device), "http://127.0.0.1:9"},
                                   LeaveAnswer::confirmed(), 1'700'000'123);
  ASSERT_FALSE(left);
  ASSERT_TRUE(left.error().sentence);
  EXPECT_EQ(*left.error().sentence, "The service was told, but the old key could not be set aside (" +
                                        (dir.path() / "left").string() +
                                        " is not a directory); this computer is still enrolled");
  // Both queued lines and all the keys survive, which holds because the key is set aside before
  // anything is cleared. Clearing first would leave a half-enrolled computer after this failure.
  EXPECT_EQ(s.queue_len().value_or(-1), 2);
  // This is the size of deleted_on_leave, so adding a key to that list or removing one changes the
  // number.
  EXPECT_EQ(keys_left(), 14u);
  EXPECT_TRUE(fs::exists(dir.path() / "identity.key"));
  // An error that carries a sentence becomes the state failed, with the sentence placed after
  // "Could not leave: ". Without one the state is not_enrolled, as the next test shows.
  const leave::Outcome out = leave_failure("r1", 5, left.error());
  EXPECT_EQ(out.state, leave::State::failed);
  EXPECT_TRUE(out.message.starts_with("Could not leave: The service was told, but the old key")) << out.message;
}

TEST_F(Leaving, NoEnrolmentIsRefusedWithoutASentence) {
  auto s = history();
  // Both halves are required: nothing at all, a device without a sink, and a sink without a device
  // are each refused, even though the answer passed in is confirmed.
  for (const Enrolment& e : {Enrolment{}, Enrolment{std::string(device), std::nullopt},
                             Enrolment{std::nullopt, "http://127.0.0.1:9"}}) {
    auto left = leave::leave_locally(StateDir(dir.path()), s, e, LeaveAnswer::confirmed(), 1);
    ASSERT_FALSE(left);
    EXPECT_FALSE(left.error().sentence);
    EXPECT_EQ(left.error().text(), "this computer is not enrolled with a service, so there is nothing to leave");
    const leave::Outcome out = leave_failure("r1", 7, left.error());
    EXPECT_EQ(out.state, leave::State::not_enrolled);
    EXPECT_EQ(out.message, "This computer is not enrolled with a service.");
    EXPECT_EQ(out.at, 7);
  }
}

TEST(LeaveOutcomeText, FourLinesNamingTheServiceAndWhatItWasTold) {
  struct Case {
    LeaveAnswer answer;
    std::optional<std::string> tenant;
    std::string name, sentence;
  };
  // The name is the tenant unless that is missing or blank; then it is the host and port of the
  // sink address, so " " gives sink.example:8443. An unreached answer with an empty reason drops
  // the parentheses too.
  const Case cases[] = {
      {LeaveAnswer::confirmed(), "Acme", "Acme",
       "Acme confirmed it has stopped receiving measurements from this computer."},
      {LeaveAnswer::already_stopped(), " ", "sink.example:8443",
       "sink.example:8443 had already stopped receiving measurements from this computer."},
      {LeaveAnswer::not_recognised(), "Acme", "Acme",
       "Acme did not recognise this computer, so it may already have been removed. If the account still lists it, "
       "remove it there."},
      {LeaveAnswer::unreached("no answer in 25 s"), "Acme", "Acme",
       "Acme could not be told (no answer in 25 s), so the account still lists this computer. Remove it there."},
      {LeaveAnswer::unreached(""), "Acme", "Acme",
       "Acme could not be told, so the account still lists this computer. Remove it there."},
      {LeaveAnswer::removed({}), std::nullopt, "sink.example:8443", "sink.example:8443 had already removed this computer."},
  };
  for (const Case& c : cases) {
    // The last two values must come back unchanged, as out.set_aside and out.at.
    const LeftLocally left{"https://sink.example:8443", std::string(device), c.tenant, c.answer, 3, "/s/left/x-1", 42};
    const leave::Outcome out = leave_outcome_text("r9", left);
    EXPECT_EQ(out.message, "Left " + c.name + ".\n" + c.sentence +
                               "\nLocal history stays on this computer; nothing from before is sent to any service."
                               "\nTo enrol again you need a new enrolment link or code.");
    EXPECT_EQ(out.state, leave::State::left);
    EXPECT_EQ(out.id, "r9");
    EXPECT_EQ(out.at, 42);
    EXPECT_EQ(out.answer, c.answer.record());
    EXPECT_EQ(out.set_aside, "/s/left/x-1");
  }
}

// The whole leave from the command line: the sink told, the local part done and the outcome in
// leave-result.json; a second leave finds nothing to leave.
TEST_F(Leaving, LeaveOutsideTheDaemonTellsTheSinkAndWritesTheOutcome) {
  LeaveSink sink(std::deque<LeaveSink::Answer>{LeaveSink::Answer{}});
  // leave() is given no address, so it has to find the sink in the enrolment stored here.
  enrol(sink.url());
  clock::ManualSource clocks(1'700'000'200.0, 100.0);
  const leave::Outcome out = leave::leave(StateDir(dir.path()), 1'700'000'200, clocks);
  EXPECT_EQ(sink.asked(), 1u);
  EXPECT_EQ(out.state, leave::State::left) << out.message;
  EXPECT_TRUE(out.message.starts_with("Left Acme Fibre.\nAcme Fibre confirmed")) << out.message;
  // What the caller gets and what is read back from disk must be the same outcome.
  EXPECT_EQ(leave::read_outcome(StateDir(dir.path())), out);
  EXPECT_EQ(history().queue_len().value_or(-1), 0);

  const leave::Outcome again = leave::leave(StateDir(dir.path()), 1'700'000'201, clocks);
  EXPECT_EQ(again.state, leave::State::not_enrolled);
  // The count stays at one: the missing enrolment is noticed before any request is made.
  EXPECT_EQ(sink.asked(), 1u);
}

// A sink address that is refused is never asked: the computer still leaves, unreached.
TEST_F(Leaving, ARefusedSinkAddressIsNotAskedAndTheComputerStillLeaves) {
  enrol("http://sink.example.com");
  clock::ManualSource clocks(1'700'000'200.0, 100.0);
  const leave::Outcome out = leave::leave(StateDir(dir.path()), 1'700'000'200, clocks);
  EXPECT_EQ(out.state, leave::State::left) << out.message;
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(out.answer->kind, Kind::unreached);
  // The open parenthesis shows that a reason is given, without fixing its wording. The name comes
  // from the tenant stored by enrol().
  EXPECT_NE(out.message.find("Acme Fibre could not be told ("), std::string::npos) << out.message;
}

}  // namespace
}  // namespace tolvaran::agent
