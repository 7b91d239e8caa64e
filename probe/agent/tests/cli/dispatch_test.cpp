/*
 * Drives `run_main` inside the test process through an `Environment` whose host, service, clock,
 * streams, brand pack and executable path come from the fixture. A test sets up files or fakes,
 * runs one or more command lines, then checks the status, the exact text and what is left on disk.
 * Many tests look at whether the state directory exists afterwards, because some commands must
 * finish before it is prepared and others need it. Files and fakes last from one run to the next
 * within a test, while the captured text is cleared. The helper tests at the end call the smaller
 * functions directly.
 */
#include "tolvaran/agent/cli/dispatch.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/scripted_terminal.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/agent/tray/icon.hpp"
#include "support/scoped_env.hpp"
#include "tolvaran/core/testing/fake_agent_service.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The name `Acme` shows up in the expected version line, messages and default state folder, so
// changing it here changes those expectations too.
brand::BrandPack acme() {
  return brand::BrandPack{"Acme", "acme", "Fast", "Acme Ltd", "", "https://acme.example", {}};
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100644
// becomes 0644. A failed `stat` gives 0, so a missing file fails a comparison with a real mode
// such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the start in this process, with the pack, home and executable the test chooses.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    host.set_state_root(dir.path() / "home-data");
    env.out = &out;
    env.err = &err;
    env.host = &host;
    // The callbacks read the members when they are called, so a test can change `pack` or `exe`
    // after the fixture is built and the next run sees it.
    env.brand_pack = [this] { return pack; };
    env.own_executable = [this] { return exe; };
    env.agent_service = &service;
    clocks.jump_on_wait(true);
    env.clocks = &clocks;
    // Points the home folder into the temporary directory and clears the XDG overrides, so paths
    // derived from these variables stay out of the real user's folders.
    home_env.set("HOME", (dir.path() / "home").string());
    home_env.set("XDG_CONFIG_HOME", std::nullopt);
    home_env.set("XDG_STATE_HOME", std::nullopt);
  }

  // Clears both streams first, so each check sees the last run alone. The program name goes in
  // front because `run_main` takes the full argument list, with the program as its first entry.
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    args.insert(args.begin(), "tolvaran-agent");
    return run_main(args, env);
  }

  // Must stay ahead of `state`, whose initializer calls `dir.path()`: members are built in the
  // order they are declared. It is also destroyed after the members below it.
  TempDir dir;
  test_support::ScopedEnv home_env;
  platform::FakeAgentService service;
  platform::FakeHost host;
  brand::BrandPack pack = acme();
  // Empty stands for a program that can't find its own path, which is how each test begins.
  std::optional<fs::path> exe;
  std::ostringstream out, err;
  clock::ManualSource clocks{1'700'000'000.0, 100.0};
  Environment env;
  // Just a path: the fixture does not create the folder, so a test can tell from its existence
  // whether a command prepared it.
  fs::path state = dir.path() / "state";
};

TEST_F(Dispatch, VersionWinsOverTheCommandAndTouchesNothing) {
  EXPECT_EQ(run({"--version", "status", "--state-dir", state.string()}), 0);
  EXPECT_EQ(out.str(), "Acme 0.1.81 (protocol 1, spec 1.3.5)\n");
  EXPECT_FALSE(fs::exists(state));
  // The flag belongs before the command. After it, the line is a usage error and no version is
  // printed.
  EXPECT_EQ(run({"status", "--version"}), 2);
  EXPECT_EQ(out.str(), "");
}

TEST_F(Dispatch, ProcessSerialArgumentsAreDroppedWhereverTheyStand) {
  // One serial argument stands before the options and one between an option's value and the
  // command. Both have to be gone before parsing, which would otherwise refuse them.
  EXPECT_EQ(run({"-psn_0_1", "--state-dir", state.string(), "-psn_0_99", "brand"}), 0) << err.str();
  EXPECT_THAT(out.str(), StartsWith("{\n  \"name\": \"Acme\""));
  EXPECT_EQ(run({"-psn", "brand"}), 2);
}

