/*
 * Feeds argument lists to `parse` and checks what comes back: either a filled `Cli` or an `Exit`
 * that carries a status. Each call gets two string streams of its own, so a test can tell standard
 * output from standard error without starting a process. The tables of accepted lines compare
 * whole `Cli` values, so an option that lands in the wrong field fails just as a missing one does.
 * Usage errors must give status 2 with text on standard error, and requested help gives status 0
 * with text on standard output. Values such as verbs pass through here unchecked; the dispatch
 * tests cover their refusal.
 */
#include "tolvaran/agent/cli/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tolvaran/build_constants.hpp"

namespace tolvaran::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds what one parse left behind. The variant has either the parsed line or the early exit, so a
// test must check which one it is before it calls `std::get`, which throws on the wrong
// alternative.
struct Outcome {
  std::variant<Cli, Exit> result;
  std::string out, err;
};

// Copies the stream texts after `parse` has returned, so they hold everything it wrote. The
// streams are local, which keeps one case's text out of the next.
Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto result = parse(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

// Builds the label that names a failing table row. Every argument is followed by a space, so an
// empty one shows as an extra space and an empty list gives an empty label.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// Sets the command and leaves the other fields at their defaults. An expected value built this way
// also asserts that parsing touched no other option.
Cli with(AgentCommand command) {
  Cli cli;
  cli.command = std::move(command);
  return cli;
}

TEST(CommandLine, ReadsEveryCommandWithItsOptions) {
  // Expected by two rows, one with the global options before `brand` and one with them after it,
  // so both positions must give equal results.
  Cli globals = with(command::Brand{true});
  globals.state_dir = "/x";
  globals.config = "c.toml";
  globals.log_level = "debug";
  // The row gives `/a` before the command and `/b` after it; the expected value is the later one,
  // `/b`.
  Cli later_wins = with(command::Status{});
  later_wins.state_dir = "/b";
  Cli deep = with(command::Support{support::Collect{"d", "anything", 6, "o", "l"}});
  deep.state_dir = "/s";
  // The command is kept next to the version flag, so the caller decides which of the two wins.
  Cli version = with(command::Status{});
  version.version = true;
  Cli version_only;
  version_only.version = true;
  Cli empty_folder = with(command::Status{});
  empty_folder.state_dir = "";

  // Rows with few options pin the defaults: `support collect` with a description alone yields
  // category `other` and 1 hour. 4294967295 is 2^32 - 1, the largest hour count taken here; the
  // error table holds the next number up. `Install` with a capital stays as typed, and `leave`
  // gives the same command as `unenrol`.
  const std::pair<std::vector<std::string>, Cli> cases[] = {
      {{}, Cli{}},
      {{"-V"}, version_only},
      {{"--version", "status"}, version},
      {{"--state-dir=/x", "--config", "c.toml", "--log-level", "debug", "brand", "--iss"}, globals},
      {{"brand", "--iss", "--log-level=debug", "--config=c.toml", "--state-dir", "/x"}, globals},
      {{"--state-dir", "/a", "status", "--state-dir", "/b"}, later_wins},
      // An empty folder is the dispatch's to refuse; joined with "=", it takes no other argument.
      {{"--state-dir=", "status"}, empty_folder},
      {{"status", "--state-dir="}, empty_folder},
      {{"status", "--state-dir", ""}, empty_folder},
      {{"support", "collect", "--description", "d"}, with(command::Support{support::Collect{"d", "other", 1, {}, {}}})},
      {{"support", "collect", "--description", "d", "--category", "anything", "--hours", "6", "--output", "o",
        "--log-dir", "l", "--state-dir", "/s"},
       deep},
      {{"support", "preview", "--file", "f"}, with(command::Support{support::Preview{"f"}})},
      {{"support", "send", "--file", "f", "--consent"}, with(command::Support{support::Send{"f", true}})},
      {{"run"}, with(command::Run{false})},
      {{"run", "--headless"}, with(command::Run{true})},
      {{"enrol", "--code", "c"}, with(command::Enrol{"c", {}, {}})},
      {{"enrol", "--sink", "s", "--code", "c"}, with(command::Enrol{"c", "s", {}})},
      {{"enrol", "--link", "l"}, with(command::Enrol{{}, {}, "l"})},
      {{"unenrol"}, with(command::Unenrol{false})},
      {{"leave", "--yes"}, with(command::Unenrol{true})},
      {{"status"}, with(command::Status{})},
      {{"enrolled"}, with(command::Enrolled{})},
      {{"live"}, with(command::Live{})},
      {{"doctor"}, with(command::Doctor{})},
      {{"report"}, with(command::Report{{}, {}, false})},
      {{"report", "--text"}, with(command::Report{{}, {}, true})},
      {{"report", "--hours", "24", "--out", "f"}, with(command::Report{24, "f", false})},
      {{"report", "--hours", "4294967295", "--text"}, with(command::Report{4294967295u, {}, true})},
      {{"mcp"}, with(command::Mcp{})},
      {{"skill", "install"}, with(command::Skill{"install"})},
      {{"autostart", "Install"}, with(command::Autostart{"Install"})},
      {{"uninstall", "--yes"}, with(command::Uninstall{true})},
      {{"update"}, with(command::Update{})},
      {{"updates", "off"}, with(command::Updates{"off"})},
      {{"brand"}, with(command::Brand{false})},
      {{"bundle"}, with(command::Bundle{false, {}, {}, {}})},
      {{"bundle", "--info-plist", "--iconset", "d"}, with(command::Bundle{true, "d", {}, {}})},
      {{"bundle", "--desktop-files", "s", "--remove-desktop-files", "t"}, with(command::Bundle{false, {}, "s", "t"})},
  };
  for (const auto& [args, cli] : cases) {
    SCOPED_TRACE(joined(args));
    const Outcome o = run(args);
    // Stops the test when the line was refused, since `std::get` below would throw; the message
    // written by the parser is shown as the reason.
    ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << o.err;
    EXPECT_EQ(std::get<Cli>(o.result), cli);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, EveryCommandLineErrorGoesToStandardErrorWithStatus2) {
  // Covers a global flag after the command, unknown or wrongly cased names, a second command,
  // missing values and required options, options that exclude each other, and numbers out of
  // range. `-psn` has no underscore, so it is an unknown option rather than a process serial
  // argument. 4294967296 is 2^32, one more than the accepted maximum, and `1.0` is refused because
  // hours are whole numbers.
  const std::vector<std::string> cases[] = {
      {"status", "--version"},
      {"-psn"},
      {"bogus"},
      {"Status"},
      {"status", "extra"},
      {"status", "live"},
      {"--state-dir"},
      {"support", "collect"},
      {"support", "preview"},
      {"support", "send", "--consent"},
      {"enrol", "--link", "x", "--code", "y"},
      {"enrol", "--link", "x", "--sink", "y"},
      {"report", "--text", "--out", "f"},
      {"report", "--hours", "-1"},
      {"report", "--hours", "4294967296"},
      {"report", "--hours", "1.0"},
      {"skill"},
      {"autostart"},
      {"updates"},
      {"help", "bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    const Outcome o = run(args);
    ASSERT_TRUE(std::holds_alternative<Exit>(o.result));
    EXPECT_EQ(std::get<Exit>(o.result).status, 2);
    EXPECT_EQ(o.out, "");
    // Asks for some message without fixing its words, so the wording can change without touching
    // this table.
    EXPECT_NE(o.err, "");
  }
}

// A group name with no subcommand is an error, so its help comes with status 2 on the error
// stream, unlike the same kind of text asked for with `--help`.
TEST(CommandLine, SupportAlonePrintsItsHelpOnStandardError) {
  const Outcome o = run({"support"});
  ASSERT_TRUE(std::holds_alternative<Exit>(o.result));
  EXPECT_EQ(std::get<Exit>(o.result).status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("Prepare, inspect or explicitly send a private diagnostic report"));
  EXPECT_THAT(o.err, HasSubstr("collect"));
  EXPECT_THAT(o.err, HasSubstr("preview"));
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatus0) {
  // Pairs each way of asking for help with a fragment that belongs to that command's text. `status
  // --help` and `help status` share a fragment, so both forms must reach the same page.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Internet-quality probe agent"},
      {{"-h"}, "Internet-quality probe agent"},
      {{"help"}, "Internet-quality probe agent"},
      {{"status", "--help"}, "Identity, enrolment, queue depth and last upload"},
      {{"help", "status"}, "Identity, enrolment, queue depth and last upload"},
      {{"help", "leave"}, "Asks first unless --yes"},
      {{"support", "collect", "-h"}, "--description"},
      {{"help", "support", "collect"}, "--log-dir"},
      {{"enrol", "--help"}, "The sink's base URL, e.g. https://sink.example.com"},
      {{"bundle", "--help"}, "--info-plist"},
  };
  for (const auto& [args, shown] : cases) {
    SCOPED_TRACE(joined(args));
    const Outcome o = run(args);
    ASSERT_TRUE(std::holds_alternative<Exit>(o.result));
    EXPECT_EQ(std::get<Exit>(o.result).status, 0);
    EXPECT_THAT(o.out, HasSubstr(shown));
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, TheHelpListsTheCommandsInOrderWithHelpLastAndBundleHidden) {
  const std::string help = help_text();
  // Each search starts where the previous name was found, so a command listed out of order is not
  // found and the test fails.
  std::size_t at = 0;
  for (const char* name : {"support", "run", "enrol", "unenrol, leave", "status", "enrolled", "live", "doctor",
                           "report", "mcp", "skill", "autostart", "uninstall", "update", "updates", "brand", "help"}) {
    SCOPED_TRACE(name);
    // The line break and two spaces tie the match to the start of a row, and the space after the
    // name stops `update` from matching the `updates` row or `enrol` the `enrolled` one.
    const std::size_t found = help.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos);
    // Steps past the line break that began this match. For a row found at 100 the next search
    // starts at 101, so the same row can't match twice.
    at = found + 1;
  }
  EXPECT_THAT(help, Not(HasSubstr("bundle")));
  EXPECT_THAT(help, HasSubstr("--state-dir STATE_DIR"));
  // Takes the address from the build constants, so the check follows whatever page the build is
  // configured with.
  EXPECT_THAT(help, HasSubstr("Your provider can open it at " + std::string(build::report_page) + ". Built from"));
}

}  // namespace
}  // namespace tolvaran::cli
