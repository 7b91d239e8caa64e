/*
 * Tests how leave and update requests are written to, looked up in, withdrawn from and taken out
 * of a state folder, and how the answer to an update request is stored. Most tests put a file into
 * a fresh temporary folder, take it at a fixed time and then list the folder, because a take has
 * to remove the request and its own traces whether it honours the request or not. One test lets
 * two processes race for the same requests to show that each is taken once.
 */
#include "tolvaran/core/files/requestfile.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/core/wire/updateask.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using tolvaran::test_support::TempDir;

namespace {

// Fixed, so ages come out to the second. The JSON texts below repeat the number as a literal and
// have to change with it.
constexpr std::int64_t now = 1700000000;

void put(const fs::path& p, const std::string& bytes) {
  // The stream closes on return, so the bytes are in the file before a test goes on to take it.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string request_text(const std::string& id, std::int64_t at, const std::string& from = "cli") {
  return requestfile::Request{id, at, requestfile::OpenAsker(from)}.to_json();
}

// Only the directory's own entries, so a test can tell that a take left no trace.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(RequestFile, AgesAndIdsAreCheckedInOrder) {
  struct Case {
    std::string id;
    std::int64_t at;
    std::string refusal;  // empty: honoured
  };
  // 120 s either way is still honoured and 121 s is not; an id may have 1 to 64 bytes. The empty
  // id dated 500 s back is refused for its id, which shows that the id is checked before the age.
  // For INT64_MIN the true age does not fit in 64 bits, so it is reported as the largest value
  // that does.
  const std::vector<Case> cases = {
      {"abc", now - 120, ""},
      {"abc", now - 121, "a leave request 121 s old; not honoured"},
      {"abc", now + 120, ""},
      {"abc", now + 121, "a leave request dated in the future; not honoured"},
      {std::string(64, 'x'), now, ""},
      {std::string(65, 'x'), now, "a leave request with no usable id"},
      {"", now - 500, "a leave request with no usable id"},
      {"abc", INT64_MIN, "a leave request 9223372036854775807 s old; not honoured"},
      {"abc", INT64_MAX, "a leave request dated in the future; not honoured"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.path() / "leave-request.json", request_text(c.id, c.at));
    auto taken = leave::take(StateDir(dir.path()), now);
    if (c.refusal.empty()) {
      ASSERT_TRUE(taken.request) << c.id.size() << " " << c.at;
      EXPECT_EQ(taken.request->id, c.id);
    } else {
      EXPECT_EQ(taken.refused, c.refusal);
    }
    // Holds for refused requests as well, so a bad one is not met again at the next take.
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

TEST(RequestFile, UnreadableRequestsAreRefusedAndDeleted) {
  const std::string fits = [] {
    // Builds a valid request one byte short of the cap. The first insert brings it to 16373 bytes,
    // the 9 bytes of the pad member make 16382, and the resize adds one blank after the closing
    // brace: 16383. One more blank then meets the cap of 16384 and two exceed it.
    std::string t = request_text("abc", now);
    t.insert(t.size() - 1, std::string(16384 - t.size() - 11, ' '));  // white space inside the object
    t.insert(t.size() - 1, ",\"pad\":\"\"");
    t.resize(16384 - 1, ' ');
    return t;
  }();
  struct Case {
    std::string name;
    std::string bytes;
    bool honoured;
  };
  // Unknown members are passed over, but a missing from, a time with a fraction and anything
  // except blanks after the object are refused, all with the same text.
  const std::vector<Case> cases = {
      {"extra keys", R"({"id":"a","at":1700000000,"from":"cli","x":[1]})", true},
      {"exactly the cap", fits + " ", true},
      {"one byte over", fits + "  ", false},
      {"no from", R"({"id":"a","at":1700000000})", false},
      {"float time", R"({"id":"a","at":1700000000.5,"from":"cli"})", false},
      {"two objects", request_text("a", now) + "{}", false},
      {"not json", "leave", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.path() / "update-request.json", c.bytes);
    auto taken = updateask::take(StateDir(dir.path()), now);
    if (c.honoured) {
      EXPECT_TRUE(taken.request) << c.name;
    } else {
      EXPECT_EQ(taken.refused, "not an update request") << c.name;
    }
    EXPECT_TRUE(entries(dir.path()).empty()) << c.name;
  }
}

TEST(RequestFile, LinksAndFifosAreMovedAndRefusedWithoutBlocking) {
  TempDir dir;
  put(dir.path() / "target.json", request_text("abc", now));
  // The target holds a request that would be honoured, so the refusal can only come from the link.
  // The target must still be there afterwards, as only the link is taken away.
  fs::create_symlink(dir.path() / "target.json", dir.path() / "leave-request.json");
  EXPECT_EQ(leave::take(StateDir(dir.path()), now).refused, "not a leave request");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target.json"});

  // Opening a FIFO to read normally waits for a writer. There is none here, so a take that opened
  // it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "leave-request.json").c_str(), 0600), 0);
  EXPECT_EQ(leave::take(StateDir(dir.path()), now).refused, "not a leave request");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target.json"});
}

TEST(RequestFile, NothingToTakeLeavesNoTrace) {
  TempDir dir;
  EXPECT_TRUE(leave::take(StateDir(dir.path()), now).nothing());
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(RequestFile, WriterCutsTheAskerAndMakesAnId) {
  TempDir dir;
  // The cut drops the ASCII letters and leaves whole letters before them. An é takes two bytes in
  // UTF-8, so cutting inside one would leave invalid text in the file.
  auto written = leave::write_request(StateDir(dir.path()), requestfile::OpenAsker("ééééééééééééééééabcd"), now);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->from, "éééééééééééééééé");
  EXPECT_EQ(written->id.size(), 16u);
  EXPECT_EQ(written->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(written->id, leave::new_id());
  EXPECT_EQ(test_support::slurp(dir.path() / "leave-request.json"),
            R"({"id":")" + written->id + R"(","at":1700000000,"from":"éééééééééééééééé"})");
  // Looking at the pending request does not use it up: the take on the next line still gets it.
  EXPECT_EQ(leave::pending(StateDir(dir.path())), *written);
  EXPECT_TRUE(leave::take(StateDir(dir.path()), now).request == *written);
}

TEST(RequestFile, WithdrawOnlyTheSameId) {
  TempDir dir;
  auto written = updateask::write_request(StateDir(dir.path()), requestfile::Asker::cli, now);
  ASSERT_TRUE(written);
  // The id has to match in full; one that merely begins with the right id withdraws nothing and
  // leaves the request in place.
  EXPECT_FALSE(updateask::withdraw(StateDir(dir.path()), written->id + "0"));
  EXPECT_EQ(updateask::pending(StateDir(dir.path())), *written);
  EXPECT_TRUE(updateask::withdraw(StateDir(dir.path()), written->id));
  EXPECT_FALSE(updateask::pending(StateDir(dir.path())));
  // A second withdrawal finds no request and says so.
  EXPECT_FALSE(updateask::withdraw(StateDir(dir.path()), written->id));
}

TEST(RequestFile, TwoProcessesTakeEachRequestOnce) {
  TempDir dir;
  const fs::path log = dir.path() / "child.log";
  constexpr int rounds = 1000;
  std::set<std::string> ids;
  // Forked before the first request is written, so both processes compete from the start.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, which skips destructors and gtest's own ending, so the folder and
  // the test report stay with the parent.
  if (child == 0) {
    std::ofstream out(log);
    // "done" is written once every request has left the request file, so after it there is
    // nothing more to take.
    for (;;) {
      auto taken = leave::take(StateDir(dir.path()), now);
      // Flushed after each id, because _exit does not write out what a stream still holds.
      if (taken.request) out << taken.request->id << '\n' << std::flush;
      else if (fs::exists(dir.path() / "done")) break;
    }
    ::_exit(0);
  }
  std::vector<std::string> mine;
  for (int i = 0; i < rounds; ++i) {
    // The round before ended with no request pending, so this write does not replace one that
    // nobody has taken.
    auto written = leave::write_request(StateDir(dir.path()), requestfile::Asker::cli, now);
    ASSERT_TRUE(written);
    ids.insert(written->id);
    // Take in this process too until the request is gone, racing the child.
    while (leave::pending(StateDir(dir.path()))) {
      if (auto taken = leave::take(StateDir(dir.path()), now); taken.request) mine.push_back(taken.request->id);
    }
  }
  put(dir.path() / "done", "");
  int status = 0;
  // The child's log is complete only once the child has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::vector<std::string> all = mine;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  // The count shows a request taken twice, 1001 entries instead of 1000. If one were lost and
  // another doubled the count would still be 1000, and the comparison of the sets below would
  // fail.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(rounds));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), ids);
}

TEST(UpdateAnswer, GoldenBytesAndRoundTrip) {
  TempDir dir;
  const updateask::Answer current{"0123456789abcdef", now, updateask::State::current, "0.1.81", ""};
  ASSERT_TRUE(updateask::write_answer(StateDir(dir.path()), current));
  // The empty last member of the answer is left out of the file, and there is no line end after
  // the brace.
  const std::string golden = "{\n  \"id\": \"0123456789abcdef\",\n  \"at\": 1700000000,\n  \"state\": \"current\",\n"
                             "  \"version\": \"0.1.81\"\n}";
  EXPECT_EQ(test_support::slurp(dir.path() / "update-answer.json"), golden);
  EXPECT_EQ(updateask::read_answer(StateDir(dir.path())), current);

  const updateask::Answer failed{"a", now, updateask::State::failed, std::nullopt, "No network."};
  // A missing version has to come back as missing, which an empty string would not be.
  EXPECT_EQ(updateask::Answer::read(failed.to_json()), failed);
  EXPECT_EQ(failed.to_json(), updateask::Answer::read(failed.to_json())->to_json());
  EXPECT_FALSE(updateask::Answer::read(R"({"id":"a","at":1,"state":"done"})"));
  EXPECT_TRUE(updateask::ends_ask(updateask::State::failed));
  EXPECT_FALSE(updateask::ends_ask(updateask::State::installing));
}

}  // namespace