TEST_F(Dispatch, BrandPrintsThePackAndLeavesTheStateDirectoryPrivate) {
  // Starts the folder at 0755, set with `chmod` so the umask has no say. Finding 0700 afterwards
  // shows that an existing folder is tightened too, not just a new one.
  fs::create_directory(state);
  ::chmod(state.c_str(), 0755);
  EXPECT_EQ(run({"--state-dir", state.string(), "brand"}), 0);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(out.str(), brand::to_json(pack) + "\n");
  EXPECT_EQ(err.str(), "");

  EXPECT_EQ(run({"brand", "--iss", "--state-dir", state.string()}), 0);
  // The defines end their own lines, so nothing is added here, whereas the JSON above gets a
  // newline from the command.
  EXPECT_EQ(out.str(), brand::iss_defines(pack));
  const std::string defines = out.str();
  EXPECT_EQ(std::count(defines.begin(), defines.end(), '\n'), 10);
}

TEST_F(Dispatch, TheDefaultStateDirectoryIsTheBrandsFolderUnderTheHostsRoot) {
  EXPECT_EQ(run({"brand"}), 0) << err.str();
  EXPECT_EQ(mode_of(dir.path() / "home-data" / "Acme"), 0700u);

  // With no root from the host there is no place for a default, so the command stops and asks for
  // `--state-dir` instead of picking a folder.
  host.set_state_root(std::nullopt);
  EXPECT_EQ(run({"brand"}), 2);
  EXPECT_EQ(err.str(),
            "no home folder is known for this user, so there is no default state directory: name one with "
            "--state-dir\n");
}

TEST_F(Dispatch, AStateDirectoryThatCannotBeCreatedStopsWithStatus2) {
  put_file(dir.path() / "file", "x");
  // Tries a path that is itself a file and one whose parent is a file. The two fail with different
  // system errors, so only the start of the message and the error number's label are checked.
  for (const fs::path& bad : {dir.path() / "file", dir.path() / "file" / "below"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run({"--state-dir", bad.string(), "status"}), 2);
    EXPECT_THAT(err.str(), StartsWith("cannot create " + bad.string() + ": "));
    EXPECT_THAT(err.str(), HasSubstr("(os error "));
  }
}

// An empty path would be the current folder to a command that does not prepare the state
// directory, and a system error to one that does: every command refuses it the same way, the
// ones that run before the preparation included.
TEST_F(Dispatch, AnEmptyStateDirectoryIsRefusedByEveryCommandBeforeItRuns) {
  test_support::ScriptedTerminal terminal;
  env.terminal = &terminal;
  // Gives `autostart install` a program to register, so the empty service lists checked below come
  // from the refusal and not from an unknown path.
  exe = "/opt/tolvaran-agent";
  const std::vector<std::vector<std::string>> commands = {
      {"run", "--headless"}, {"status"}, {"report"}, {"report", "--text"},
      {"support", "collect", "--description", "the line drops"}, {"uninstall", "--yes"}, {"update"},
      {"autostart", "install"}, {"brand"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front() + " " + (command.size() > 1 ? command[1] : ""));
    std::vector<std::string> after = command;
    after.insert(after.end(), {"--state-dir", ""});
    std::vector<std::string> before = command;
    before.insert(before.begin(), "--state-dir=");
    // Covers both spellings: a separate empty argument after the command, and the form joined with
    // `=` in front of it.
    for (const auto& args : {after, before}) {
      EXPECT_EQ(run(args), 2);
      EXPECT_EQ(err.str(), std::string(empty_state_dir_text) + "\n");
      EXPECT_EQ(out.str(), "");
    }
  }
  EXPECT_TRUE(service.starts.empty());
  EXPECT_TRUE(service.stops.empty());
  // The state directory given last counts, and --version needs none.
  EXPECT_EQ(run({"--state-dir", "", "brand", "--state-dir", state.string()}), 0) << err.str();
  EXPECT_EQ(run({"--state-dir", state.string(), "brand", "--state-dir", ""}), 2);
  EXPECT_EQ(run({"--version", "--state-dir", ""}), 0);
}

