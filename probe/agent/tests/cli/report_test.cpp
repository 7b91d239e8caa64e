// The report and support commands: the built program run against a temporary home and state
// directory, and the text report's figures over a store the test fills.
#include "tolvaran/agent/cli/report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

#include "support/child_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/crypto.hpp"


namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the report and support commands at two levels. ReportProgram runs the built agent as a
// child in a temporary home and working folder and looks at its status, its text and the files it
// saved; most of its tests also check whether the state directory was created. TextReport starts
// no process: it writes minute rows to a store and calls text_report with a fixed time, so the
// expected figures follow from the rows. A Ran with status -1 stands for a child that did not
// start or was ended by a signal.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with HOME set to `home`, no XDG variables and standard input closed.
Ran run_in(std::vector<std::string> argv, const fs::path& home, const fs::path& cwd) {
  // An inherited XDG variable could point the program to folders outside the temporary home, so
  // none may be passed on.
  test_support::CStrings envp = test_support::child_environment(home, {"XDG_"});
  test_support::CStrings argp(std::move(argv));

  // Each run gets its own pair of files, and both names use the number raised in the first. The
  // counter is shared by all tests and not guarded, so runs must not overlap in threads.
  static int serial = 0;
  // The output is kept beside the working folder, not in it, so that folder holds only what the
  // program itself saves there.
  const fs::path out = cwd.parent_path() / ("stdout." + std::to_string(++serial));
  const fs::path err = cwd.parent_path() / ("stderr." + std::to_string(serial));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Only the child changes folder. A relative program path would be looked up from there, so
  // argv[0] should be absolute.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  Ran ran;
  if (::posix_spawn(&pid, argp.data()[0], &actions, nullptr, argp.data(), envp.data()) == 0) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = slurp(out);
  ran.err = slurp(err);
  return ran;
}

class ReportProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // `state` is left out on purpose of the checks below: several tests ask whether the program
    // made it.
    fs::create_directories(home);
    fs::create_directories(cwd);
  }
  // The agent with these arguments and --state-dir, in the test's working folder.
  Ran agent(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVARAN_AGENT_PROGRAM);
    args.insert(args.end(), {"--state-dir", state.string()});
    return run_in(std::move(args), home, cwd);
  }

  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "work" / "cwd";
  fs::path state = dir.path() / "state";
};

