/*
 * Pins how the agent's settings are read, first from text and then from a file.
 * `AgentConfig::read` gives a config or an error; `read_settings` puts a file in front of it and
 * gives a config in either case, with a warning where one is due, and `load` writes that warning
 * to a stream as one line. A file is taken whole or not at all, so one bad key costs the good ones
 * too. The tests share no state, and those with files make their own folder.
 */
#include "tolvaran/agent/config/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/test_files.hpp"

namespace tolvaran::config {
namespace {

using test_support::put_file;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SettingsRead, EveryKeyPresentTakesTheFileValueAndEveryAbsentOneItsDefault) {
  auto all = AgentConfig::read(R"(
log_level = "debug"
anchor = "9.9.9.9"
probe_interval_ms = 50
history_days = -2
queue_days = 0
other = "ignored"
)");
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // A negative `history_days` and a `queue_days` of zero are taken as they stand; among the
  // numbers here it is the interval that refuses a negative. The speed test host is not listed and
  // so keeps its default.
  EXPECT_EQ(*all, (AgentConfig{"debug", "9.9.9.9", 50, -2, 0}));

  auto anchor_only = AgentConfig::read("anchor = \"192.0.2.1\"\n");
  ASSERT_TRUE(anchor_only.has_value());
  EXPECT_EQ(*anchor_only, (AgentConfig{"info", "192.0.2.1", 500, 7, 7}));
  EXPECT_EQ(AgentConfig::read("# only a comment\n").value(), AgentConfig{});
  EXPECT_EQ(AgentConfig::read("").value(), AgentConfig{});
}

TEST(SettingsRead, RefusesWrongTypesNegativeIntervalsRepeatedKeysAndBadToml) {
  // A float is refused for a whole number even when it is one, as with 7.0. The long interval does
  // not fit a 64-bit integer, so the TOML itself fails to read and the error has a line instead of
  // the key's name.
  const std::pair<std::string, std::string> cases[] = {
      {"probe_interval_ms = -1", "invalid value for `probe_interval_ms`: -1"},
      {"history_days = \"7\"", "invalid type for `history_days`: found a string, expected an integer"},
      {"history_days = 7.0", "invalid type for `history_days`: found a float, expected an integer"},
      {"queue_days = 1.5", "invalid type for `queue_days`: found a float"},
      {"log_level = 3", "invalid type for `log_level`: found an integer, expected a string"},
      {"anchor = [\"a\"]", "invalid type for `anchor`: found an array"},
      {"anchor = \"a\"\nanchor = \"b\"", "line 2"},
      {"probe_interval_ms = 99999999999999999999", "line 1"},
      {"log_level = ", "line 1"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto config = AgentConfig::read(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().text(), HasSubstr(error));
  }
}

TEST(SettingsRead, TheSpeedTestHostIsAPlainHostName) {
  EXPECT_EQ(AgentConfig{}.speed_test_host, AgentConfig::default_speed_test_host);
  auto named = AgentConfig::read("speed_test_host = \"speed.test.example\"\n");
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_EQ(named->speed_test_host, "speed.test.example");
  EXPECT_EQ(AgentConfig::read("speed_test_host = \"192.0.2.8\"").value().speed_test_host, "192.0.2.8");

  // In the fourth case the raw string hands TOML the escape `\n`, so the host really holds a line
  // break. The error prints it escaped again, which keeps the message on one line as checked
  // below.
  const std::pair<std::string, std::string> refused[] = {
      {R"(speed_test_host = "https://x")", R"(invalid value for `speed_test_host`: "https://x", expected a host name)"},
      {R"(speed_test_host = "x/y")", R"(invalid value for `speed_test_host`: "x/y", expected a host name)"},
      {R"(speed_test_host = "x:8443")", R"(invalid value for `speed_test_host`: "x:8443", expected a host name)"},
      {R"(speed_test_host = "speed\ntest")", R"(invalid value for `speed_test_host`: "speed\ntest", expected a host name)"},
      {R"(speed_test_host = "")", R"(invalid value for `speed_test_host`: "", expected a host name)"},
      {R"(speed_test_host = 443)", "invalid type for `speed_test_host`: found an integer, expected a string"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto config = AgentConfig::read(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().text(), StartsWith(error));
    EXPECT_EQ(config.error().text().find('\n'), std::string::npos);
  }
}

// Characters beyond ASCII where the TOML library looks for blanks, and a table header that starts
// no key, reach checks the library's sources mark as impossible; its build on this system refuses
// each with a sentence and a place. Found by fuzzing.
TEST(SettingsRead, CharactersBeyondAsciiAreRefusedOutsideStringsAndReadInsideThem) {
  // Columns count from 1: in the second text the closing quote is at 12 and the blank at 13, so
  // the stray character is at 14.
  const std::pair<std::string, std::string> refused[] = {
      {"\xC9\x86", "at line 1 column 1"},
      {"anchor = \"x\" \xC3\xA9", "at line 1 column 14"},
      {"anchor = 00\"\xEF\xBA\xBF\"", "at line 1 column 12"},
      {"log_level =+\"\xD0\xBF\"", "at line 1 column 12"},
      {"[`", "at line 1 column 2"},
  };
  for (const auto& [text, place] : refused) {
    SCOPED_TRACE(text);
    auto config = AgentConfig::read(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().text(), HasSubstr(place));
  }

  // The third text ends its first line with a backslash, which drops the line break and the indent
  // after it. The fourth begins with a byte order mark, which is skipped. Its literal is split in
  // two because the `a` of `anchor` would otherwise be read as another hex digit of `\xBF`.
  const std::pair<std::string, std::string> read[] = {
      {"anchor = \"\xC3\xA9\" # \xC3\xA9", "\xC3\xA9"},
      {"anchor = '\xC9\x86'", "\xC9\x86"},
      {"anchor = \"\"\"\\\n  \xC9\x86\"\"\"", "\xC9\x86"},
      {"\xEF\xBB\xBF" "anchor = \"b\"", "b"},
  };
  for (const auto& [text, anchor] : read) {
    SCOPED_TRACE(text);
    auto config = AgentConfig::read(text);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->anchor, anchor);
  }
}

TEST(SettingsLoad, AMissingUnreadableOrNonUtf8FileGivesTheDefaultsSilently) {
  TempDir dir;
  // A lone 0xE9 is é in Latin-1 but not valid UTF-8.
  put_file(dir.path() / "latin1.toml", "anchor = \"caf\xe9\"\n");
  std::filesystem::create_directory(dir.path() / "folder.toml");
  for (const char* name : {"missing.toml", "latin1.toml", "folder.toml"}) {
    SCOPED_TRACE(name);
    const Loaded loaded = read_settings(dir.path() / name);
    EXPECT_EQ(loaded.config, AgentConfig{});
    EXPECT_FALSE(loaded.warning.has_value());
  }
}

TEST(SettingsLoad, ReadsAFileOfExactly64KiBAndRefusesOneByteMore) {
  TempDir dir;
  const std::string key = "anchor = \"192.0.2.7\"\n#";
  // The filler is a comment, so size is all that changes: 22 bytes of key, 65513 of `x` and a line
  // break make 65536.
  std::string text = key + std::string(settings_cap - key.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 65536u);
  put_file(dir.path() / "exact.toml", text);
  const Loaded exact = read_settings(dir.path() / "exact.toml");
  EXPECT_EQ(exact.config.anchor, "192.0.2.7");
  EXPECT_FALSE(exact.warning.has_value());

  const auto over = dir.path() / "over.toml";
  // One more line break is still good TOML, so it is the size that is refused, and the anchor goes
  // back to its default.
  put_file(over, text + "\n");
  std::ostringstream err;
  EXPECT_EQ(load(over, err), AgentConfig{});
  EXPECT_EQ(err.str(), "config " + over.string() + ": larger than 64 KB; using defaults\n");
}

TEST(SettingsLoad, AFileThatDoesNotReadGivesEveryDefaultAndOneLine) {
  TempDir dir;
  const auto path = dir.path() / "config.toml";
  // The anchor is fine by itself but is lost with the refused interval.
  put_file(path, "anchor = \"192.0.2.9\"\nprobe_interval_ms = -1\n");
  std::ostringstream err;
  EXPECT_EQ(load(path, err), AgentConfig{});
  EXPECT_THAT(err.str(), StartsWith("config " + path.string() + ": invalid value for `probe_interval_ms`: -1"));
  EXPECT_THAT(err.str(), ::testing::EndsWith("; using defaults\n"));
  const std::string said = err.str();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
}

}  // namespace
}  // namespace tolvaran::config