TEST_F(Dispatch, CommandsThatRunBeforeThePreparationLeaveTheStateDirectoryUncreated) {
  ASSERT_TRUE(crypto::init());
  // Lies outside the state directory, so saving the report there does not create the folder that
  // must stay absent.
  const std::string saved = (dir.path() / "saved.json.gz").string();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 1 shows that the command itself ran and declined. A line refused by the parser would
  // give 2 and prove nothing about the order of the steps.
  const Case cases[] = {
      {{"report", "--hours", "6", "--out", saved}, 0},
      {{"support", "collect", "--description", "d"}, 1},  // too short a description
      {{"support", "preview", "--file", "f"}, 1},
      {{"uninstall", "--yes"}, 1},
      {{"update"}, 1},
  };
  // Not as root, so that uninstall runs: it keeps the program it cannot find.
  test_support::ScriptedTerminal terminal;
  env.terminal = &terminal;
  // Takes each case by value, because the state directory is appended to its arguments.
  for (auto c : cases) {
    SCOPED_TRACE(c.args.front());
    c.args.insert(c.args.end(), {"--state-dir", state.string()});
    EXPECT_EQ(run(c.args), c.status) << err.str();
    EXPECT_FALSE(fs::exists(state));
  }
  // Looks at the last case, `update`, since every run clears the stream.
  EXPECT_EQ(out.str(), "");
  // The text report runs after the preparation.
  EXPECT_EQ(run({"report", "--text", "--state-dir", state.string()}), 0) << err.str();
  EXPECT_TRUE(fs::exists(state / "history.db"));
}

TEST_F(Dispatch, RefusalsOfTheCommandLineAndOfTheAutostartVerb) {
  // The parser lets `Install` through as typed; the verb is matched here, with its case, and
  // refused with status 2.
  EXPECT_EQ(run({"autostart", "Install", "--state-dir", state.string()}), 2);
  EXPECT_EQ(err.str(), "autostart: install | remove | status\n");
  // A known verb runs the login item with this state directory written into it and asked.
  exe = "/opt/tolvaran-agent";
  EXPECT_EQ(run({"autostart", "install", "--state-dir", state.string()}), 0);
  ASSERT_EQ(service.starts.size(), 1u);
  // The state directory is written in front of `run`, so the agent started at login uses the same
  // folder as the command that installed it.
  EXPECT_EQ(service.starts[0].argv,
            (std::vector<std::string>{"/opt/tolvaran-agent", "--state-dir", state.string(), "run"}));
  EXPECT_EQ(service.stops, std::vector<fs::path>{state});
  EXPECT_THAT(out.str(), StartsWith("autostart entry "));
  EXPECT_EQ(run({"skill", "Install", "--state-dir", state.string()}), 2);
  EXPECT_EQ(err.str(), "skill: install | remove | status\n");
  EXPECT_EQ(run({"enrol", "--link", "x", "--code", "y", "--state-dir", state.string()}), 2);
  EXPECT_EQ(run({"report", "--text", "--out", "f", "--state-dir", state.string()}), 2);
}