TEST_F(ReportProgram, TextReportOnAnEmptyFolderCreatesTheHistoryAndTheIdentity) {
  const Ran r = agent({"report", "--text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nNot enrolled (measuring locally only)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  You→Router   not measured\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  You→Internet not measured\n"));
  // An edge that was not measured has no line at all, unlike the router and the internet, which
  // say so.
  EXPECT_THAT(r.out, Not(HasSubstr("ISP edge")));
  EXPECT_THAT(r.out, HasSubstr("window 24 h 0 min\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_regular_file(state / "history.db"));
  EXPECT_TRUE(fs::is_regular_file(state / "identity.json"));
  EXPECT_TRUE(fs::is_regular_file(state / "identity.key"));
}

TEST_F(ReportProgram, HoursAreCheckedForTheFileButNotForTheText) {
  // The file report takes only the three listed spans and ends with 1 otherwise. The text report
  // takes 3 as given and raises 0 to one hour.
  Ran r = agent({"report", "--hours", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Choose 1, 6 or 24 hours.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(state));  // the file report never creates the state directory

  r = agent({"report", "--text", "--hours", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("window 3 h 0 min\n"));
  r = agent({"report", "--text", "--hours", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("window 1 h 0 min\n"));
}

TEST_F(ReportProgram, SavedReportsGoToDownloadsOrTheCurrentFolderAndArePlainGzipJson) {
  // No Downloads folder (a file of that name does not count): the current folder.
  put_file(home / "Downloads", "not a folder");
  Ran r = agent({"report"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("./tolvaran-report-"));
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\./tolvaran-report-\d{4}-\d\d-\d\d-\d{4}(-\d+)?\.json\.gz\n)")))
      << r.out;
  // Cuts the leading "./" and the final line feed: from "./a\n", four characters long, substr(2,
  // 1) leaves "a". The rest is relative to the child's working folder, so `cwd` is put before it.
  const fs::path saved = cwd / r.out.substr(2, r.out.size() - 3);
  ASSERT_TRUE(fs::is_regular_file(saved));
  // With sh -c the first argument after the script becomes $0, so the path reaches zcat without
  // being pasted into the script. jq -e fails if .type is missing or null.
  const Ran jq = run_in({"/bin/sh", "-c", "zcat \"$0\" | jq -e .type", saved.string()}, home, cwd);
  EXPECT_EQ(jq.status, 0) << jq.err;
  EXPECT_EQ(jq.out, "\"tolvaran-report\"\n");

  // The XDG user folder named in user-dirs.dirs, once it exists.
  fs::create_directories(home / ".config");
  // The file holds $HOME literally, and the program has to expand it itself to reach the temporary
  // home.
  put_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  fs::create_directories(home / "Incoming");
  r = agent({"report", "--hours", "6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith((home / "Incoming" / "tolvaran-report-").string()));
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(ReportProgram, OutIsWrittenExactlyThereAndNeverOverAFile) {
  const fs::path target = dir.path() / "mine.json.gz";
  Ran r = agent({"report", "--out", target.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, target.string() + "\n");
  // The content is kept to show that the refused second run leaves the first report byte for byte
  // as it was.
  const std::string first = slurp(target);
  r = agent({"report", "--out", target.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "A file with this name already exists; choose a new file name.\n");
  EXPECT_EQ(slurp(target), first);
}

TEST_F(ReportProgram, SupportSendsOnlyWithConsentAndSavesLocallyOtherwise) {
  // The path is not even looked at: a missing file would give another sentence.
  Ran r = agent({"support", "send", "--file", (dir.path() / "x").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Review the report with support preview, then use --consent to send it.\n");
  EXPECT_EQ(r.out, "");

  r = agent({"support", "collect", "--category", "other"});
  // A missing argument is a usage error and gives 2, while a refusal by the command itself, such
  // as the missing consent above, gives 1.
  EXPECT_EQ(r.status, 2);  // --description is required

  const fs::path saved = dir.path() / "f.json";
  r = agent({"support", "collect", "--description", "Video calls drop every evening", "--output", saved.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Saved locally: " + saved.string() + R"( \(sr_[0-9a-f]{32}\)\. Nothing was sent\.\n)")))
      << r.out;

  // The preview shows the saved report as it is; collecting without --output shows a new one.
  r = agent({"support", "preview", "--file", saved.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The preview adds one line feed and nothing else, so what the user reviews is exactly the text
  // of the saved file.
  EXPECT_EQ(r.out, slurp(saved) + "\n");
  r = agent({"support", "collect", "--description", "Video calls drop every evening", "--hours", "6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("{\n"));
  EXPECT_THAT(r.out, HasSubstr("Video calls drop every evening"));

  r = agent({"support", "collect", "--description", "Video calls drop", "--hours", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Choose 1, 6 or 24 hours.\n");
  r = agent({"support", "preview", "--file", (dir.path() / "missing.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  // None of the support commands above, refused or not, may create the state directory.
  EXPECT_FALSE(fs::exists(state));
}

// ---- the text report's figures over a store ----

MinuteRow minute_at(std::int64_t ts) {
  // A plain good minute: no loss, no jitter, an idle line on ethernet and nothing blocked. Tests
  // add the one condition they are about, so any change in the report comes from that.
  MinuteRow m;
  m.ts = ts;
  m.local.count = 10;
  m.local.p50 = 2.0;
  m.local.p75 = 2.5;
  m.local.p95 = 3.0;
  m.local.loss = 0.0;
  m.internet.count = 10;
  m.internet.p50 = 15.0;
  m.internet.p75 = 20.0;
  m.internet.p95 = 30.0;
  m.internet.jitter = 0.0;
  m.internet.loss = 0.0;
  m.load = load::Tag::idle;
  m.link = wire::Link::of_kind(platform::IfaceKind::ethernet);
  return m;
}

class TextReport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
  std::string take(const std::vector<MinuteRow>& rows) {
    auto store = store::Store::open(dir.path() / "history.db");
    // EXPECT and not ASSERT: the fatal form returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(store.has_value());
    for (const MinuteRow& m : rows) EXPECT_TRUE(store->put_minute(m).has_value());
    auto identity = identity::Identity::load_or_create(StateDir(dir.path()));
    EXPECT_TRUE(identity.has_value());
    // The window is one hour back from the fixed `now`, so rows a few minutes old fall inside it
    // and the result does not depend on when the test runs.
    return text_report(*store, *identity, 1, TextReportAt{static_cast<double>(now), 0, "Tolvaran"});
  }
  TempDir dir;
  // A whole minute, so rows placed at now - 120 and now - 180 also start on one.
  std::int64_t now = 1709629200;
};

TEST_F(TextReport, TheIndexIsWithheldBehindASignInPageBeforeARefusedRouterProbe) {
  MinuteRow m = minute_at(now - 120);
  m.captive = true;
  // Both reasons to withhold the index hold for this minute, and the expected line names only the
  // sign-in page, so that one has to be looked at first.
  m.blocked.push_back(wire::BlockedProbe{wire::BlockedLeg::local, "router", "refused", now - 600});
  EXPECT_THAT(take({m}), HasSubstr("\nExperience: — (withheld: a sign-in page answered our probes, not the internet)\n"));
}

TEST_F(TextReport, ARefusedRouterProbeWithholdsTheIndexAndTheReliabilityFigure) {
  MinuteRow m = minute_at(now - 120);
  m.blocked.push_back(wire::BlockedProbe{wire::BlockedLeg::local, "router", "refused", now - 600});
  // Only the later of the two minutes has the refused probe, and that is enough to withhold both
  // figures.
  const std::string text = take({minute_at(now - 180), m});
  EXPECT_THAT(text, HasSubstr("\nExperience: — (withheld: the router probe is refused)\n"));
  EXPECT_THAT(text, HasSubstr("\n  Reliability —"));
  // Responsiveness still shows: lag 20 ms scores 95.
  EXPECT_THAT(text, HasSubstr("\n  Responsiveness 95.0 · over 1 h\n"));
}

TEST_F(TextReport, WithoutAReasonTheIndexFoldsTheFigures) {
  const std::string text = take({minute_at(now - 180), minute_at(now - 120)});
  // Responsiveness 95 alone (no reliability under an hour watched, no speed checks).
  EXPECT_THAT(text, HasSubstr("\nExperience: 95 (excellent)\n"));
  // Both rows are alike, so putting them together leaves p50 at 15.0 and p95 at 30.0, and the two
  // minutes stored give the "2 min".
  EXPECT_THAT(text, HasSubstr("\n  You→Internet p50 15.0 ms   p95 30.0 ms   loss 0.00%   (2 min)\n"));
}

}  // namespace
}  // namespace tolvaran::cli
