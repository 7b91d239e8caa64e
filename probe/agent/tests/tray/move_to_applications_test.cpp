// Moving the app into an Applications folder, on temporary trees: which copy is offered the move,
// where it goes, how an older copy is replaced, what every failure shows and leaves behind, and
// the relaunch shell run for real.
#include "tolvaran/agent/tray/platform/move_to_applications.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/fake_dialogs.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/testing/fake_runner.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Shown = test_support::FakeDialogs::Shown;

// Handed over as the running copy's process id. It ends up in the names of the hidden folders,
// .Tolvaran.app.old-4242 and .Tolvaran.app.moving-4242, which some tests build themselves to plant
// obstacles or leftovers.
constexpr int pid = 4242;

// A bundle with its agent, its identifier and a file that tells copies apart.
void make_bundle(const fs::path& app, std::string_view identifier, std::string_view marker) {
  fs::create_directories(app / "Contents" / "MacOS");
  test_support::put_file(app / "Contents" / "MacOS" / "tolvaran-agent", "#!/bin/sh\n");
  test_support::put_file(app / "Contents" / "Info.plist",
                         fmt::format("<plist><dict><key>CFBundleIdentifier</key><string>{}</string></dict></plist>",
                                     identifier));
  test_support::put_file(app / "Contents" / "marker", marker);
}

// Directory order is unspecified, so the names are sorted to compare with ElementsAre. Dot names
// are listed too, which is how a forgotten hidden copy shows up in a test.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own temporary tree with a running copy marked "new", an empty Applications
// folder and a home without one. Tests change the members first and then call move(), which reads
// them through setup().
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle(running_app, "com.example.tolvaran", "new");
    fs::create_directories(applications);
    fs::create_directories(*home);
    // The first button is "Move to Applications", so a test that says nothing else agrees to the
    // move.
    host.answers = {mac_dialog::Answer::first};
  }

  // Built afresh from the members on each call, so a changed folder, home or start answer takes
  // effect. Nothing is relaunched: start only records the command. read_only_mount says yes to
  // every path, so no real mount is needed.
  MoveSetup setup(Runner& runner) {
    return MoveSetup{
        .host = host,
        .brand_name = "Tolvaran",
        .executable = running_app / "Contents" / "MacOS" / "tolvaran-agent",
        .home = home,
        .system_applications = applications,
        .runner = runner,
        .start =
            [this](const std::vector<std::string>& argv) -> std::expected<void, StartError> {
              // Recorded before the answer is given, so a start that fails is in the list as well.
              started.push_back(argv);
              return start_answer;
            },
        .read_only_mount = [](const fs::path&) { return true; },
        .pid = pid,
    };
  }
  // Uses the real runner, so the bundle is truly copied on disk. Tests that need a failing copy
  // pass a FakeRunner to setup() instead.
  bool move() { return move_to_applications(setup(system_runner())); }
  // Joins title and text with " | " so that one string checks both. Questions are left out.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Shown& s : host.of(Shown::Kind::message)) out.push_back(s.title + " | " + s.text);
    return out;
  }

  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  test_support::TempDir root;
  // The AppTranslocation folder in the path stands for macOS running a downloaded app from a
  // temporary place. A bundle under opt, without that folder, is not offered the move.
  fs::path running_app = root.path() / "Downloads" / "AppTranslocation" / "X1" / "Tolvaran.app";
  fs::path applications = root.path() / "Applications";
  std::optional<fs::path> home = root.path() / "home";
  test_support::FakeDialogs host;
  std::vector<std::vector<std::string>> started;
  // Holds success by default; a test assigns an error to make the relaunch fail.
  std::expected<void, StartError> start_answer;
  log::Capture capture;
};

TEST_F(MoveTest, ATranslocatedAppIsAskedCopiedAndRelaunchedFromApplications) {
  ASSERT_TRUE(move());
  const auto questions = host.of(Shown::Kind::question);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Move Tolvaran to Applications?");
  EXPECT_EQ(questions[0].text,
            "Tolvaran is running from the folder it was downloaded to, so it cannot update itself or start when you "
            "log in. Move it to your Applications folder? It keeps its connection and history.");
  EXPECT_THAT(questions[0].buttons, ElementsAre("Move to Applications", "Not now"));

  const fs::path dest = applications / "Tolvaran.app";
  EXPECT_EQ(test_support::slurp(dest / "Contents" / "marker"), "new");
  EXPECT_THAT(names_in(applications), ElementsAre("Tolvaran.app")) << "no temporary copy is left";
  EXPECT_TRUE(fs::exists(running_app)) << "the running copy stays where it was";
  // One recorded command and no mount point: the argument list ends with the destination.
  EXPECT_THAT(started, ElementsAre(relaunch_command(pid, dest, std::nullopt)));
  EXPECT_TRUE(host.of(Shown::Kind::message).empty());
  EXPECT_TRUE(capture.sink().contains(fmt::format("moved to {}; it opens once this copy has quit", dest.string()),
                                      "tolvaran_agent::tray::platform"));
}

