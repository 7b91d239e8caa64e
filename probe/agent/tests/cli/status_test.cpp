// The status, live and enrolled commands and the sorted pretty printer they share.
#include "tolvaran/agent/cli/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_files.hpp"
#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/testing/fake_agent_service.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A text that fails to parse marks the test failed and yields a null value, so the caller still
// gets something to look at. The check is an EXPECT because ASSERT can only return from a function
// with no result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(PrettySorted, OrdersKeysByBytesAtEveryDepthKeepsArraysAndTheLastOfARepeatedKey) {
  // Byte order puts the capitals first ("Z" before "a", "B" before "z") and "é" last, since its
  // first UTF-8 byte is above every ASCII letter. The second "b" wins with 2, and 1.0 keeps its
  // fraction.
  const json::Value v =
      parse(R"({"b":1,"a":{"z":[3,{"y":true,"x":null}],"B":"t"},"b":2,"e":{},"f":[],"é":1.0,"Z":-1})");
  EXPECT_EQ(json::pretty_sorted(v), R"({
  "Z": -1,
  "a": {
    "B": "t",
    "z": [
      3,
      {
        "x": null,
        "y": true
      }
    ]
  },
  "b": 2,
  "e": {},
  "f": [],
  "é": 1.0
})");
}

TEST(SinkUnreachableText, WordsTheTimeOfDayInUtcOrLeavesItOut) {
  // 1700000000 is 80000 seconds past midnight UTC, which is 22 hours, 13 minutes and 20 seconds;
  // the seconds are dropped.
  EXPECT_EQ(sink_unreachable_text(1700000000, 4), "sink unreachable since 22:13 UTC (4 failed uploads)");
  EXPECT_EQ(sink_unreachable_text(std::nullopt, 4), "sink unreachable (4 failed uploads)");
}

TEST(MetaNumbers, TakeOneSignAndRefuseEverythingElse) {
  EXPECT_EQ(meta_signed("+7"), 7);
  EXPECT_EQ(meta_signed("-7"), -7);
  EXPECT_EQ(meta_signed("9223372036854775807"), INT64_MAX);
  // The long number is one above INT64_MAX and must be refused, not wrapped or clamped. A leading
  // space, a second sign and trailing letters are refused as well.
  for (std::string_view bad : {"7x", "", "+", "-", "++7", "+-7", "--7", " 7", "9223372036854775808", "0x10"}) {
    EXPECT_EQ(meta_signed(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(meta_unsigned("+4"), 4u);
  EXPECT_EQ(meta_unsigned("4294967295"), 4294967295u);
  // 4294967296 is one past the 32-bit limit accepted above. A minus sign gives no value at all, so
  // "-4" cannot turn into a huge count.
  for (std::string_view bad : {"-4", "4294967296", "4.0", "", "++4"}) EXPECT_EQ(meta_unsigned(bad), std::nullopt) << bad;
}

TEST(UpdateMember, SaysWhetherTheNoticeIsNewerAndWhetherThisVersionIsStillAccepted) {
  EXPECT_TRUE(update_member(std::nullopt).is_null());
  update::UpdateNotice notice;
  // The running version is 0.1.81, as the status test below pins it: 0.2.0 is newer, so an update
  // is available, and 0.1.90 is above it too, so the update is required.
  notice.latest = "0.2.0";
  notice.min_supported = "0.1.90";
  notice.checked_ts = 1700000000;
  EXPECT_EQ(json::pretty_sorted(update_member(notice)), R"({
  "available": true,
  "checked_ts": 1700000000,
  "download_url": null,
  "latest": "0.2.0",
  "min_supported": "0.1.90",
  "required": true
})");
  // A notice naming the running version itself offers nothing, and one without a minimum can't
  // require anything.
  notice.latest = "0.1.81";
  notice.min_supported.reset();
  const json::Value same = update_member(notice);
  EXPECT_FALSE(same.find("available")->as_bool());
  EXPECT_FALSE(same.find("required")->as_bool());
}

// gtest builds a new fixture for each test, so every test starts with its own folder and empty
// streams. Within one test the streams keep growing, so output must be cleared between commands
// before it is compared or parsed.
class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(crypto::init().has_value()); }
  std::ostringstream out, err;
  TempDir dir;
  // Members are initialised in the order they are declared, so dir has to stay above state.
  fs::path state = dir.path();
};

