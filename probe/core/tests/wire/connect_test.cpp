#include "tolvaran/core/wire/connect.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using tolvaran::test_support::TempDir;

namespace {

constexpr std::int64_t now = 1700000000;

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(ConnectRequest, WritersTrimCutAndPlaceSignIn) {
  TempDir dir;
  const std::string word(700, 'e');
  auto written = connect::write_request(dir.path(), requestfile::Asker::panel, "  \u3000" + word + " \n",
                                        " " + std::string(301, 's'), now);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->entry, std::string(600, 'e'));
  EXPECT_EQ(written->server, std::string(300, 's'));
  EXPECT_FALSE(written->sign_in);
  const std::string text = test_support::slurp(dir.path() / "connect-request.json");
  EXPECT_EQ(text, R"({"id":")" + written->id + R"(","at":1700000000,"from":"panel","entry":")" +
                      std::string(600, 'e') + R"(","server":")" + std::string(300, 's') + R"("})");
  EXPECT_EQ(connect::pending(dir.path()), *written);

  auto sign_in = connect::write_sign_in(dir.path(), requestfile::Asker::panel, " https://home.example ", now);
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(test_support::slurp(dir.path() / "connect-request.json"),
            R"({"id":")" + sign_in->id +
                R"(","at":1700000000,"from":"panel","entry":"","server":"https://home.example","sign_in":true})");
  EXPECT_FALSE(connect::withdraw(dir.path(), written->id));
  EXPECT_TRUE(connect::withdraw(dir.path(), sign_in->id));
}

TEST(ConnectRequest, TakerReadsAndRefuses) {
  TempDir dir;
  put(dir.path() / "connect-request.json", R"({"id":"a","at":1700000000,"from":"panel","entry":"CODE"})");
  auto taken = connect::take(dir.path(), now);
  ASSERT_TRUE(taken.request);
  EXPECT_EQ(taken.request->server, "");
  EXPECT_FALSE(taken.request->sign_in);

  put(dir.path() / "connect-request.json", R"({"id":"a","at":1700000000,"from":"panel"})");
  EXPECT_EQ(connect::take(dir.path(), now).refused, "not a connect request");
  put(dir.path() / "connect-request.json", R"({"id":"a","at":1,"from":"panel","entry":""})");
  EXPECT_EQ(connect::take(dir.path(), now).refused, "a connect request 1699999999 s old; not honoured");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ConnectCancel, TakenInPlaceAndDeleted) {
  TempDir dir;
  EXPECT_FALSE(connect::take_cancel(dir.path()));
  ASSERT_TRUE(connect::write_cancel(dir.path(), "abc", now));
  EXPECT_EQ(test_support::slurp(dir.path() / "connect-cancel.json"), R"({"id":"abc","at":1700000000})");
  EXPECT_EQ(connect::take_cancel(dir.path()), "abc");
  put(dir.path() / "connect-cancel.json", "not json");
  EXPECT_FALSE(connect::take_cancel(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ConnectOutcome, GoldenBytesRoundTripAndNullOpen) {
  TempDir dir;
  const connect::Outcome waiting{"a", now, connect::State::signing_in, std::nullopt, "Add it.", "https://h.example/p"};
  ASSERT_TRUE(connect::write_outcome(dir.path(), waiting));
  const std::string golden = "{\n  \"id\": \"a\",\n  \"at\": 1700000000,\n  \"state\": \"signing-in\",\n"
                             "  \"service\": null,\n  \"message\": \"Add it.\",\n  \"open\": \"https://h.example/p\"\n}";
  EXPECT_EQ(test_support::slurp(dir.path() / "connect-result.json"), golden);
  EXPECT_EQ(connect::read_outcome(dir.path()), waiting);

  auto bare = connect::Outcome::read(R"({"id":"a","at":1,"state":"connected","open":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->open);
  EXPECT_EQ(bare->message, "");
  EXPECT_EQ(bare->to_json(), "{\n  \"id\": \"a\",\n  \"at\": 1,\n  \"state\": \"connected\",\n  \"service\": null,\n"
                             "  \"message\": \"\"\n}");
  EXPECT_FALSE(connect::Outcome::read(R"({"id":"a","at":1,"state":"done"})"));

  std::string big = golden;
  big.insert(big.size() - 2, std::string(16385 - big.size(), ' '));
  put(dir.path() / "connect-result.json", big);
  EXPECT_FALSE(connect::read_outcome(dir.path()));
}

}  // namespace
