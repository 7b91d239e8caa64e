/*
 * Pins the byte format and the reading rules of three JSON files in a state directory:
 * connect-request.json, connect-cancel.json and connect-result.json. A test either writes through
 * the connect functions and compares the raw bytes, or plants bytes with a helper and asks the
 * reader what it makes of them. Requests are written, then looked at, taken or withdrawn by id; a
 * cancel is taken once; an outcome is written and read back. Tests share no state beyond a fixed
 * time, because they create their own temporary directories.
 */
#include "tolvaran/core/wire/connect.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using tolvaran::test_support::TempDir;

namespace {

// Seconds, passed in place of a real clock, so the "at" values in the expected texts can be
// literals.
constexpr std::int64_t now = 1700000000;

// Binary mode keeps the planted bytes as given. The stream closes when the function returns, so
// the bytes are in the file before a reader opens it.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(ConnectRequest, WritersTrimCutAndPlaceSignIn) {
  TempDir dir;
  const std::string word(700, 'e');
  // Trimming comes before cutting. The entry has three leading blanks, one of them U+3000, and
  // then 700 letters; cutting to 600 first would leave 597 letters, not the 600 expected. Likewise
  // the server keeps 300 of its 301 letters after losing its blank.
  auto written = connect::write_request(StateDir(dir.path()), requestfile::Asker::panel, "  \u3000" + word + " \n",
                                        " " + std::string(301, 's'), now);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->entry, std::string(600, 'e'));
  EXPECT_EQ(written->server, std::string(300, 's'));
  EXPECT_FALSE(written->sign_in);
  // An ordinary request leaves the sign_in key out instead of writing false, and the keys have a
  // fixed order.
  const std::string text = test_support::slurp(dir.path() / "connect-request.json");
  EXPECT_EQ(text, R"({"id":")" + written->id + R"(","at":1700000000,"from":"panel","entry":")" +
                      std::string(600, 'e') + R"(","server":")" + std::string(300, 's') + R"("})");
  EXPECT_EQ(connect::pending(StateDir(dir.path())), *written);

  // A sign-in goes to the same file and replaces the request above. Its entry is written as an
  // empty string.
  auto sign_in = connect::write_sign_in(StateDir(dir.path()), requestfile::Asker::panel, " https://home.example ", now);
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(test_support::slurp(dir.path() / "connect-request.json"),
            R"({"id":")" + sign_in->id +
                R"(","at":1700000000,"from":"panel","entry":"","server":"https://home.example","sign_in":true})");
  // The first id is stale once the sign-in has replaced it, so withdrawing by that id fails and
  // must leave the newer request for the next line to withdraw.
  EXPECT_FALSE(connect::withdraw(StateDir(dir.path()), written->id));
  EXPECT_TRUE(connect::withdraw(StateDir(dir.path()), sign_in->id));
}

TEST(ConnectRequest, FromKeepsItsFirstSixteenCharacters) {
  struct Case {
    std::string from;
    std::string written;
  };
  std::string letters;  // 16 two-byte letters: 32 bytes, 16 characters
  for (int i = 0; i < 16; ++i) letters += "\u00e9";
  // The limit counts characters. A cut at 16 bytes would keep just eight of the two-byte letters,
  // where the second row expects all 32 bytes.
  const std::vector<Case> cases = {
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
      {letters, letters},
      {letters + "\u65e5", letters},
      {" panel ", " panel "},  // an origin is not trimmed
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto written = connect::write_request(StateDir(dir.path()), requestfile::OpenAsker(c.from), "CODE", "", now);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->from.word(), c.written) << c.from;
    // Reading the file back shows that the shortened word is what was stored, not just what the
    // writer returned.
    const auto back = connect::pending(StateDir(dir.path()));
    ASSERT_TRUE(back) << c.from;
    EXPECT_EQ(back->from.word(), c.written) << c.from;
    auto sign_in = connect::write_sign_in(StateDir(dir.path()), requestfile::OpenAsker(c.from), "https://home.example", now);
    ASSERT_TRUE(sign_in);
    EXPECT_EQ(sign_in->from.word(), c.written) << c.from;
  }
}

