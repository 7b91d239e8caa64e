/*
 * Tests for the skill file that AI assistants load: installing its copies, showing their state,
 * refreshing them when the agent starts and removing them. A fixture gives each test a temporary
 * home and state folder, runs one verb at a time, and then compares the printed text, the files on
 * disk and the record kept in skill-copies.json. That record ties each copy's path to the SHA-256
 * of the text last written there, and the tests pin how it tells a current copy from an older or
 * hand-edited one.
 */
#include "tolvaran/agent/skill/skill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::skill {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::ScopedEnv;
using test_support::slurp;
using test_support::TempDir;
using ::testing::ElementsAre;

class Skill : public ::testing::Test {
 protected:
  // Only the state folder is created here. The home folder does not exist yet, so a plain install
  // also has to make every folder above its copies.
  Skill() {
    (void)crypto::init();
    env_.set("HOME", home_.string());
    fs::create_directories(state_);
  }

  // Both streams are emptied first, so a check after a call sees that call's output alone. The
  // result is the exit status: 0 for success, 1 when a copy cannot be written, 2 for a verb that
  // is not known.
  int command(std::string_view verb) {
    out_.str("");
    err_.str("");
    return skill_command(StateDir(state_), verb, out_, err_);
  }
  fs::path copy(std::size_t target) const { return skill_copy_path(home_, SKILL_TARGETS[target].folder); }
  // The newline that ends the last line adds no empty element, so these comparisons do not show
  // whether the output ends with one.
  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // This member has to stay ahead of home_ and state_: members are initialised in the order they
  // are declared, and both paths are built from dir_.path().
  TempDir dir_{"tolvaran-skill"};
  ScopedEnv env_;
  fs::path home_ = dir_.path() / "home";
  fs::path state_ = dir_.path() / "state";
  std::ostringstream out_, err_;
};

TEST(SkillText, ItsFixedParts) {
  EXPECT_TRUE(SKILL_TEXT.starts_with(
      "---\nname: diagnosing-with-tolvaran\ndescription: Use when someone asks about their internet connection, "
      "Wi-Fi, speed or a speed test, dropouts, outages, a frozen video call or their internet provider, and "
      "Tolvaran's tools (status, history, events, speed_checks, report, run_speed_check) are available.\n---\n"));
  EXPECT_TRUE(SKILL_TEXT.ends_with("\n"));
  // Printable ASCII and newlines only, so a tab, a carriage return or any byte of a multi-byte
  // UTF-8 character fails, whether char is signed (the byte is negative) or unsigned (it is above
  // 0x7E).
  for (const char c : SKILL_TEXT) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
  // The newlines around each heading make it match as a whole line, not as words inside a
  // sentence.
  for (const char* heading : {"\n# Diagnosing a connection with Tolvaran\n", "\n## Where to start\n",
                              "\n## Answer per network\n", "\n## Whose fault\n", "\n## Speed checks\n",
                              "\n## Quoting\n", "\n## Writing to the provider\n", "\n| The question | Read |\n"}) {
    EXPECT_NE(SKILL_TEXT.find(heading), std::string_view::npos) << heading;
  }
}

// Three things must hold: the path is absolute, the last part is exactly SKILL.md, case included,
// and the folder right above it bears the skill's name. The folders further up do not matter. A
// trailing slash fails, as the path then has an empty file name.
TEST(SkillPath, OnlyAnAbsoluteCopyInItsOwnFolderIsOurs) {
  EXPECT_TRUE(is_our_skill_path("/h/.claude/skills/diagnosing-with-tolvaran/SKILL.md"));
  EXPECT_TRUE(is_our_skill_path("/diagnosing-with-tolvaran/SKILL.md"));
  for (const char* path : {"h/.claude/skills/diagnosing-with-tolvaran/SKILL.md", "/h/diagnosing-with-tolvaran/skill.md",
                           "/h/other/SKILL.md", "/h/diagnosing-with-tolvaran/SKILL.md/", "/h/SKILL.md", "/SKILL.md",
                           "/h/diagnosing-with-tolvaran", ""}) {
    EXPECT_FALSE(is_our_skill_path(path)) << path;
  }
}