TEST_F(Commands, StatusOnAFreshFolderMakesTheIdentityAndHistoryAndSaysItIsNotEnrolled) {
  ASSERT_EQ(status_command("Tolvaran", StateDir(state), out, err), 0) << err.str();
  EXPECT_TRUE(fs::exists(state / "identity.json"));
  EXPECT_TRUE(fs::exists(state / "history.db"));
  const std::string text = out.str();
  const std::string first = "not enrolled (state dir: " + state.string() + ")\n";
  ASSERT_THAT(text, StartsWith(first + "{\n  \"agent_version\": \"0.1.81\",\n  \"brand\": \"Tolvaran\",\n"));
  // The plain line comes before the JSON, so parsing starts just after it.
  const json::Value s = parse(text.substr(first.size()));
  EXPECT_FALSE(s.find("enrolled")->as_bool());
  EXPECT_FALSE(s.find("running")->as_bool());
  // These keys must be present with a null value, as the result of find is dereferenced; the
  // counters below start at 0 instead.
  for (const char* key : {"device_id", "sink", "tenant", "update", "sink_unreachable", "last_minute_ts",
                          "probe_config_version", "last_upload_ts"}) {
    EXPECT_TRUE(s.find(key)->is_null()) << key;
  }
  EXPECT_EQ(s.find("queue_len")->as_i64(), 0);
  EXPECT_EQ(s.find("upload_failures")->as_i64(), 0);
  EXPECT_EQ(s.find("spec_version")->as_string(), "1.3.5");
  EXPECT_THAT(s.find("public_key")->as_string(), StartsWith("ed25519:"));
  EXPECT_EQ(s.find("state_dir")->as_string(), state.string());
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(Commands, StatusReadsTheMetaKeysLeniently) {
  {
    // The inner block closes this store before the status command works on the same database file.
    auto store = store::Store::open(history_db_path(StateDir(state)));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->meta_set("upload_failures", "4").has_value());
    ASSERT_TRUE(store->meta_set("upload_failing_since", "1700000000").has_value());
    // The sign is accepted and gives 7, whereas "7x" and the empty tenant below are stored without
    // error but come out as null.
    ASSERT_TRUE(store->meta_set("last_upload_ts", "+7").has_value());
    ASSERT_TRUE(store->meta_set("last_content_ts", "7x").has_value());
    ASSERT_TRUE(store->meta_set("tenant", "").has_value());
    ASSERT_TRUE(store->meta_set("probe_config", R"({"version":12,"probe_interval_ms":500})").has_value());
    update::UpdateNotice notice;
    notice.latest = "0.3.0";
    notice.checked_ts = 1700000100;
    ASSERT_TRUE(store->meta_set("update_notice", json::to_string(notice)).has_value());
  }
  // An empty object is enough here: running needs the file to be there and the lock to be held,
  // and the fake service answers for the lock.
  put_file(state / "live.json", "{}");
  platform::FakeAgentService locked;  // an agent holds agent.lock
  locked.running_answer = true;
  ASSERT_EQ(status_command("Tolvaran", StateDir(state), out, err, locked), 0) << err.str();
  const std::string text = out.str();
  // This computer isn't enrolled, so a plain line precedes the JSON and the text is cut at the
  // first brace. That line holds the state folder's path, which therefore must not contain a
  // brace.
  const json::Value s = parse(text.substr(text.find('{')));
  EXPECT_EQ(s.find("sink_unreachable")->as_string(), "sink unreachable since 22:13 UTC (4 failed uploads)");
  EXPECT_EQ(s.find("upload_failing_since")->as_i64(), 1700000000);
  EXPECT_EQ(s.find("last_upload_ts")->as_i64(), 7);
  EXPECT_TRUE(s.find("last_content_ts")->is_null());
  EXPECT_TRUE(s.find("tenant")->is_null());
  EXPECT_EQ(s.find("probe_config_version")->as_i64(), 12);
  EXPECT_TRUE(s.find("running")->as_bool());
  EXPECT_EQ(s.find("update")->find("latest")->as_string(), "0.3.0");
  EXPECT_TRUE(s.find("update")->find("available")->as_bool());
  EXPECT_FALSE(s.find("update")->find("required")->as_bool());

  // Three failures are not yet worth a sentence; without a failing-since time the time is left out.
  {
    auto store = store::Store::open(history_db_path(StateDir(state)));
    // The failing-since time from the first block is still stored, so it is the count alone that
    // silences the sentence: 3 gives null where 4 gave the text.
    ASSERT_TRUE(store->meta_set("upload_failures", "3").has_value());
  }
  out.str("");
  ASSERT_EQ(status_command("Tolvaran", StateDir(state), out, err), 0);
  EXPECT_TRUE(parse(out.str().substr(out.str().find('{'))).find("sink_unreachable")->is_null());
  {
    auto store = store::Store::open(history_db_path(StateDir(state)));
    ASSERT_TRUE(store->meta_set("upload_failures", "5").has_value());
    // An empty value counts as no time, while 5 failures still earn the sentence.
    ASSERT_TRUE(store->meta_set("upload_failing_since", "").has_value());
  }
  out.str("");
  ASSERT_EQ(status_command("Tolvaran", StateDir(state), out, err), 0);
  EXPECT_EQ(parse(out.str().substr(out.str().find('{'))).find("sink_unreachable")->as_string(),
            "sink unreachable (5 failed uploads)");
}

