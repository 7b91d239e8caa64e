// The hand-over to the updater: its state record, its verdict, finding it, starting it, and the
// removal of the staging folders it leaves behind. The updater is a stub script in a fake bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/lock_holder.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::autoupdate {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

// Plays the hand-over through with real files, processes and locks in temporary folders, where
// small shell scripts take the updater's place. The state record and the verdict are first checked
// as plain values: parsed, written back and corrected. After that the verdict file is consumed,
// the updater is found and started, and the staging folders are cleared. A started stub reports
// what it saw through files, which the test waits for and reads, and unreaped children are counted
// through Linux's /proc.
constexpr std::string_view plist_of_id =
    "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key>\n  <string>{}</string></dict></plist>";

// Puts `id` in place of the "{}" in the text above. The placeholder has to stay there: if find()
// came back with npos, replace() would throw. The line break between key and string remains, so
// the code that reads the identifier has to step over white space.
std::string plist(std::string_view id) {
  std::string text(plist_of_id);
  text.replace(text.find("{}"), 2, id);
  return text;
}

// `folder`/Tolvaran.app with the agent's executable and an Info.plist naming `id`; gives the
// executable's path.
fs::path make_bundle(const fs::path& folder, std::string_view id = "net.tolvaran.agent") {
  const fs::path app = folder / "Tolvaran.app";
  fs::create_directories(app / "Contents" / "MacOS");
  put_file(app / "Contents" / "Info.plist", plist(id));
  // Left empty because the tests only need its path, from which the bundle around it is worked
  // out.
  put_file(app / "Contents" / "MacOS" / "tolvaran-agent", "");
  return app / "Contents" / "MacOS" / "tolvaran-agent";
}

// Puts the shebang before `body` and sets the execute bits, so the file can be started directly.
// Returning the path lets a test write and name a stub in one expression.
fs::path put_script(const fs::path& path, const std::string& body) {
  put_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A file that cannot be opened gives an empty string, not an error. zombie_children() relies on
// this when a process disappears between the listing and the read.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (up to 10 s) for a file the stub writes last.
bool wait_for(const fs::path& path) {
  // 1000 rounds of 10 ms. Only existence is checked, so the writer must put the file in place
  // complete, for example by renaming it.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Children of this process that ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  std::error_code ec;
  // The error_code forms end the walk on a failure instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process folders have names made of digits only; the other entries of /proc are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(it->path() / "stat");
    // The program name stands in parentheses and may itself contain one, so the last ")" is the
    // reliable mark. In "812 (sh) Z 700" it is at 7, the state at 9 and the parent's id starts at
    // 11.
    const std::size_t close = stat.rfind(')');
    // Keeps both offsets below inside the string, and also skips the empty text of a process that
    // is already gone.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // After ") ": the state letter, then the parent's id.
    const char state = stat[close + 2];
    const long parent = std::atol(stat.c_str() + close + 4);
    if (state == 'Z' && parent == ::getpid()) ++zombies;
  }
  return zombies;
}

// ---- the state record ----

TEST(AutoUpdateState, GoldenBytesRoundTripAndDefaults) {
  // `attempted` stays unset, so the golden text also fixes that an absent stamp is written as null
  // and not left out.
  State state;
  state.seen = Stamp{"0.2.0", 1700000000};
  state.attempts = 2;
  state.handled_request = 7;
  const std::string golden = R"({"seen":["0.2.0",1700000000],"attempted":null,"attempts":2,"handled_request":7})";
  EXPECT_EQ(state.to_json(), golden);
  auto back = State::read(golden);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, state);
  EXPECT_EQ(back->to_json(), golden);

  // Missing fields take their defaults, whereas the malformed ones below make the whole record
  // fail: a stamp of one or three elements, a negative count, a repeated key.
  auto empty = State::read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, State{});
  EXPECT_FALSE(State::read(R"({"seen":["0.2.0"]})"));
  EXPECT_FALSE(State::read(R"({"seen":["0.2.0",1,2]})"));
  EXPECT_FALSE(State::read(R"({"attempts":-1})"));
  EXPECT_FALSE(State::read(R"({"attempts":1,"attempts":2})"));
}