TEST_F(MoveTest, AnOlderCopyOfTheSameAppIsSetAsideReplacedAndRemoved) {
  make_bundle(applications / "Tolvaran.app", "com.example.tolvaran", "old");
  // A copy merged over the old bundle would also leave the marker "new". This file exists only in
  // the old bundle, so its absence shows that the whole folder was exchanged.
  test_support::put_file(applications / "Tolvaran.app" / "Contents" / "only-in-old", "x");
  ASSERT_TRUE(move());
  EXPECT_EQ(test_support::slurp(applications / "Tolvaran.app" / "Contents" / "marker"), "new");
  EXPECT_FALSE(fs::exists(applications / "Tolvaran.app" / "Contents" / "only-in-old")) << "replaced whole";
  // Also shows that the old copy, set aside under a hidden name, was removed after the exchange.
  EXPECT_THAT(names_in(applications), ElementsAre("Tolvaran.app"));
}

TEST_F(MoveTest, AnotherAppUnderTheSameNameSendsTheMoveToTheHomeFolder) {
  // The name matches but the identifier does not, so this bundle must not be replaced.
  make_bundle(applications / "Tolvaran.app", "com.example.other", "other");
  ASSERT_TRUE(move());
  EXPECT_EQ(test_support::slurp(applications / "Tolvaran.app" / "Contents" / "marker"), "other");
  EXPECT_EQ(test_support::slurp(*home / "Applications" / "Tolvaran.app" / "Contents" / "marker"), "new")
      << "the home folder's Applications is made when missing";
}

TEST_F(MoveTest, NeitherFolderCanTakeIt) {
  // Even the parent is missing here, so the system folder cannot take the app. Without a home
  // there is no second choice, and the move ends in a message.
  applications = root.path() / "no-such-folder" / "Applications";
  home.reset();
  EXPECT_FALSE(move());
  EXPECT_THAT(messages(), ElementsAre("Tolvaran could not be moved | Neither Applications folder can take it. Move "
                                      "the app to your Applications folder in the file manager."));
  EXPECT_TRUE(started.empty());
}

TEST_F(MoveTest, AFailingFirstRenameLeavesNoHiddenCopy) {
  make_bundle(applications / "Tolvaran.app", "com.example.tolvaran", "old");
  // The set-aside name is taken by a folder that is not empty, so the rename onto it fails.
  const fs::path aside = applications / fmt::format(".Tolvaran.app.old-{}", pid);
  // A rename onto an empty folder would succeed on POSIX systems; the inner folder is what makes
  // it fail.
  fs::create_directories(aside / "held");
  EXPECT_FALSE(move());
  const auto shown = messages();
  ASSERT_EQ(shown.size(), 1u);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_THAT(shown[0], HasSubstr(fmt::format("Tolvaran could not be moved | {}: ",
                                              (applications / "Tolvaran.app").string())));
  // The dot sorts before "T", so the set-aside folder comes first. A leftover
  // .Tolvaran.app.moving-4242 would be a third name and fail the match.
  EXPECT_THAT(names_in(applications), ElementsAre(aside.filename().string(), "Tolvaran.app"));
  EXPECT_EQ(test_support::slurp(applications / "Tolvaran.app" / "Contents" / "marker"), "old");
  EXPECT_TRUE(started.empty());
}

TEST_F(MoveTest, ACopyThatFailsOrCannotStartIsShownAndCleanedUp) {
  struct Case {
    std::expected<RunOutput, RunError> answer;
    std::string want;
  };
  // In order: cp ran and reported failure, cp ran past its deadline, and cp never started. The
  // first two share a sentence; the last passes on the reason for the failed start.
  const Case cases[] = {
      {RunOutput{"", false}, fmt::format("Copying the app to {} failed.", applications.string())},
      {std::unexpected(RunError{RunError::Kind::deadline, ""}),
       fmt::format("Copying the app to {} failed.", applications.string())},
      {std::unexpected(RunError{RunError::Kind::start, "No such file or directory"}),
       "cp: cannot start: No such file or directory"},
  };
  for (const Case& c : cases) {
    // All cases run in one fixture, so the shown dialogs are emptied and the answer is set again
    // before each.
    host.shown.clear();
    host.answers = {mac_dialog::Answer::first};
    FakeRunner runner;
    runner.answer(c.answer);
    // A failed copy may have left part of itself behind.
    fs::create_directories(applications / fmt::format(".Tolvaran.app.moving-{}", pid));
    EXPECT_FALSE(move_to_applications(setup(runner)));
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0][0], "/usr/bin/cp");
    EXPECT_THAT(messages(), ElementsAre("Tolvaran could not be moved | " + c.want));
    // The planted partial copy must be gone when cp ran and failed. When cp could not start, the
    // folder's content is not checked.
    if (c.answer.has_value() || c.answer.error().kind != RunError::Kind::start) {
      EXPECT_TRUE(names_in(applications).empty()) << c.want;
    }
    // Empties the folder whatever the case left in it, so that the next case starts clean.
    fs::remove_all(applications);
    fs::create_directories(applications);
  }
}