TEST(ConnectRequest, TakerReadsAndRefuses) {
  TempDir dir;
  put(dir.path() / "connect-request.json", R"({"id":"a","at":1700000000,"from":"panel","entry":"CODE"})");
  auto taken = connect::take(StateDir(dir.path()), now);
  ASSERT_TRUE(taken.request);
  EXPECT_EQ(taken.request->server, "");
  EXPECT_FALSE(taken.request->sign_in);

  // Without an entry this is no connect request, while the missing server above merely read as
  // empty.
  put(dir.path() / "connect-request.json", R"({"id":"a","at":1700000000,"from":"panel"})");
  EXPECT_EQ(connect::take(StateDir(dir.path()), now).refused, "not a connect request");
  // The age is now minus "at": 1700000000 - 1 = 1699999999 seconds.
  put(dir.path() / "connect-request.json", R"({"id":"a","at":1,"from":"panel","entry":""})");
  EXPECT_EQ(connect::take(StateDir(dir.path()), now).refused, "a connect request 1699999999 s old; not honoured");
  // The last take refused its file, yet the directory is empty: a refusal deletes the request too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ConnectCancel, TakenInPlaceAndDeleted) {
  TempDir dir;
  EXPECT_FALSE(connect::take_cancel(StateDir(dir.path())));
  ASSERT_TRUE(connect::write_cancel(StateDir(dir.path()), "abc", now));
  EXPECT_EQ(test_support::slurp(dir.path() / "connect-cancel.json"), R"({"id":"abc","at":1700000000})");
  EXPECT_EQ(connect::take_cancel(StateDir(dir.path())), "abc");
  // An unreadable cancel yields no id but is still removed, so it cannot be met again on the next
  // call.
  put(dir.path() / "connect-cancel.json", "not json");
  EXPECT_FALSE(connect::take_cancel(StateDir(dir.path())));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ConnectOutcome, GoldenBytesRoundTripAndNullOpen) {
  TempDir dir;
  const connect::Outcome waiting{"a", now, connect::State::signing_in, std::nullopt, "Add it.", "https://h.example/p"};
  ASSERT_TRUE(connect::write_outcome(StateDir(dir.path()), waiting));
  // An absent service is written as null, whereas an absent open is left out, as the second text
  // below shows.
  const std::string golden = "{\n  \"id\": \"a\",\n  \"at\": 1700000000,\n  \"state\": \"signing-in\",\n"
                             "  \"service\": null,\n  \"message\": \"Add it.\",\n  \"open\": \"https://h.example/p\"\n}";
  EXPECT_EQ(test_support::slurp(dir.path() / "connect-result.json"), golden);
  EXPECT_EQ(connect::read_outcome(StateDir(dir.path())), waiting);

  auto bare = connect::Outcome::read(R"({"id":"a","at":1,"state":"connected","open":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->open);
  EXPECT_EQ(bare->message, "");
  EXPECT_EQ(bare->to_json(), "{\n  \"id\": \"a\",\n  \"at\": 1,\n  \"state\": \"connected\",\n  \"service\": null,\n"
                             "  \"message\": \"\"\n}");
  EXPECT_FALSE(connect::Outcome::read(R"({"id":"a","at":1,"state":"done"})"));

  std::string big = golden;
  // Blanks go in before the closing newline and brace, bringing the size to 16385. The JSON stays
  // valid, so size is the one reason left to refuse it.
  big.insert(big.size() - 2, std::string(16385 - big.size(), ' '));
  put(dir.path() / "connect-result.json", big);
  EXPECT_FALSE(connect::read_outcome(StateDir(dir.path())));
}

TEST(ConnectOutcome, ReadOnlyFromARegularFileOfAtMostTheCapWithAKnownState) {
  TempDir dir;
  const fs::path file = dir.path() / "connect-result.json";
  const std::string valid = R"({"id":"a","at":1700000000,"state":"signing-in","open":"https://h.example/p"})";

  // Exactly 16384 bytes, padded with white space after the value, is read.
  std::string full = valid;
  full.append(16384 - full.size(), ' ');
  ASSERT_EQ(full.size(), 16384u);
  put(file, full);
  const auto read = connect::read_outcome(StateDir(dir.path()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, connect::State::signing_in);
  EXPECT_EQ(read->open, "https://h.example/p");

  // A symbolic link to a valid outcome is not followed.
  fs::remove(file);
  put(dir.path() / "elsewhere.json", valid);
  fs::create_symlink(dir.path() / "elsewhere.json", file);
  // Reading through the link succeeds, which shows that the refusal on the next line comes from
  // the link and not from the content.
  EXPECT_TRUE(connect::Outcome::read(test_support::slurp(file)));
  EXPECT_FALSE(connect::read_outcome(StateDir(dir.path())));

  // A state outside the five words makes the whole outcome unreadable.
  fs::remove(file);
  // The link had to be removed first: opening it for writing would have changed elsewhere.json
  // instead.
  put(file, R"({"id":"a","at":1700000000,"state":"paused","message":"m"})");
  EXPECT_FALSE(connect::read_outcome(StateDir(dir.path())));
}

}  // namespace