TEST_F(Commands, StatusLeavesOutAFailingSinceThatIsNoTime) {
  // The first three are words for floating-point values that are no moment in time; 1e300 is
  // finite but far beyond a 64-bit count of seconds. The failure count stays at 4, so the sentence
  // must still appear, just without its time.
  for (const char* stored : {"inf", "nan", "-inf", "1e300"}) {
    SCOPED_TRACE(stored);
    {
      auto store = store::Store::open(history_db_path(StateDir(state)));
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store->meta_set("upload_failures", "4").has_value());
      ASSERT_TRUE(store->meta_set("upload_failing_since", stored).has_value());
    }
    out.str("");
    ASSERT_EQ(status_command("Tolvaran", StateDir(state), out, err), 0) << err.str();
    const json::Value s = parse(out.str().substr(out.str().find('{')));
    EXPECT_TRUE(s.find("upload_failing_since")->is_null());
    EXPECT_EQ(s.find("sink_unreachable")->as_string(), "sink unreachable (4 failed uploads)");
  }
}

TEST_F(Commands, StatusIsNotRunningOverADanglingLiveLink) {
  // A link counts only when its target is there: left behind pointing nowhere, it is no agent,
  // even while the lock is held.
  platform::FakeAgentService locked;
  locked.running_answer = true;
  // Each call runs the whole command again and so asks the fake for the lock once more, which the
  // count further down relies on.
  auto running = [&] {
    out.str("");
    EXPECT_EQ(status_command("Tolvaran", StateDir(state), out, err, locked), 0) << err.str();
    return parse(out.str().substr(out.str().find('{'))).find("running")->as_bool();
  };
  fs::create_symlink(state / "gone.json", state / "live.json");
  EXPECT_FALSE(running());
  fs::remove(state / "live.json");
  // A link to itself can't be resolved, which the system reports as an error and not as a plain
  // missing file; the answer must still be false.
  fs::create_symlink(state / "live.json", state / "live.json");  // a loop
  EXPECT_FALSE(running());
  fs::remove(state / "live.json");
  put_file(state / "there.json", "{}");
  fs::create_symlink(state / "there.json", state / "live.json");
  EXPECT_TRUE(running());
  // Three calls so far give three entries, so the lock was asked even for the two broken links,
  // each time with the state folder.
  EXPECT_EQ(locked.running_asked, std::vector<fs::path>(3, state)) << "the lock is asked for every answer";
  locked.running_answer = false;
  EXPECT_FALSE(running()) << "a snapshot without the lock is an agent that was killed";
}