TEST_F(Dispatch, BundlePrintsThePropertyListThenWritesTheIconSet) {
  EXPECT_EQ(run({"bundle", "--state-dir", state.string()}), 2);
  EXPECT_EQ(err.str(), std::string(bundle_usage) + "\n");
  // The usage error comes after the state directory has been prepared, unlike an error found while
  // parsing.
  EXPECT_TRUE(fs::exists(state));

  EXPECT_EQ(run({"bundle", "--info-plist", "--state-dir", state.string()}), 0);
  EXPECT_EQ(out.str(), appbundle::info_plist_text(pack));

  const fs::path icons = dir.path() / "icons";
  EXPECT_EQ(run({"bundle", "--info-plist", "--iconset", icons.string(), "--state-dir", state.string()}), 0);
  // Rebuilds the expected list from the same table of icon names, so the order of the printed
  // paths is checked as well.
  std::string listed;
  for (const auto& entry : icon::iconset_entries) listed += (icons / entry.name).string() + "\n";
  EXPECT_EQ(out.str(), appbundle::info_plist_text(pack) + listed);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::is_regular_file(icons / "icon_512x512@2x.png"));

  // A folder that cannot be made: the error, the usage line, status 2.
  put_file(dir.path() / "plain", "x");
  // The parent is a plain file, so making the folder fails with "Not a directory". The property
  // list is already printed by then and stays in the output.
  const fs::path blocked = dir.path() / "plain" / "icons";
  EXPECT_EQ(run({"bundle", "--info-plist", "--iconset", blocked.string(), "--state-dir", state.string()}), 2);
  EXPECT_EQ(out.str(), appbundle::info_plist_text(pack));
  EXPECT_EQ(err.str(), "iconset: cannot create " + blocked.string() +
                           ": Not a directory (os error 20)\n" + std::string(bundle_usage) + "\n");
}

TEST_F(Dispatch, BundleWritesTheAppMenuEntryForThisProgramAndItsIcons) {
  const fs::path data = dir.path() / "share";
  // An entry needs a program to start. Without a path the command fails with status 1 before it
  // creates the data folder.
  exe.reset();
  EXPECT_EQ(run({"bundle", "--desktop-files", data.string(), "--state-dir", state.string()}), 1);
  EXPECT_EQ(err.str(), "desktop files: this program's own path is not known, so no entry can start it\n");
  EXPECT_FALSE(fs::exists(data));

  // Nothing exists at this path; the entry is made from the path's text, and the `.app` folder in
  // it is the one the start script guards.
  exe = dir.path() / "Applications" / "Acme.app" / "Contents" / "MacOS" / "tolvaran-agent";
  EXPECT_EQ(run({"bundle", "--desktop-files", data.string(), "--state-dir", state.string()}), 0) << err.str();
  std::string listed;
  for (const fs::path& icon : menuentry::icon_paths(data, pack)) listed += icon.string() + "\n";
  const fs::path entry = menuentry::entry_path(data, pack);
  const fs::path script = menuentry::script_path(data, pack);
  // The icons are listed first, then the script, then the entry that runs the script.
  EXPECT_EQ(out.str(), listed + script.string() + "\n" + entry.string() + "\n");
  // The program with no command, behind the put-back of an app folder an interrupted update left
  // aside.
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(entry)),
            keptapp::guarded_command(script, dir.path() / "Applications" / "Acme.app", {exe->string()}));
  EXPECT_EQ(mode_of(entry), 0644u);
  // The script has to be executable because the entry starts it; the entry and the icons are plain
  // readable files.
  EXPECT_EQ(mode_of(script), 0755u);
  // Each icon a PNG of its size: the width and height of the IHDR chunk.
  const auto icons = menuentry::icon_paths(data, pack);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const std::string png = slurp(icons[i]);
    // Width and height end at byte 24: 8 bytes of signature, 4 of chunk length and 4 of chunk type
    // come first, which puts the width at 16 and the height at 20.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Reads four bytes with the highest first, as PNG stores them: 00 00 01 00 gives 256. Each
    // byte goes through `uint8_t` because `char` may be signed, and a value over 127 would
    // otherwise spread ones into the upper bits.
    const auto side = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(side(16), menuentry::icon_sizes[i]);
    EXPECT_EQ(side(20), menuentry::icon_sizes[i]);
    EXPECT_EQ(mode_of(icons[i]), 0644u);
  }

  EXPECT_EQ(run({"bundle", "--remove-desktop-files", data.string(), "--state-dir", state.string()}), 0);
  // Removal reports the entry first, then the icons, and the script last, so the entry is listed
  // as gone before the script it starts.
  std::string deleted = "Deleted " + entry.string() + "\n";
  for (const fs::path& icon : icons) deleted += "Deleted " + icon.string() + "\n";
  deleted += "Deleted " + script.string() + "\n";
  EXPECT_EQ(out.str(), deleted);
  // The subfolders made for the files are removed too, while the data folder itself stays.
  EXPECT_TRUE(fs::is_empty(data));
}

