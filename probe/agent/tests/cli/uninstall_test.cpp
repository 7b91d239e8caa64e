// Taking the agent off the computer: the refusals, the questions, the leave and the login item
// before anything is deleted, the running-agent test, which program files count as ours, and the
// history deleted only when asked, the log folder never. Each test runs in a home folder of its
// own with a bundle, a login item, a state directory and a log folder made for it.
#include "tolvaran/agent/cli/uninstall.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "cli/scripted_terminal.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/testing/fake_agent_service.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
namespace leave = agent::leave;
using test_support::put_file;
using test_support::ScriptedTerminal;
using test_support::slurp;
using test_support::TempDir;
using ::testing::HasSubstr;

using Tree = std::map<std::string, std::string>;

// Every entry under `root` with its kind and content, links not followed.
Tree tree(const fs::path& root) {
  // Keys are paths relative to `root` and values hold kind and content, so two snapshots compare
  // equal when no entry was added, removed, retyped or rewritten. Modes and times are not
  // recorded.
  Tree seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // The link test has to come first: is_directory() follows links, so a link to a folder would
    // be recorded as "folder" and its target lost.
    if (it->is_symlink()) seen[name] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) seen[name] = "folder";
    else seen[name] = "file " + slurp(it->path());
  }
  return seen;
}