TEST_F(Commands, StatusOfAnEnrolledComputerHasNoNotEnrolledLine) {
  auto identity = identity::Identity::load_or_create(StateDir(state));
  ASSERT_TRUE(identity.has_value());
  // The enrolment has to reach the folder, because the commands below are given only the path and
  // not this object.
  ASSERT_TRUE(identity->set_enrolment("d_abc123", "https://sink.example.com").has_value());
  ASSERT_EQ(status_command("Tolvaran", StateDir(state), out, err), 0);
  // With no line in front, the output is JSON from its first byte and can be parsed whole.
  ASSERT_THAT(out.str(), StartsWith("{\n"));
  const json::Value s = parse(out.str());
  EXPECT_TRUE(s.find("enrolled")->as_bool());
  EXPECT_EQ(s.find("device_id")->as_string(), "d_abc123");

  out.str("");
  EXPECT_EQ(enrolled_command(StateDir(state), out, err), 0);
  EXPECT_EQ(out.str(), "enrolled as d_abc123 with https://sink.example.com\n");
}

TEST_F(Commands, StatusStopsWhenTheIdentityCannotBeRead) {
  put_file(state / "identity.json", "not json");
  put_file(state / "identity.key", "short");
  EXPECT_EQ(status_command("Tolvaran", StateDir(state), out, err), 1);
  EXPECT_THAT(err.str(), StartsWith("identity: "));
  // The failure comes before anything is printed, so a script reading the output never gets half a
  // status.
  EXPECT_EQ(out.str(), "");
  err.str("");
  EXPECT_EQ(enrolled_command(StateDir(state), out, err), 1);
  EXPECT_THAT(err.str(), StartsWith("identity: "));
}

TEST_F(Commands, EnrolledOnAnEmptyFolderSaysNoAndCreatesNothing) {
  // Not being enrolled has its own exit code, 3, apart from the 1 given for an identity that can't
  // be read.
  EXPECT_EQ(enrolled_command(StateDir(state), out, err), 3);
  EXPECT_EQ(err.str(), "not enrolled\n");
  EXPECT_EQ(out.str(), "");
  // Unlike status, which makes the identity and the history in an empty folder, this question
  // leaves no trace.
  EXPECT_TRUE(fs::is_empty(state));
}

TEST_F(Commands, LiveShowsUpToOneMebibyteSortedOrUnchangedAndRefusesMore) {
  const fs::path live = state / "live.json";
  EXPECT_EQ(live_command(StateDir(state), out, err), 1);
  EXPECT_EQ(err.str(), "no live snapshot at " + live.string() + "; is the agent running?\n");

  put_file(live, R"({"t":1700000000.5,"state":"ok","lag":{"p50":3}})");
  err.str("");
  EXPECT_EQ(live_command(StateDir(state), out, err), 0);
  EXPECT_EQ(out.str(), "{\n  \"lag\": {\n    \"p50\": 3\n  },\n  \"state\": \"ok\",\n  \"t\": 1700000000.5\n}\n");

  // Text that isn't JSON, such as a half-written snapshot, is shown as it stands with a newline
  // added.
  put_file(live, "half a snapshot {");
  out.str("");
  EXPECT_EQ(live_command(StateDir(state), out, err), 0);
  EXPECT_EQ(out.str(), "half a snapshot {\n");

  // Exactly the cap is shown; one byte more is not.
  std::string big = "\"" + std::string(live_cap - 2, 'x') + "\"";
  put_file(live, big);
  out.str("");
  EXPECT_EQ(live_command(StateDir(state), out, err), 0);
  // The two quotes and live_cap - 2 letters fill the cap exactly; the extra byte is the closing
  // newline.
  EXPECT_EQ(out.str().size(), live_cap + 1);
  // The added space keeps the text valid JSON, so only its size can be the reason for the refusal.
  put_file(live, big + " ");
  out.str("");
  EXPECT_EQ(live_command(StateDir(state), out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "the live snapshot at " + live.string() + " is larger than 1024 KB; not shown\n");

  // These bytes can't occur in UTF-8. Such a file is reported in the same words as a missing one,
  // not shown raw like the broken JSON above.
  put_file(live, "\xff\xfe");
  err.str("");
  EXPECT_EQ(live_command(StateDir(state), out, err), 1);
  EXPECT_EQ(err.str(), "no live snapshot at " + live.string() + "; is the agent running?\n");
}

}  // namespace
}  // namespace tolvaran::cli