TEST_F(Dispatch, NoCommandRunsTheAgentOnlyFromInsideABundle) {
  // Outside a bundle, a line with no command prints the help on standard output but still counts
  // as an error, and the state directory is not created.
  EXPECT_EQ(run({"--state-dir", state.string()}), 2);
  EXPECT_THAT(out.str(), HasSubstr("Internet-quality probe agent"));
  EXPECT_FALSE(fs::exists(state));

  // The path has the shape of a bundle, which alone is not enough to start the agent.
  exe = dir.path() / "Acme.app" / "Contents" / "MacOS" / "tolvaran-agent";
  EXPECT_EQ(run({"--state-dir", state.string()}), 2) << "not yet a bundle: no Info.plist";
  // From inside a bundle it runs the agent; the program tests of `run` start it that way.
}

TEST_F(Dispatch, AnOversizedSettingsFileIsToldAndTheCommandStillRuns) {
  fs::create_directory(state);
  // 65537 is 64 * 1024 + 1, one byte over the limit. A line of `#` is a valid TOML comment, so the
  // size is the one thing to object to.
  put_file(state / "config.toml", std::string(65537, '#'));
  EXPECT_EQ(run({"--state-dir", state.string(), "brand"}), 0);
  EXPECT_EQ(err.str(), "config " + (state / "config.toml").string() + ": larger than 64 KB; using defaults\n");

  put_file(dir.path() / "other.toml", "probe_interval_ms = -1\n");
  // A bad value is reported in the same way as a file that is too large: a message on standard
  // error, and the command still ends with status 0.
  EXPECT_EQ(run({"--state-dir", state.string(), "--config", (dir.path() / "other.toml").string(), "brand"}), 0);
  EXPECT_THAT(err.str(), StartsWith("config " + (dir.path() / "other.toml").string() + ": invalid value"));
}

TEST_F(Dispatch, TheStateDirectorysSettingsAreNeverReadThroughALinkButANamedFileIs) {
  fs::create_directory(state);
  put_file(dir.path() / "bad.toml", "probe_interval_ms = -1\n");
  // The link leads to settings known to cause a complaint, so an empty error stream shows that
  // they were not read.
  fs::create_symlink(dir.path() / "bad.toml", state / "config.toml");
  EXPECT_EQ(run({"--state-dir", state.string(), "brand"}), 0);
  EXPECT_EQ(err.str(), "");
  // The same link named through `--config` is followed, because the user chose that file; the
  // complaint about its value proves it was read.
  EXPECT_EQ(run({"--state-dir", state.string(), "--config", (state / "config.toml").string(), "brand"}), 0);
  EXPECT_THAT(err.str(), HasSubstr("invalid value for `probe_interval_ms`"));
}

TEST(DispatchHelpers, DropProcessSerial) {
  using Args = std::vector<std::string>;
  // The prefix has to include the underscore and stand at the start: `-psn_` goes even with
  // nothing after it, while `-psn` and `x-psn_1` stay.
  EXPECT_EQ(drop_process_serial(Args{"prog", "-psn_0_1", "a", "-psn_", "-psn", "b", "x-psn_1"}),
            (Args{"prog", "a", "-psn", "b", "x-psn_1"}));
  // The bytes after the prefix are not valid UTF-8, and the argument is dropped all the same, so
  // the match must work on raw bytes.
  EXPECT_EQ(drop_process_serial(Args{"prog", "-psn_\xff\xfe"}), (Args{"prog"}));
  EXPECT_EQ(drop_process_serial(Args{"prog", "-psn\xff"}), (Args{"prog", "-psn\xff"}));
  EXPECT_EQ(drop_process_serial(Args{}), Args{});
}

