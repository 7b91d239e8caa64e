/*
 * Tests the reader of small state records, which takes a regular file of at most 16384 bytes
 * holding one JSON record of the wanted type and gives no value otherwise.
 */
#include "tolvaran/core/files/statefile.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;

namespace {

using tolvaran::test_support::TempDir;

// A record with a single member, enough to try the reader on. What went wrong while reading comes
// out at finish, so its result decides whether a Note is returned.
struct Note {
  std::string word;
  static json::Result<Note> from_json(const json::Value& v) {
    json::ObjectReader r(v, "struct Note");
    Note n;
    r.required("word", n.word);
    if (auto e = r.finish()) return std::unexpected(*e);
    return n;
  }
};

}  // namespace

TEST(StateFileReadJson, TakesOnlyOneSmallRegularJsonRecord) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  // 16384 bytes exactly: a record padded with blanks.
  std::string body = R"({"word":"go"})";
  // The record has 13 bytes, so 16371 blanks bring it to the cap; the next file has one blank
  // more.
  const fs::path at_cap = write("at-cap.json", body + std::string(16384 - body.size(), ' '));
  const fs::path over_cap = write("over-cap.json", body + std::string(16385 - body.size(), ' '));
  const fs::path two = write("two.json", body + body);
  const fs::path wrong = write("wrong.json", R"({"other":1})");
  // The target is read successfully below, so the link to it is refused for being a link and not
  // for what it leads to.
  fs::create_symlink(write("target.json", body), dir.path() / "link.json");
  fs::create_directory(dir.path() / "dir.json");

  auto ok = files::read_state_json<Note>(at_cap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->word, "go");
  EXPECT_TRUE(files::read_state_json<Note>(dir.path() / "target.json"));
  for (const fs::path& p : {over_cap, two, wrong, dir.path() / "link.json", dir.path() / "dir.json",
                            dir.path() / "missing.json"})
    EXPECT_FALSE(files::read_state_json<Note>(p)) << p;
}
