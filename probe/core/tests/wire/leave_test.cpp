/*
 * Checks the JSON forms of the records kept when a device leaves a sink or is removed from it, and
 * which inputs their readers take. Values are written and compared with exact text, then read
 * back, either in memory or through files in a temporary directory. Readers are lenient about a
 * removal reason they do not know, which becomes unknown, but refuse other malformed or unknown
 * values. The record of having left can be created once and is not overwritten.
 */
#include "tolvaran/core/wire/leave.hpp"

#include <gtest/gtest.h>

#include "support/test_files.hpp"

using namespace tolvaran;
using leave::RemovalReason;
using leave::SinkAnswer;
using tolvaran::test_support::TempDir;

namespace {

TEST(LeaveOutcome, GoldenBytesAndRoundTrip) {
  // The members are given in the order of the struct. The message has a line feed so that its
  // escaping is covered too.
  const leave::Outcome left{"abc",          1700000000, leave::State::left, "https://sink.example", "dev1",
                            SinkAnswer{SinkAnswer::Kind::removed, {RemovalReason::Value::owner}},
                            std::nullopt, "Left.\nBye."};
  const std::string golden =
      "{\n  \"id\": \"abc\",\n  \"at\": 1700000000,\n  \"state\": \"left\",\n  \"sink\": \"https://sink.example\",\n"
      "  \"device_id\": \"dev1\",\n  \"answer\": {\n    \"removed\": \"owner\"\n  },\n  \"set_aside\": null,\n"
      "  \"message\": \"Left.\\nBye.\"\n}";
  // Writing and reading are each held against the same fixed text. A round trip alone would still
  // pass if both sides changed in the same way, and records already on disk would then no longer
  // read.
  EXPECT_EQ(left.to_json(), golden);
  EXPECT_EQ(leave::Outcome::read(golden), left);

  TempDir dir;
  // Covers the opposite of the full record: with the optional parts empty, the file must still
  // read back as the same value.
  const leave::Outcome bare{"x", 1, leave::State::not_enrolled, {}, {}, {}, {}, ""};
  ASSERT_TRUE(leave::write_outcome(StateDir(dir.path()), bare));
  EXPECT_EQ(leave::read_outcome(StateDir(dir.path())), bare);
}

TEST(LeaveOutcome, AnswerForms) {
  // Ends right after the answer key, so each case appends its value and the closing brace. The
  // sink, device_id and message keys are left out, and the reader accepts that.
  const std::string head = R"({"id":"a","at":1,"state":"failed","answer":)";
  auto unknown = leave::Outcome::read(head + R"({"removed":"x"}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->answer, (SinkAnswer{SinkAnswer::Kind::removed, {RemovalReason::Value::unknown}}));
  EXPECT_EQ(leave::Outcome::read(head + R"("already-stopped"})")->answer->kind, SinkAnswer::Kind::already_stopped);
  // In turn: the word without its reason, a reason that is not text, a second key in the object,
  // and a word that is no known answer.
  for (const std::string bad : {R"("removed")", R"({"removed":1})", R"({"removed":"x","y":1})", R"("gone")"}) {
    EXPECT_FALSE(leave::Outcome::read(head + bad + "}")) << bad;
  }
  // An unknown state is refused, unlike an unknown removal reason, which is kept as unknown.
  EXPECT_FALSE(leave::Outcome::read(R"({"id":"a","at":1,"state":"gone"})"));
}

TEST(LeaveRecords, LeftRecordIsCreatedOnce) {
  TempDir dir;
  // An unreached sink gives sink_confirmed false in the file; the flag follows from the answer and
  // is not passed in.
  const leave::LeftRecord first{"https://sink.example", "dev1", 1700000000, SinkAnswer{SinkAnswer::Kind::unreached, {}}};
  ASSERT_TRUE(leave::write_left_record(dir.path(), first));
  const std::string golden = "{\n  \"sink\": \"https://sink.example\",\n  \"device_id\": \"dev1\",\n"
                             "  \"left_at\": 1700000000,\n  \"sink_confirmed\": false,\n  \"answer\": \"unreached\"\n}";
  EXPECT_EQ(test_support::slurp(dir.path() / "left.json"), golden);
  // Differs from the first in its answer, so an overwrite would show up in the file's text.
  leave::LeftRecord second = first;
  second.answer = SinkAnswer{SinkAnswer::Kind::removed, {}};
  EXPECT_TRUE(second.answer.confirmed());
  auto again = leave::write_left_record(dir.path(), second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, statefile::ErrorKind::already_exists);
  // The refused second write must leave the first record untouched, byte for byte.
  EXPECT_EQ(test_support::slurp(dir.path() / "left.json"), golden);
}

TEST(LeaveRecords, RemovalReasonsAndNotes) {
  // The match is case-sensitive: "Silent" is not "silent". A missing reason gives unknown as well.
  EXPECT_EQ(RemovalReason::from_wire("Silent").value, RemovalReason::Value::unknown);
  EXPECT_EQ(RemovalReason::from_wire(std::nullopt).value, RemovalReason::Value::unknown);
  EXPECT_EQ(RemovalReason::from_wire("operator").value, RemovalReason::Value::operator_);

  struct Case {
    RemovalReason::Value reason;
    std::string service;
    std::string note;
  };
  // The service name is trimmed, and a blank one becomes "the service". Owner and operator have
  // sentences of their own that ignore the name "X", while left and unknown share one wording.
  const std::vector<Case> cases = {
      {RemovalReason::Value::left, "   ", "Removed from the service. Connect it again with a new code."},
      {RemovalReason::Value::unknown, " Home Net ", "Removed from Home Net. Connect it again with a new code."},
      {RemovalReason::Value::silent, "",
       "Removed from the service after a long time without contact. Connect it again with a new code."},
      {RemovalReason::Value::owner, "X", "Removed from its home by the home's owner. Connect it again with a new code."},
      {RemovalReason::Value::operator_, "X", "Removed by your provider. Connect it again with a new code."},
  };
  for (const auto& c : cases) EXPECT_EQ((leave::Removal{1, {c.reason}, c.service}.note()), c.note);

  const leave::Removal removal{1700000000, {RemovalReason::Value::silent}, "Net"};
  // This record is written on one line, unlike the indented outcome and left records.
  EXPECT_EQ(removal.to_json(), R"({"at":1700000000,"reason":"silent","service":"Net"})");
  EXPECT_EQ(leave::Removal::read(removal.to_json()), removal);
  // Both leniencies at once: the service key is missing and the reason is a new word, yet the
  // removal still reads.
  EXPECT_EQ(leave::Removal::read(R"({"at":1,"reason":"new"})")->reason.value, RemovalReason::Value::unknown);
  // The three values in that order read alike; each must stand.
  EXPECT_EQ(leave::Removal::read(R"([1700000000,"silent","Net"])"), removal);
  EXPECT_EQ(leave::Removal::read(R"([1700000000,"silent"])").error().message,
            "invalid length 2, expected struct Removal with 3 elements");
}

TEST(LeaveRecords, RemovedWordsTableIsStrict) {
  // The four texts the table must have. It is joined into larger objects below, so it has no
  // braces of its own.
  const std::string forms = R"("silent":"a","owner":"b","operator":"c","plain":"d")";
  // Extra keys are passed over both beside the table and inside it.
  EXPECT_TRUE(leave::RemovedWords::read(R"({"x":1,"removed":{"note":"n",)" + forms + "}}"));
  EXPECT_FALSE(leave::RemovedWords::read(R"({"x":1})"));
  EXPECT_FALSE(leave::RemovedWords::read(R"({"removed":{"silent":"a","owner":"b","operator":"c"}})"));
  // A second "plain" is an error; neither the first nor the last value wins silently.
  EXPECT_FALSE(leave::RemovedWords::read(R"({"removed":{)" + forms + R"(,"plain":"e"}})"));
  EXPECT_FALSE(leave::RemovedWords::read(R"({"removed":{"silent":1,"owner":"b","operator":"c","plain":"d"}})"));
}

}  // namespace