TEST_F(MoveTest, AShellThatCannotStartTellsWhereTheMovedAppIs) {
  // The copy itself succeeds here and only the relaunch fails. The result is still false, but the
  // title says "was moved" and the text names the new place, so the user can open it by hand.
  start_answer = std::unexpected(StartError{StartError::Kind::system, "cannot start a process: x"});
  EXPECT_FALSE(move());
  EXPECT_THAT(messages(), ElementsAre(fmt::format("Tolvaran was moved | Open it from {}. (cannot start a process: x)",
                                                  (applications / "Tolvaran.app").string())));
}

TEST_F(MoveTest, NothingIsOfferedToAnAppThatMayStayOrIsNotOne) {
  // Elsewhere, in either Applications folder, or not a bundle at all.
  const fs::path elsewhere = root.path() / "opt" / "Tolvaran.app";
  make_bundle(elsewhere, "com.example.tolvaran", "x");
  make_bundle(applications / "Tolvaran.app", "com.example.tolvaran", "x");
  make_bundle(*home / "Applications" / "Tolvaran.app", "com.example.tolvaran", "x");
  for (const fs::path& app : {elsewhere, applications / "Tolvaran.app", *home / "Applications" / "Tolvaran.app"}) {
    // Only the executable's path differs from the default setup. read_only_mount still says yes,
    // so that answer alone does not bring up the offer.
    auto s = setup(system_runner());
    s.executable = app / "Contents" / "MacOS" / "tolvaran-agent";
    EXPECT_FALSE(move_to_applications(s)) << app;
  }
  auto s = setup(system_runner());
  // No .app folder surrounds this executable, so there is no bundle to move.
  s.executable = root.path() / "bin" / "tolvaran-agent";
  EXPECT_FALSE(move_to_applications(s));
  s.executable.reset();
  EXPECT_FALSE(move_to_applications(s));
  // Covers all five calls above: neither a question nor a message was shown.
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(MoveTest, NotNowLeavesEverythingAsItWas) {
  host.answers = {mac_dialog::Answer::other};
  EXPECT_FALSE(move());
  EXPECT_TRUE(names_in(applications).empty());
  EXPECT_TRUE(capture.sink().contains("move to Applications: not now", "tolvaran_agent::tray::platform"));
  // The scripted answer plays no part in this second call, since the dialog host refuses to show
  // anything off its thread.
  host.main_thread = false;
  EXPECT_FALSE(move()) << "off the desktop's thread no question is shown, which counts as not now";
  // Still the one question from the first call.
  EXPECT_EQ(host.of(Shown::Kind::question).size(), 1u);
}

TEST(RelaunchCommand, PassesTheMountPointOnlyForADiskImage) {
  // After the script, "sh" becomes $0 in the shell, the process id $1 and the app's path $2. A
  // mount point, when there is one, follows as $3.
  EXPECT_THAT(relaunch_command(7, "/Applications/T.app", std::nullopt),
              ElementsAre("/bin/sh", "-c", std::string(relaunch_script), "sh", "7", "/Applications/T.app"));
  EXPECT_EQ(relaunch_command(7, "/Applications/T.app", fs::path("/Volumes/T")).back(), "/Volumes/T");
}

TEST(RelaunchCommand, TheShellStartsTheMovedAgentOnceTheOldCopyHasEnded) {
  test_support::TempDir dir;
  const fs::path app = dir.path() / "Tolvaran.app";
  fs::create_directories(app / "Contents" / "MacOS");
  const fs::path agent = app / "Contents" / "MacOS" / "tolvaran-agent";
  const fs::path opened = dir.path() / "opened";
  test_support::put_file(agent, fmt::format("#!/bin/sh\necho \"$#\" > '{}'\n", opened.string()));
  ::chmod(agent.c_str(), 0755);

  // The old copy: a process that lives a little while.
  auto old = start_session_child({"/bin/sleep", "1"}, {}, {.dir = {}, .null_output = true});
  ASSERT_TRUE(old);
  ASSERT_TRUE(start_detached(relaunch_command(*old, app, std::nullopt), {}));
  // Well inside the old copy's one second of sleep, so an agent started by now did not wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(opened)) << "started while the old copy still runs";
  // An ended child keeps its process id as a zombie until its parent reaps it, so the id is
  // released here before the wait for the agent.
  reap_child(*old);
  // Waits at most 100 times 100 ms, ten seconds, and stops as soon as the file appears.
  for (int i = 0; i < 100 && !fs::exists(opened); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test_support::slurp(opened), "0\n") << "the agent starts as an opened app, without a command";
}

}  // namespace
}  // namespace tolvaran::tray