TEST_F(Skill, InstallTwiceRecordsTwoCopiesAndReplacesThePersonsOwnFile) {
  fs::create_directories(copy(0).parent_path());
  put_file(copy(0), "my own notes\n");
  ASSERT_EQ(command("install"), 0) << err_.str();
  ASSERT_EQ(command("install"), 0) << err_.str();
  EXPECT_THAT(out_lines(),
              ElementsAre("Added the Tolvaran skill for AI assistants:",
                          "  " + copy(0).string() + "  (Claude Code, opencode, VS Code)",
                          "  " + copy(1).string() + "  (Codex CLI, Gemini CLI, Cursor, opencode, VS Code)",
                          "An assistant loads it when you ask about your connection; start a new session to pick it "
                          "up. Tolvaran keeps it up to date, and `skill remove` takes it away."));
  EXPECT_EQ(slurp(copy(0)), SKILL_TEXT);
  EXPECT_EQ(slurp(copy(1)), SKILL_TEXT);
  const std::string h = wire::sha256_hex(SKILL_TEXT);
  // The second install replaced the entries instead of adding to them: two entries, not four, in
  // the order of the targets.
  EXPECT_EQ(read_skill_record(StateDir(state_)), (Record{{{copy(0).string(), h}, {copy(1).string(), h}}}));
  // The file's exact bytes, with two-space indentation and no newline at the end.
  EXPECT_EQ(slurp(state_ / "skill-copies.json"), "{\n  \"copies\": [\n    {\n      \"path\": \"" + copy(0).string() +
                                                     "\",\n      \"sha256\": \"" + h + "\"\n    },\n    {\n      " +
                                                     "\"path\": \"" + copy(1).string() + "\",\n      \"sha256\": \"" +
                                                     h + "\"\n    }\n  ]\n}");
}

TEST_F(Skill, StatusNamesEachCopysState) {
  // A skill that is not installed is a normal answer to status, so the exit status is still 0.
  ASSERT_EQ(command("status"), 0);
  EXPECT_THAT(out_lines(), ElementsAre(copy(0).string() + ": not installed (Claude Code, opencode, VS Code)",
                                       copy(1).string() +
                                           ": not installed (Codex CLI, Gemini CLI, Cursor, opencode, VS Code)"));
  ASSERT_EQ(command("install"), 0);
  // The first copy edited by the person; the second the agent's own copy of an older text.
  put_file(copy(0), std::string(SKILL_TEXT) + "my note\n");
  put_file(copy(1), "an older skill text\n");
  // Copy 0 no longer hashes to its recorded value, so it counts as changed by the person. Copy 1
  // does match its recorded hash, but that is not the hash of the present text, so it counts as
  // older.
  ASSERT_TRUE(write_skill_record(StateDir(state_), Record{{{copy(0).string(), wire::sha256_hex(SKILL_TEXT)},
                                                 {copy(1).string(), wire::sha256_hex("an older skill text\n")}}}));
  ASSERT_EQ(command("status"), 0);
  EXPECT_THAT(out_lines(),
              ElementsAre(copy(0).string() + ": installed and changed here: left as it is (Claude Code, opencode, VS Code)",
                          copy(1).string() + ": installed, an older version: updated when Tolvaran next starts "
                                             "(Codex CLI, Gemini CLI, Cursor, opencode, VS Code)"));
}

TEST_F(Skill, TheStartRefreshesOnlyTheAgentsOwnUneditedCopies) {
  // A well-formed path where no file is ever made, so the refresh finds the copy gone.
  const fs::path gone = dir_.path() / "elsewhere/diagnosing-with-tolvaran/SKILL.md";
  // The content of this file will match its recorded hash, so the folder name alone keeps it from
  // being overwritten.
  const fs::path not_ours = dir_.path() / "notes/SKILL.md";
  fs::create_directories(copy(0).parent_path());
  fs::create_directories(copy(1).parent_path());
  fs::create_directories(not_ours.parent_path());
  put_file(copy(0), "older text\n");          // unedited older copy: brought up to date
  put_file(copy(1), "older text, edited\n");  // edited: left alone
  put_file(not_ours, "older text\n");          // not our kind of path: never touched
  const std::string old_hash = wire::sha256_hex("older text\n");
  ASSERT_TRUE(write_skill_record(
      StateDir(state_), Record{{{copy(0).string(), old_hash}, {copy(1).string(), old_hash}, {gone.string(), old_hash},
                      {not_ours.string(), old_hash}}}));

  log::Capture capture;
  refresh_skill_copies(StateDir(state_));
  EXPECT_EQ(slurp(copy(0)), SKILL_TEXT);
  EXPECT_EQ(slurp(copy(1)), "older text, edited\n");
  EXPECT_EQ(slurp(not_ours), "older text\n");
  // The edited copy keeps its old hash, so it still counts as edited at the next start. The
  // missing copy and the path of the wrong kind are dropped from the record.
  EXPECT_EQ(read_skill_record(StateDir(state_)),
            (Record{{{copy(0).string(), wire::sha256_hex(SKILL_TEXT)}, {copy(1).string(), old_hash}}}));
  std::vector<std::string> messages;
  for (const auto& record : capture.sink().records()) {
    EXPECT_EQ(record.target, "tolvaran_agent");
    messages.push_back(record.message);
  }
  // Leaving an edited copy alone and dropping a path of the wrong kind are both silent.
  EXPECT_THAT(messages, ElementsAre("skill: Updated(\"" + copy(0).string() + "\")",
                                    "skill: Gone(\"" + gone.string() + "\")"));

  // Nothing more to do: the record is not rewritten.
  const auto written = fs::last_write_time(state_ / "skill-copies.json");
  refresh_skill_copies(StateDir(state_));
  EXPECT_EQ(fs::last_write_time(state_ / "skill-copies.json"), written);
}