TEST(AutoUpdateState, AttemptsCountOnForTheSameVersionOnly) {
  State state;
  note_attempt(state, "0.2.0", 100);
  EXPECT_EQ(state.attempts, 1u);
  note_attempt(state, "0.2.0", 200);
  EXPECT_EQ(state.attempts, 2u);
  EXPECT_EQ(state.attempted, (Stamp{"0.2.0", 200}));
  // Another version starts again at 1, not 0, because the attempt being noted counts itself.
  note_attempt(state, "0.3.0", 300);
  EXPECT_EQ(state.attempts, 1u);
  EXPECT_EQ(state.attempted, (Stamp{"0.3.0", 300}));
}

// ---- the verdict ----

TEST(UpdaterVerdict, ReadsAnObjectOrAnArrayOfTheFive) {
  auto object = UpdateResult::read(
      R"({"message":null,"mode":"unattended","outcome":"installed","ts":1700000000,"version":"0.2.0"})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(*object, (UpdateResult{Outcome::installed, "0.2.0", std::nullopt, Mode::unattended, 1700000000}));
  // The array has no names, so position decides: outcome, version, message, mode, time. The object
  // above has its keys in another order and is read by name.
  auto array = UpdateResult::read(R"(["failed","0.2.0","disk full","attended",1700000001])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, (UpdateResult{Outcome::failed, "0.2.0", "disk full", Mode::attended, 1700000001}));
  for (std::string_view bad : {R"(["failed","0.2.0","x","attended"])", R"({"outcome":"failed"})",
                               R"({"outcome":"x","version":"1","message":null,"mode":"m","ts":1.5})", "[", ""}) {
    EXPECT_FALSE(UpdateResult::read(bad)) << bad;
  }
}

TEST(UpdaterVerdict, CorrectedByWhatTheRunningAgentKnows) {
  const std::string phrase(restart_failure_phrase);
  struct Case {
    UpdateResult in;
    UpdateResult out;
  };
  const std::int64_t ts = 1700000000;
  // In the first row the text from the ";" to the next "." is "launch refused", which moves into
  // the parentheses; blank or missing text drops them. The restart phrase turns a failure into an
  // install of the running version. So does a failure naming that version, with its message kept.
  // Other verdicts stay as they are. correct_result() is given no version, so 0.1.81 comes from
  // the agent itself.
  const Case cases[] = {
      {{Outcome::failed, "0.2.0", phrase + " in time; launch refused. Try again later.", Mode::unattended, ts},
       {Outcome::installed, "0.1.81", "the helper did not see it start (launch refused); it was running 42 s after giving up",
        Mode::unattended, ts}},
      {{Outcome::failed, "0.2.0", phrase + "; it timed out...", Mode::attended, ts},
       {Outcome::installed, "0.1.81", "the helper did not see it start (it timed out); it was running 42 s after giving up",
        Mode::attended, ts}},
      {{Outcome::failed, "0.2.0", phrase, Mode::attended, ts},
       {Outcome::installed, "0.1.81", "the helper did not see it start; it was running 42 s after giving up", Mode::attended, ts}},
      {{Outcome::failed, "0.2.0", phrase + ";  . more", Mode::attended, ts},
       {Outcome::installed, "0.1.81", "the helper did not see it start; it was running 42 s after giving up", Mode::attended, ts}},
      {{Outcome::failed, "0.1.81", "checksum mismatch", Mode::unattended, ts},
       {Outcome::installed, "0.1.81", "checksum mismatch", Mode::unattended, ts}},
      {{Outcome::failed, "0.2.0", "checksum mismatch", Mode::unattended, ts},
       {Outcome::failed, "0.2.0", "checksum mismatch", Mode::unattended, ts}},
      {{Outcome::current, "0.1.81", std::nullopt, Mode::attended, ts}, {Outcome::current, "0.1.81", std::nullopt, Mode::attended, ts}},
  };
  // The time passed in is 42 s after the verdict's own, which gives the number in the messages.
  for (const Case& c : cases) EXPECT_EQ(correct_result(c.in, ts + 42), c.out) << *c.in.message;
  // Read before its own time: never a negative count.
  EXPECT_EQ(correct_result(cases[2].in, ts - 5).message,
            "the helper did not see it start; it was running 0 s after giving up");
}

TEST(UpdaterVerdict, TakenOnceAndDeletedEvenWhenUnreadable) {
  TempDir dir;
  EXPECT_FALSE(update_result::take_result(StateDir(dir.path())));
  put_file(dir.path() / "update-result.json", R"(["current","0.1.81",null,"attended",5])");
  auto taken = update_result::take_result(StateDir(dir.path()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->outcome, Outcome::current);
  // Deleting the file is what makes the verdict count once: a second call would find nothing.
  EXPECT_FALSE(fs::exists(dir.path() / "update-result.json"));
  // Unreadable files go too, otherwise the same bad text would be met again at each later call.
  for (const std::string& bad : {std::string("not json"), std::string(16385, ' ')}) {
    put_file(dir.path() / "update-result.json", bad);
    EXPECT_FALSE(update_result::take_result(StateDir(dir.path())));
    EXPECT_FALSE(fs::exists(dir.path() / "update-result.json"));
  }
}

TEST(UpdatesAllowed, OffOnlyForExactlyOff) {
  TempDir dir;
  auto store = store::Store::open(dir.path() / "history.db");
  ASSERT_TRUE(store);
  // A new store has no value yet, and that counts as allowed.
  EXPECT_TRUE(updates_allowed(*store));
  // The first entry names std::pair and so fixes the element type for the bare braces after it.
  // Case and a leading blank matter: "Off" and " off" both leave updates on.
  for (auto [value, allowed] : {std::pair{"off", false}, {"on", true}, {"Off", true}, {" off", true}, {"", true}}) {
    ASSERT_TRUE(store->meta_set(store::meta_key::updates_allowed, value));
    EXPECT_EQ(updates_allowed(*store), allowed) << value;
  }
}

// ---- finding and starting the updater ----

TEST(UpdaterStart, FoundOnlyWhenReadyAnswersInTime) {
  TempDir dir;
  const fs::path exe = make_bundle(dir.path());
  const fs::path updater = exe.parent_path() / "tolvaran-updater";
  EXPECT_FALSE(find_updater(exe, system_runner())) << "no updater in the bundle";
  EXPECT_FALSE(find_updater(std::nullopt, system_runner()));
  EXPECT_FALSE(find_updater(dir.path() / "tolvaran-agent", system_runner())) << "not in a bundle";

  // Succeeds only when called with --ready and nothing else, so finding it also proves how it was
  // called.
  put_script(updater, "[ \"$1\" = --ready ] && [ $# -eq 1 ] && exit 0\nexit 1\n");
  EXPECT_EQ(find_updater(exe, system_runner()), updater);
  put_script(updater, "exit 1\n");
  EXPECT_FALSE(find_updater(exe, system_runner()));

  // This stub would answer 0 after 5 s, so only the time limit can reject it. The bound of 4 s
  // leaves slack above the 2 s limit and still fails if the script is waited out.
  put_script(updater, "sleep 5\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  const auto found = find_updater(exe, system_runner());
  EXPECT_FALSE(found);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "given up after 2 s";
  // The empty result goes straight in: start_updater() turns it into a sentence, so a caller can
  // chain the two without a check between them.
  auto started = start_updater(found, StateDir(dir.path()), "--asked", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No signed updater is installed.");
}

TEST(UpdaterStart, TheStubSeesItsArgumentsAndAnEnvironmentWithoutTheProductsVariables) {
  TempDir dir;
  const fs::path exe = make_bundle(dir.path());
  const fs::path out = dir.path() / "seen";
  // The arguments are first written to seen.args and renamed to `seen` as the last step. Once
  // `seen` exists, the arguments and the environment file are therefore both complete.
  const fs::path updater =
      put_script(exe.parent_path() / "tolvaran-updater",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + ".args'\n"
                 "env > '" + out.string() + ".env'\n"
                 "read line; echo \"stdin:$?:$line\" >> '" + out.string() + ".env'\n"
                 "mv '" + out.string() + ".args' '" + out.string() + "'\n");
  test_support::ScopedEnv env;
  // Set in this process, so the stub would inherit it if it were not taken out.
  env.set("TOLVARAN_BRAND_NAME", "Acme Net");
  env.set("PATH", "/usr/bin:/bin");
  // The blank in the name shows that arguments arrive whole and are not split by a shell.
  const fs::path state = dir.path() / "state dir";
  const std::vector<std::string> agent_args{"--state-dir", state.string(), "run"};
  auto started = start_updater(updater, StateDir(state), "--unattended", agent_args);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_for(out));
  // --state-dir appears twice: before the "--" it is meant for the updater, after it come the
  // agent's own arguments, unchanged.
  EXPECT_EQ(read_all(out), "--state-dir\n" + state.string() + "\n--agent-pid\n" + std::to_string(::getpid()) +
                               "\n--unattended\n--\n--state-dir\n" + state.string() + "\nrun\n");
  const std::string seen_env = read_all(out.string() + ".env");
  EXPECT_NE(seen_env.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_EQ(seen_env.find("TOLVARAN_"), std::string::npos);
  // At the end of input the shell's read gives status 1 and an empty line, hence "stdin:1:".
  EXPECT_NE(seen_env.find("stdin:1:\n"), std::string::npos) << "standard input is the null device";
  // The waiting thread reaps the updater once it ends.
  int zombies = zombie_children();
  // The stub may still be ending, or not yet be reaped, just after its rename, so the count gets
  // up to 5 s to reach zero.
  for (int i = 0; i < 500 && zombies > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zombies = zombie_children();
  }
  EXPECT_EQ(zombies, 0);
}

TEST(UpdaterStart, AProgramThatCannotRunIsASentence) {
  TempDir dir;
  auto started = start_updater(dir.path() / "missing", StateDir(dir.path()), "--asked", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not start the updater: No such file or directory (os error 2)");
}

TEST(UpdaterStart, EnvironmentLosesOnlyTheProductsVariables) {
  // The underscore belongs to the prefix: TOLVARANX stays, while TOLVARAN_ goes even with nothing
  // after it.
  std::vector<std::string> texts{"PATH=/bin", "TOLVARAN_BRAND_NAME=x", "TOLVARANX=1", "HOME=/h", "TOLVARAN_=2"};
  std::vector<char*> env;
  // These pointers lead into `texts`, which must stay unchanged while `env` is in use.
  for (auto& t : texts) env.push_back(t.data());
  // The function gets no length, so this null marks the end of the list, as in the process
  // environment.
  env.push_back(nullptr);
  EXPECT_EQ(updater_environment(env.data()), (std::vector<std::string>{"PATH=/bin", "TOLVARANX=1", "HOME=/h"}));
}

// ---- the staging folders ----

class RecoveryDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = make_bundle(dir.path() / "Applications");
    fs::create_directories(state);
    // A staging folder with a copy of this bundle, one with another program's, one too short.
    make_bundle(ours);
    // The folder name fits as well as that of `ours`; only the identifier in Info.plist tells them
    // apart.
    make_bundle(theirs, "com.example.other");
    make_bundle(dir.path() / "Applications" / ".tolvaran-update");
  }
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path exe;
  fs::path ours = dir.path() / "Applications" / ".tolvaran-update-x";
  fs::path theirs = dir.path() / "Applications" / ".tolvaran-update-y";
};

TEST_F(RecoveryDirs, ACopyOfThisBundleIsRemovedAndLogged) {
  log::Capture capture;
  // One of the three staging folders made in SetUp() qualifies.
  EXPECT_EQ(clean_recovery_dirs(exe, StateDir(state)), 1u);
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(theirs)) << "another program's bundle is never removed";
  EXPECT_TRUE(fs::exists(dir.path() / "Applications" / ".tolvaran-update"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(capture.sink().contains("update: the helper's recovery directories removed: 1", "tolvaran_agent::daemon"));
  EXPECT_EQ(clean_recovery_dirs(exe, StateDir(state)), 0u);
}

TEST_F(RecoveryDirs, LeftAloneWhileAnUpdaterHoldsTheLock) {
  {
    // The inner block limits how long the lock is held; its release at the closing brace lets the
    // same call succeed afterwards.
    test_support::LockHolder updater(state / "update.lock");
    EXPECT_EQ(clean_recovery_dirs(exe, StateDir(state)), 0u);
    EXPECT_TRUE(fs::exists(ours));
  }
  EXPECT_EQ(clean_recovery_dirs(exe, StateDir(state)), 1u);
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_EQ(clean_recovery_dirs(dir.path() / "tolvaran-agent", StateDir(state)), 0u) << "not in a bundle";
}

}  // namespace
}  // namespace tolvaran::autoupdate