brand::BrandPack tolvaran_pack() { return brand::BrandPack{"Tolvaran", "tolvaran", "", "", "", "", {}}; }

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    // The environment is redirected before any path is resolved. Clearing the XDG variables
    // matters as much as setting HOME: a value from the tester's session would point the command
    // at folders outside the temporary home.
    env.set("HOME", home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) env.set(name, std::nullopt);

    fs::create_directories(state);
    put_file(state / "recent.json", "{}");
    // A marker whose fate the tests follow: gone after a successful removal, still there when the
    // login item could not be removed.
    put_file(state / "login-item-written", "");
    fs::create_directories(log);
    put_file(log / "agent.log", "1700000000 INFO  tolvaran_agent: started\n");
    put_file(log / "autostart.log", "out\n");
    fs::create_directories(entry.parent_path());
    put_file(entry, "[Desktop Entry]\n");
    fs::create_directories(skill.parent_path());
    put_file(skill, "skill");
    make_bundle(app, brand::bundle_identifier(pack));

    // Replaces the leave with a counter and a prepared result. `leave_outcome` is read when the
    // command calls it, so a test can still change it after SetUp.
    ops.local_leave = [this](const StateDir&, std::int64_t) {
      ++leaves;
      return leave_outcome;
    };
    leave_outcome.state = leave::State::left;
    // Three lines on purpose: the command is expected to print the first two, so "more" must never
    // turn up in the output compared below.
    leave_outcome.message = "Left Acme Fibre.\nAcme Fibre confirmed it has stopped receiving measurements.\nmore\n";
  }

  // A bundle as the system lays it out, its property list naming `identifier`.
  void make_bundle(const fs::path& bundle, const std::string& identifier) {
    // The slug is what follows the last dot: for "works.ostrel.other" rfind gives 12, and
    // substr(13) is "other". Only that last part of `identifier` reaches the property list;
    // everything else comes from `pack`.
    brand::BrandPack other = pack;
    other.slug = identifier.substr(identifier.rfind('.') + 1);
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Resources");
    put_file(bundle / "Contents" / "Info.plist", appbundle::info_plist_text(other));
    put_file(bundle / "Contents" / "MacOS" / "tolvaran-agent", "program");
  }

  // Makes the state directory look enrolled: the identity holds the service's address, the history
  // holds its display name. The questions use the name when there is a history and fall back to
  // the address otherwise. The store closes on return, before the command opens the same file.
  void enrol() {
    auto id = identity::Identity::load_or_create(StateDir(state));
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example.com:8443"));
    auto store = store::Store::open(state / "history.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->meta_set(store::meta_key::tenant, "Acme Fibre"));
  }

  // Runs the command once with the fixture's current fields. The terminal is new and `err` is
  // emptied, so out() and `err` describe the latest run alone, and a test may call this
  // repeatedly. `answers` is all of standard input: when it runs out, the command sees the end of
  // input. With `terminal` false, the input counts as a pipe.
  int run(bool yes, std::string answers = "", bool terminal = true) {
    term = std::make_unique<ScriptedTerminal>(std::move(answers), terminal);
    err.str("");
    UninstallRequest request;
    request.state_dir = StateDir(state);
    request.state_dir_option = state_dir_option;
    request.yes = yes;
    request.executable = executable;
    return uninstall_command(pack, request, UninstallDeps{*term, err, service, ops});
  }
  // Needs an earlier run(), since `term` is null until then.
  std::string out() const { return term->out.str(); }

  // Members are initialised in the order they are declared, so `dir` has to precede the paths
  // built from it, and it is destroyed after them.
  TempDir dir{"tolvaran-uninstall"};
  test_support::ScopedEnv env;
  brand::BrandPack pack = tolvaran_pack();
  fs::path home = dir.path() / "home";
  fs::path state = home / ".local/share/Tolvaran";
  // Differs from `state` only in share/state. They are separate folders by default, and one test
  // below makes them the same.
  fs::path log = home / ".local/state/Tolvaran";
  fs::path entry = home / ".config/autostart/works.ostrel.tolvaran.desktop";
  fs::path skill = home / ".claude/skills/diagnosing-with-tolvaran/SKILL.md";
  // Made canonical because the tests compare printed paths as text, and the temporary folder may
  // itself be reached through a link. canonical() needs an existing path, so it is applied to the
  // folder and the rest is appended.
  fs::path app = fs::canonical(dir.path()) / "Applications/Tolvaran.app";
  fs::path executable = app / "Contents/MacOS/tolvaran-agent";
  // Stands for --state-dir: when set, the state directory was named on the command line, which
  // changes whether its deletion is offered.
  std::optional<fs::path> state_dir_option;

  platform::FakeAgentService service;
  // Has to stay above `ops`, whose initialiser uses it.
  clock::ManualSource clocks{1'700'000'000.5, 100.0};
  LeaveOps ops = LeaveOps::real(clocks);
  leave::Outcome leave_outcome;
  int leaves = 0;
  std::unique_ptr<ScriptedTerminal> term;
  std::ostringstream err;
};

TEST(AskYesNo, AnswersTheDefaultYesNoOrNothingAndAsksAgainOtherwise) {
  struct Case {
    std::string input;
    Answer default_answer;
    Answer answer;
    std::string shown;
  };
  // An empty line takes the default, but the end of input never does: after "maybe\n" the question
  // is asked again, nothing is left to read, and the result is NoAnswer although the default is
  // Yes. A last line without a newline, "n", still counts as an answer. The lone newline in the
  // last two outputs ends the unanswered prompt's line.
  const Case cases[] = {
      {"YES\n", Answer::No, Answer::Yes, "Go? [y/N] "},
      {"  y \r\n", Answer::No, Answer::Yes, "Go? [y/N] "},
      {"No\n", Answer::Yes, Answer::No, "Go? [Y/n] "},
      {"n", Answer::Yes, Answer::No, "Go? [Y/n] "},
      {"\n", Answer::Yes, Answer::Yes, "Go? [Y/n] "},
      {"\n", Answer::No, Answer::No, "Go? [y/N] "},
      {"maybe\nyes\n", Answer::No, Answer::Yes, "Go? [y/N] Please answer y or n.\nGo? [y/N] "},
      {"maybe\n", Answer::Yes, Answer::NoAnswer, "Go? [Y/n] Please answer y or n.\nGo? [Y/n] \n"},
      {"", Answer::No, Answer::NoAnswer, "Go? [y/N] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScriptedTerminal terminal(c.input);
    EXPECT_EQ(ask_yes_no(terminal, "Go?", c.default_answer), c.answer);
    EXPECT_EQ(terminal.out.str(), c.shown);
  }
}

TEST_F(Uninstall, RootAndAPipeWithoutYesAreRefusedAndNothingChanges) {
  enrol();
  const Tree before = tree(dir.path());
  // The waiting answers would agree to everything, so status 2 and the empty output show that a
  // pipe is refused before any question is asked.
  EXPECT_EQ(run(false, "y\ny\ny\n", false), 2);
  EXPECT_EQ(err.str(),
            "refusing to remove Tolvaran without confirmation: standard input is not a terminal. Run this in a "
            "terminal, or pass --yes.\n");
  EXPECT_EQ(out(), "");
  EXPECT_EQ(tree(dir.path()), before);

  // Set up by hand because run() would make a new terminal without `root`. `yes` is true in the
  // request, so a missing confirmation cannot be what refuses it. `err` still holds the first
  // refusal, hence the substring match.
  term = std::make_unique<ScriptedTerminal>();
  term->root = true;
  UninstallRequest request{StateDir(state), std::nullopt, std::nullopt, true, executable};
  EXPECT_EQ(uninstall_command(pack, request, UninstallDeps{*term, err, service, ops}), 2);
  EXPECT_THAT(err.str(), HasSubstr("Run this as your own user, not as root: Tolvaran is installed for one user, in "
                                   "that user's home.\n"));
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(leaves, 0);
  EXPECT_TRUE(service.stops.empty());
}

TEST_F(Uninstall, TheProcessItselfIsRefusedWhenItRunsAsRoot) {
  // The fake terminal can pretend to be root; ProcessTerminal reports on the real process, so this
  // check means something only under a root account.
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root, so the refusal of root cannot be seen";
  const Tree before = tree(dir.path());
  std::istringstream in;
  std::ostringstream out;
  ProcessTerminal terminal(in, out);
  UninstallRequest request{StateDir(state), std::nullopt, std::nullopt, true, executable};
  EXPECT_EQ(uninstall_command(pack, request, UninstallDeps{terminal, err, service, ops}), 2);
  EXPECT_EQ(err.str(), "Run this as your own user, not as root: Tolvaran is installed for one user, in that user's "
                       "home.\n");
  EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(Uninstall, AnyQuestionNotAnsweredYesChangesNothing) {
  enrol();
  struct Case {
    std::string answers;
    std::string asked_last;
  };
  // The answers stop at a different question in each case. With "y\n" the input ends at the leave
  // question, whose default is Yes, and that still counts as no consent. In "y\nn\n" declining the
  // leave is accepted and the run goes on; it is the unanswered history question that cancels it.
  const Case cases[] = {
      {"", "Remove Tolvaran from this computer? [y/N] \n"},
      {"n\n", "Remove Tolvaran from this computer? [y/N] "},
      {"\n", "Remove Tolvaran from this computer? [y/N] "},
      {"y\n", "Also leave Acme Fibre? [Y/n] \n"},
      {"y\nn\n", "Delete this computer's measurement history too? [y/N] \n"},
  };
  const Tree before = tree(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    EXPECT_EQ(run(false, c.answers), 1);
    EXPECT_THAT(out(), ::testing::EndsWith(c.asked_last + "Nothing was changed.\n"));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(tree(dir.path()), before);
  }
  // The leave waits until the last question is answered; leaving as soon as it was agreed to would
  // make "Nothing was changed" untrue after a later cancellation.
  EXPECT_EQ(leaves, 0);
  EXPECT_TRUE(service.stops.empty());

  // Naming the service only reads the history: without one, none is made.
  fs::remove(state / "history.db");
  EXPECT_EQ(run(false, "y\n"), 1);
  // With the history gone the tenant's name is unknown, so the service is named by the host and
  // port of its enrolled address, without the scheme.
  EXPECT_THAT(out(), HasSubstr("Also leave sink.example.com:8443? [Y/n] "));
  EXPECT_FALSE(fs::exists(state / "history.db"));
}

TEST_F(Uninstall, YesRemovesOurBundleAndKeepsTheHistoryAndTheLog) {
  const Tree logs = tree(log);
  // This computer is not enrolled, so there is no leave and no line about one. Under --yes the
  // history is kept, since deleting it takes an explicit answer.
  EXPECT_EQ(run(true), 0) << err.str();
  EXPECT_EQ(out(), fmt::format("autostart entry removed\nDeleted {}\nRemoved {}\nKept: this computer's history in {}\n",
                               app.string(), skill.string(), state.string()));
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(app));
  // Applications is left empty but stays, because it is not the product's own folder. The skill's
  // folder, by contrast, goes with its file.
  EXPECT_TRUE(fs::exists(app.parent_path()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(skill.parent_path()));
  EXPECT_FALSE(fs::exists(state / "login-item-written"));
  EXPECT_EQ(slurp(state / "recent.json"), "{}");
  EXPECT_EQ(tree(log), logs);
  EXPECT_EQ(service.stops, std::vector<fs::path>{state});
  // Nothing is left holding agent.lock, and none was made.
  EXPECT_FALSE(fs::exists(state / "agent.lock"));
}

TEST_F(Uninstall, TheAppAnInterruptedUpdateKeptBesideOursGoesWithIt) {
  const fs::path kept = keptapp::kept_path(app);
  // The kept copy has no Info.plist, so it has to be recognised by its path beside the bundle and
  // not by an identifier of its own.
  fs::create_directories(kept / "Contents/MacOS");
  std::ofstream(kept / "Contents/MacOS/tolvaran-agent") << "the earlier version";
  EXPECT_EQ(run(true), 0) << err.str();
  EXPECT_NE(out().find(fmt::format("Deleted {}\nDeleted {}\n", app.string(), kept.string())), std::string::npos)
      << out();
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(Uninstall, AKeptNameThatIsALinkIsNotFollowedOrDeleted) {
  const fs::path kept = keptapp::kept_path(app);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "Contents");
  // The target has a Contents folder like a real bundle, so following the link would find
  // something that looks deletable.
  fs::create_directory_symlink(elsewhere, kept);
  EXPECT_EQ(run(true), 0) << err.str();
  EXPECT_EQ(out().find(kept.string()), std::string::npos) << out();
  EXPECT_FALSE(fs::exists(app));
  EXPECT_TRUE(fs::is_symlink(kept));
  EXPECT_TRUE(fs::exists(elsewhere / "Contents"));
}

TEST_F(Uninstall, TheAppMenuEntryAndItsIconsGoWithTheProgramAndStayWhenItIsKept) {
  const fs::path data = home / ".local/share";
  const fs::path menu = menuentry::entry_path(data, pack);
  const std::vector<fs::path> icons = menuentry::icon_paths(data, pack);
  std::vector<fs::path> ours{menu};
  ours.insert(ours.end(), icons.begin(), icons.end());
  // The start script both entries run goes with them (the person's own, outside the state folder),
  // and the one this agent wrote where they ran it before (in the state folder).
  ours.push_back(menuentry::script_path(data, pack));
  // Both modules must name the same script file; if they drifted apart, one of the two would leave
  // a script behind.
  EXPECT_EQ(ours.back(), loginitem::own_script_path(home, pack.name));
  for (const fs::path& file : ours) {
    fs::create_directories(file.parent_path());
    put_file(file, "ours");
  }
  // Added after the loop because its content has to be the text the agent itself once wrote, not
  // "ours". The order of `ours` is also the order in which the deletions are expected to be
  // printed.
  ours.push_back(loginitem::start_script_path(data, pack.name));
  put_file(ours.back(), keptapp::earlier_script_text());
  const fs::path theirs = data / "icons/hicolor/16x16/apps/other.png";
  put_file(theirs, "theirs");

  // A program that is not this product's keeps the entry that opens it.
  const fs::path foreign = fs::canonical(dir.path()) / "Other.app";
  make_bundle(foreign, "works.ostrel.other");
  executable = foreign / "Contents/MacOS/tolvaran-agent";
  // Status 1 reports that the program was kept. The menu entry, icons and scripts must then stay
  // too, or the remaining program would lose the way it is opened.
  EXPECT_EQ(run(true), 1);
  for (const fs::path& file : ours) EXPECT_TRUE(fs::exists(file)) << file;

  executable = app / "Contents/MacOS/tolvaran-agent";
  EXPECT_EQ(run(true), 0) << err.str();
  std::string deleted;
  for (const fs::path& file : ours) deleted += "Deleted " + file.string() + "\n";
  EXPECT_THAT(out(), HasSubstr(fmt::format("Deleted {}\n{}", app.string(), deleted)));
  for (const fs::path& file : ours) EXPECT_FALSE(fs::exists(file)) << file;
  // Folders left empty go; another program's icon and the folders holding it stay.
  EXPECT_EQ(slurp(theirs), "theirs");
  EXPECT_FALSE(fs::exists(data / "applications"));
  EXPECT_FALSE(fs::exists(data / "icons/hicolor/512x512"));
  EXPECT_FALSE(fs::exists(home / ".local/lib"));
  // The data folder still holds the state directory and the other program's icon, so clearing
  // empty folders has to stop below it.
  EXPECT_TRUE(fs::exists(data));
}

TEST_F(Uninstall, OnlyThisProductsProgramIsDeleted) {
  const fs::path lone = fs::canonical(dir.path()) / "bin";
  fs::create_directories(lone);
  struct Case {
    std::string name;
    // A function, so that the files appear when the case runs and not when the table is built.
    std::function<fs::path()> make;  // the program as started
    int status;
    std::string said;  // on standard error
    bool deleted;
  };
  const fs::path foreign = fs::canonical(dir.path()) / "Other.app";
  const fs::path unreadable = fs::canonical(dir.path()) / "Blank.app";
  const Case cases[] = {
      {"a bundle of another identifier",
       [&] {
         make_bundle(foreign, "works.ostrel.other");
         return foreign / "Contents/MacOS/tolvaran-agent";
       },
       1,
       fmt::format("Kept {}: its identifier is works.ostrel.other, not works.ostrel.tolvaran, so it is not deleted "
                   "here.\n",
                   foreign.string()),
       false},
      {"a bundle whose identifier cannot be read",
       [&] {
         // The bundle starts with the right identifier and then loses it, which shows that an
         // unreadable one is treated as not ours.
         make_bundle(unreadable, "works.ostrel.tolvaran");
         put_file(unreadable / "Contents/Info.plist", "<plist></plist>");
         return unreadable / "Contents/MacOS/tolvaran-agent";
       },
       1, fmt::format("Kept {}: its identifier could not be read, so it is not deleted here.\n", unreadable.string()),
       false},
      {"a copy under another name",
       [&] {
         put_file(lone / "tolvaran-agent-copy", "program");
         return lone / "tolvaran-agent-copy";
       },
       1,
       fmt::format("Kept {}: it is not a file named tolvaran-agent, so it is not deleted here.\n",
                   (lone / "tolvaran-agent-copy").string()),
       false},
      {"a folder named like the program",
       [&] {
         // Here the name matches and the kind does not: a folder must not be deleted on the
         // strength of its name.
         fs::create_directories(lone / "dir" / "tolvaran-agent");
         return lone / "dir" / "tolvaran-agent";
       },
       1,
       fmt::format("Kept {}: it is not a file named tolvaran-agent, so it is not deleted here.\n",
                   (lone / "dir" / "tolvaran-agent").string()),
       false},
      {"the lone program", [&] {
         put_file(lone / "tolvaran-agent", "program");
         return lone / "tolvaran-agent";
       },
       0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executable = c.make();
    EXPECT_EQ(run(true), c.status);
    EXPECT_EQ(err.str(), c.said);
    EXPECT_EQ(fs::exists(executable), !c.deleted);
    EXPECT_EQ(out().find("Deleted " + executable.string() + "\n") != std::string::npos, c.deleted) << out();
    EXPECT_TRUE(fs::exists(app)) << "the bundle this test did not start from stays";
    // Keeping the program changes the status and the message, but the run still goes through to
    // its closing report.
    EXPECT_THAT(out(), HasSubstr("Kept: this computer's history in "));
  }
}

TEST_F(Uninstall, ALinkOfTheProgramsNameThatStartedItGoesAfterTheBundle) {
  const fs::path bin = fs::canonical(dir.path()) / "bin";
  fs::create_directories(bin);
  fs::create_symlink(executable, bin / "tolvaran-agent");
  // A link of another name, or the bundle found by its own path, leaves links alone.
  fs::create_symlink(executable, bin / "agent");
  // The command is told the link's path, as if the shell had found the program there. It has to
  // work out the bundle from where the link leads and remember the link as well.
  executable = bin / "tolvaran-agent";
  EXPECT_EQ(run(true), 0) << err.str();
  EXPECT_THAT(out(), HasSubstr(fmt::format("Deleted {}\nDeleted {}\n", app.string(), executable.string())));
  EXPECT_FALSE(fs::exists(app));
  // symlink_status looks at the link itself. A plain exists() follows it, and with the bundle gone
  // it would say false even if the dangling link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(executable)));
  EXPECT_TRUE(fs::is_symlink(bin / "agent"));
}

TEST_F(Uninstall, AStateDirectoryNamedOnTheCommandLineOrReachedByALinkIsNeverOfferedForDeletion) {
  const fs::path real = state;
  const fs::path link = home / "state-link";
  fs::create_directory_symlink(real, link);
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named by --state-dir" : "a link");
    // `state` itself is switched because run() and the expected text both read it. `real` keeps
    // the folder's own path for the check at the end.
    state = named ? real : link;
    state_dir_option = named ? std::optional<fs::path>(state) : std::nullopt;
    make_bundle(app, brand::bundle_identifier(pack));
    // (The first round's removal took the autostart folder with the entry.)
    fs::create_directories(entry.parent_path());
    put_file(entry, "[Desktop Entry]\n");
    // The second "y" would agree to deleting the history if that were offered. The output shows
    // one question, so the answer is never used.
    EXPECT_EQ(run(false, "y\ny\n"), 0) << err.str();
    // The skill file is not put back for the second round, so its "Removed" line belongs to the
    // first round alone.
    EXPECT_EQ(out(), fmt::format("Remove Tolvaran from this computer? [y/N] autostart entry removed\nDeleted {}\n{}"
                                 "Kept: this computer's history in {}\n",
                                 app.string(), named ? "Removed " + skill.string() + "\n" : "", state.string()));
    EXPECT_TRUE(fs::exists(real / "recent.json"));
  }
}

TEST_F(Uninstall, ARunningAgentStopsItBeforeAnythingIsDeleted) {
  struct Case {
    std::string lock_text;
    std::string said;
  };
  const Case cases[] = {
      {" 4242\n", "Tolvaran is still running (pid 4242), so nothing was deleted: quit it and run this again.\n"},
      {"", "Tolvaran is still running, so nothing was deleted: quit it and run this again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_text);
    put_file(state / "agent.lock", c.lock_text);
    // The agent's own open file: flock locks belong to it, so the command's lock is busy.
    UniqueFd agent(::open((state / "agent.lock").c_str(), O_RDWR | O_CLOEXEC));
    // LOCK_NB makes a lock that is already taken fail the test instead of hanging it. `agent`
    // closes at the end of the round, which releases the lock before the next case rewrites the
    // file.
    ASSERT_EQ(::flock(agent.get(), LOCK_EX | LOCK_NB), 0);
    const Tree logs = tree(log);
    const Tree kept = tree(state);
    // Deleting the history was agreed to as well, yet the state directory must come out unchanged:
    // the running-agent test comes before all deletions.
    EXPECT_EQ(run(false, "y\ny\n"), 1);
    EXPECT_EQ(err.str(), c.said);
    EXPECT_TRUE(fs::exists(executable));
    EXPECT_TRUE(fs::exists(skill));
    EXPECT_EQ(tree(state), kept);
    EXPECT_EQ(tree(log), logs);
  }
}

TEST_F(Uninstall, AskedToItLeavesAndDeletesTheHistoryButNeverTheLogFolder) {
  enrol();
  const Tree logs = tree(log);
  // The answers in turn: "y" removes the program, the empty line takes the leave question's
  // default of Yes, and "yes" deletes the history, whose default is No.
  EXPECT_EQ(run(false, "y\n\nyes\n"), 0) << err.str();
  EXPECT_EQ(leaves, 1);
  EXPECT_EQ(out(), fmt::format("Remove Tolvaran from this computer? [y/N] Also leave Acme Fibre? [Y/n] Delete this "
                               "computer's measurement history too? [y/N] Left Acme Fibre.\nAcme Fibre confirmed it "
                               "has stopped receiving measurements.\nautostart entry removed\nDeleted {}\nRemoved "
                               "{}\nDeleted this computer's history: {}\n",
                               app.string(), skill.string(), state.string()));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(tree(log), logs);
}

TEST_F(Uninstall, DecliningTheLeaveSaysTheServiceStillListsTheComputer) {
  enrol();
  EXPECT_EQ(run(false, "y\nn\nn\n"), 0) << err.str();
  EXPECT_EQ(leaves, 0);
  // The text begins with the end of the last prompt, which shows the notice comes after the
  // questions and before the login item is removed.
  EXPECT_THAT(out(), HasSubstr("[y/N] Did not leave Acme Fibre: its account still lists this computer until it is "
                               "removed there.\nautostart entry removed\n"));
  EXPECT_TRUE(fs::exists(state / "identity.json"));
}

TEST_F(Uninstall, WhenTheLogFolderIsTheStateDirectoryTheLogFilesStay) {
  // The log folder is now .local/share/Tolvaran, the same folder as `state`, so deleting the
  // history and sparing the logs concern one directory.
  env.set("XDG_STATE_HOME", (home / ".local/share").string());
  put_file(state / "agent.log", "log\n");
  put_file(state / "agent.log.1", "older\n");
  put_file(state / "autostart.log", "out\n");
  put_file(state / "launchd.log", "older out\n");  // the name earlier versions gave that output
  fs::create_directories(state / "left");
  EXPECT_EQ(run(false, "y\ny\n"), 0) << err.str();
  // The comparison covers the whole folder: recent.json, the marker and the "left" folder are
  // gone, and the directory itself survives because the four log files are in it.
  EXPECT_EQ(tree(state), (Tree{{"agent.log", "file log\n"},
                               {"agent.log.1", "file older\n"},
                               {"autostart.log", "file out\n"},
                               {"launchd.log", "file older out\n"}}));
}

TEST_F(Uninstall, AFailedLeaveOrLoginItemRemovalDeletesNothing) {
  enrol();
  leave_outcome.state = leave::State::failed;
  leave_outcome.message = "Could not leave: the sink could not be reached";
  // --yes on an enrolled computer includes the leave without asking. When it fails, the command
  // stops before the agent and the login item are touched, because the identity and the program
  // are needed for another try. The message is printed with its first letter lowered.
  EXPECT_EQ(run(true), 1);
  EXPECT_EQ(err.str(), "could not leave: the sink could not be reached\nTolvaran was not removed, so it can still "
                       "leave Acme Fibre: run this again.\n");
  EXPECT_TRUE(service.stops.empty());
  EXPECT_TRUE(fs::exists(entry));

  leave_outcome.state = leave::State::left;
  fs::remove(entry);
  // A folder holding something takes the login item's place, so removing it as a file fails with
  // EISDIR. The leave succeeds this time, which puts the failure at the next step.
  fs::create_directories(entry / "in-the-way");
  EXPECT_EQ(run(true), 1);
  EXPECT_EQ(err.str(), fmt::format("cannot remove {}: {}\nTolvaran was not stopped and unregistered, so nothing was "
                                   "deleted.\n",
                                   entry.string(), os_error(EISDIR)));
  for (const fs::path& kept : {app, skill, state / "login-item-written", state / "recent.json"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

TEST(ProgramAsStarted, TheStartingPathCountsOnlyWhenItLeadsToTheRunningProgram) {
  TempDir dir("tolvaran-started");
  const fs::path root = fs::canonical(dir.path());
  const fs::path real = root / "app" / "tolvaran-agent";
  fs::create_directories(real.parent_path());
  put_file(real, "program");
  ::chmod(real.c_str(), 0755);
  // Four folders for the search path: one without the program, one with a link to the real one,
  // one with a different runnable program of the same name, and one whose file is not executable.
  for (const char* folder : {"empty", "bin", "other", "plain"}) fs::create_directories(root / folder);
  fs::create_symlink(real, root / "bin" / "tolvaran-agent");
  put_file(root / "other" / "tolvaran-agent", "another install");
  ::chmod((root / "other" / "tolvaran-agent").c_str(), 0755);
  put_file(root / "plain" / "tolvaran-agent", "not runnable");
  ::chmod((root / "plain" / "tolvaran-agent").c_str(), 0644);

  const std::string link = (root / "bin" / "tolvaran-agent").string();
  struct Case {
    std::string argv0;
    std::optional<std::string> path;
    std::optional<fs::path> found;
  };
  const std::string bin = (root / "bin").string(), other = (root / "other").string(),
                    empty = (root / "empty").string();
  // A name containing a slash is taken as a path; a bare name is looked up along the search path
  // as a shell would, passing over folders without a runnable match. With empty:bin the search
  // reaches bin and finds the link to `real`, so the link is the answer. When the search finds
  // nothing, or finds another program, the result falls back to `real`.
  const Case cases[] = {
      {link, std::nullopt, fs::path(link)},
      {"tolvaran-agent", empty + ":" + bin, fs::path(link)},
      {"tolvaran-agent", other + ":" + bin, real},  // the shell ran another install's: not ours to name
      {(root / "nowhere" / "tolvaran-agent").string(), std::nullopt, real},
      {"tolvaran-agent", std::nullopt, real},
      {"", bin, real},
      // Not runnable, so the shell passed it by.
      {"tolvaran-agent", (root / "plain").string() + ":" + bin, fs::path(link)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 + " " + c.path.value_or("-"));
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    EXPECT_EQ(program_as_started(c.argv0, path, real), c.found);
  }
  // Without a known running program there is nothing to compare the link in bin with, so no path
  // is returned even though the search would find one.
  EXPECT_EQ(program_as_started("tolvaran-agent", bin, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvaran::cli