TEST_F(Skill, RemoveDeletesOurCopiesAndTheirEmptyFoldersOnly) {
  ASSERT_EQ(command("remove"), 0);
  EXPECT_EQ(out_.str(), "The Tolvaran skill was not installed.\n");

  ASSERT_EQ(command("install"), 0);
  // A file of the person's own beside the second copy, which must keep that folder from being
  // deleted.
  put_file(copy(1).parent_path() / "mine.txt", "keep me");
  const fs::path not_ours = dir_.path() / "notes/SKILL.md";
  const fs::path other_copy = dir_.path() / "other/diagnosing-with-tolvaran/SKILL.md";
  fs::create_directories(not_ours.parent_path());
  fs::create_directories(other_copy.parent_path());
  put_file(not_ours, "x");
  put_file(other_copy, "x");
  auto record = read_skill_record(StateDir(state_)).value();
  record.copies.push_back({not_ours.string(), "0"});
  // "0" is not the hash of "x", yet this copy is deleted below: removal goes by the recorded path
  // and does not ask that the content still match.
  record.copies.push_back({other_copy.string(), "0"});
  ASSERT_TRUE(write_skill_record(StateDir(state_), record));

  ASSERT_EQ(command("remove"), 0) << err_.str();
  // Lines follow the order of the record, and the path of the wrong kind gets none.
  EXPECT_THAT(out_lines(), ElementsAre("Removed " + copy(0).string(), "Removed " + copy(1).string(),
                                       "Removed " + other_copy.string()));
  EXPECT_FALSE(fs::exists(copy(0).parent_path()));
  // Clean-up stops at the skill's own folder; the skills folder above stays, though it is now
  // empty.
  EXPECT_TRUE(fs::is_directory(home_ / ".claude/skills"));
  EXPECT_TRUE(fs::exists(copy(1).parent_path() / "mine.txt"));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_FALSE(fs::exists(state_ / "skill-copies.json"));

  ASSERT_EQ(command("remove"), 0);
  EXPECT_EQ(out_.str(), "The Tolvaran skill was not installed.\n");
}

TEST_F(Skill, RefusalsAndFailures) {
  EXPECT_EQ(command("Install"), 2);
  EXPECT_EQ(err_.str(), "skill: install | remove | status\n");

  // A copy that cannot be written: the error alone, and the record left as it was.
  fs::create_directories(home_);
  // With a plain file at this place the folders below it cannot be made, so install fails at its
  // first copy.
  put_file(home_ / ".claude", "a file where the folder goes");
  EXPECT_EQ(command("install"), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(err_.str(), ::testing::StartsWith("skill: " + (home_ / ".claude/skills/diagnosing-with-tolvaran").string() + ": "));
  EXPECT_FALSE(fs::exists(state_ / "skill-copies.json"));

  // A record that does not read counts as none.
  for (const char* text : {"{", "{\"copies\":[{\"path\":\"/x\"}]}", "{\"other\":1}", "[]"}) {
    // In turn: broken JSON, a copy without its hash, no list of copies, and a top level that is
    // not an object.
    put_file(state_ / "skill-copies.json", text);
    EXPECT_FALSE(read_skill_record(StateDir(state_))) << text;
  }
  // An unknown key beside the list is ignored, and an empty list is a valid record, unlike the
  // texts above.
  put_file(state_ / "skill-copies.json", "{\"copies\":[],\"more\":true}");
  EXPECT_EQ(read_skill_record(StateDir(state_)), Record{});
  EXPECT_EQ(Record{}.to_json(), "{\n  \"copies\": []\n}");

  // The byte 0xFF occurs nowhere in valid UTF-8, so such a path comes back as an error instead of
  // being written.
  EXPECT_EQ(write_skill_record(StateDir(state_), Record{{{"/h/\xff/SKILL.md", "0"}}}).error(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tolvaran::skill