TEST(DispatchHelpers, VersionTextAndAutostartVerb) {
  EXPECT_EQ(version_text("Tolvaran"), "Tolvaran 0.1.81 (protocol 1, spec 1.3.5)");
  EXPECT_EQ(autostart_verb("install"), AutostartVerb::install);
  EXPECT_EQ(autostart_verb("remove"), AutostartVerb::remove);
  EXPECT_EQ(autostart_verb("status"), AutostartVerb::status);
  // The match is exact: no trimming, no folding of case and no default for an empty verb.
  for (const char* refused : {"Install", " install", "install ", "", "start"}) {
    EXPECT_FALSE(autostart_verb(refused).has_value()) << refused;
  }
}

TEST(DispatchHelpers, TheHistoryPathOfARelativeStateDirectoryIsNeverAnSqliteUri) {
  // SQLite can read a name that begins with `file:` as a URI. The leading `./` makes it an
  // ordinary path; names that already begin with `./`, `../` or `/` get nothing added.
  EXPECT_EQ(history_db_path(StateDir("file:x")), fs::path("./file:x/history.db"));
  EXPECT_EQ(history_db_path(StateDir("state")), fs::path("./state/history.db"));
  EXPECT_EQ(history_db_path(StateDir("./state")), fs::path("./state/history.db"));
  EXPECT_EQ(history_db_path(StateDir("../state")), fs::path("../state/history.db"));
  EXPECT_EQ(history_db_path(StateDir("/var/state")), fs::path("/var/state/history.db"));
}

TEST(DispatchHelpers, TheProcessArgumentsAreKeptAsGiven) {
  // The serial argument stays in this list, although the command line drops it before parsing.
  keep_process_arguments({"tolvaran-agent", "-psn_0_1", "run"});
  EXPECT_EQ(process_arguments(), (std::vector<std::string>{"tolvaran-agent", "-psn_0_1", "run"}));
}

TEST_F(Dispatch, EnrolmentAndUpdateCommandsReachTheirHandlers) {
  // With no agent running there is nothing to ask for an update, so the command ends with status 1
  // and leaves the state directory uncreated.
  EXPECT_EQ(run({"update", "--state-dir", state.string()}), 1);
  EXPECT_EQ(err.str(), "Acme is not running, so nothing was updated. Start it and run this again.\n");
  EXPECT_FALSE(fs::exists(state));

  EXPECT_EQ(run({"enrol", "--state-dir", state.string()}), 2);
  EXPECT_EQ(err.str(), "enrol needs --link, or --code with --sink\n");
  // Status 3 is what leaving returns when there is no enrolment, and `leave` without `--yes` gives
  // the same status below.
  EXPECT_EQ(run({"unenrol", "--yes", "--state-dir", state.string()}), 3);
  EXPECT_EQ(err.str(), "this computer is not enrolled with a service, so there is nothing to leave\n");
  EXPECT_EQ(run({"leave", "--state-dir", state.string()}), 3);

  EXPECT_EQ(run({"updates", "OFF", "--state-dir", state.string()}), 2);
  EXPECT_EQ(err.str(), "updates: on | off | status\n");
  EXPECT_EQ(run({"updates", "off", "--state-dir", state.string()}), 0);
  // A separate run reports the choice made by the one before it, so `updates off` must have been
  // kept beyond its own run.
  EXPECT_EQ(run({"updates", "status", "--state-dir", state.string()}), 0);
  EXPECT_EQ(out.str(), "updates are turned off: nothing installs without you\n");
}

}  // namespace
}  // namespace tolvaran::cli
