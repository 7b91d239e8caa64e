/*
 * Tests the updater without a window, from the JSON text of its result record up to the built
 * program run as a child process. The first tests call result_text and write_result directly and
 * read the output back with the agent's own reader. The fixture tests set up an offer in sink or
 * damage the state folder, call run_unattended with inv and system, then compare the exit status,
 * the record, the text in err and what lies beside the app. The record stays in the state folder
 * between runs, so loops remove it before each case.
 */
#include "tolvaran/updater/headless.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/curl/settings.hpp"
#include "update_fixture.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using update_result::Mode;
using update_result::Outcome;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// The text is compared byte for byte, so key order, the lack of spaces and a null message (written
// out, not dropped) are all part of the format.
TEST(ResultRecord, IsCompactWithItsMembersInNameOrderAndReadsBackAsTheAgentReadsIt) {
  struct Case {
    std::string version;
    Outcome outcome;
    std::optional<std::string> message;
    Mode mode;
    // Seconds with a fraction, while the record holds whole ones: 1700000000.9 gives 1700000000,
    // so the value is cut and not rounded up.
    double wall;
    std::string text;
  };
  const Case cases[] = {
      {"1.2.4", Outcome::installed, std::nullopt, Mode::unattended, 1700000000.9,
       R"({"message":null,"mode":"unattended","outcome":"installed","ts":1700000000,"version":"1.2.4"})"},
      {"", Outcome::current, std::nullopt, Mode::attended, 1700000001.0,
       R"({"message":null,"mode":"attended","outcome":"current","ts":1700000001,"version":""})"},
      {"unknown", Outcome::failed, "a \"quoted\" \\ caf\u00e9\n", Mode::unattended, 12.0,
       R"({"message":"a \"quoted\" \\ café\n","mode":"unattended","outcome":"failed","ts":12,"version":"unknown"})"},
      // A clock before the epoch gives 0.
      {"1.2.4", Outcome::installed, std::string(still_starting_text), Mode::attended, -5.5,
       R"({"message":"the new agent was still starting when the helper stopped waiting after 300 s","mode":"attended","outcome":"installed","ts":0,"version":"1.2.4"})"},
  };
  for (const Case& c : cases) {
    const std::string text = result_text(c.version, c.outcome, c.message, c.mode, c.wall);
    EXPECT_EQ(text, c.text);
    auto read = update_result::UpdateResult::read(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->version, c.version);
    EXPECT_EQ(read->outcome, c.outcome);
    EXPECT_EQ(read->message, c.message);
    EXPECT_EQ(read->mode, c.mode);
    // Writing again from what was read must give the same bytes. A double holds whole seconds of
    // this size exactly, so ts survives the way back.
    EXPECT_EQ(result_text(read->version, *read->outcome.known(), read->message, *read->mode.known(),
                          static_cast<double>(read->ts)),
              text);
  }
}

TEST(ResultRecord, ReplacesAnEarlierRecordPrivatelyAndTheAgentTakesIt) {
  TempDir dir;
  clock::ManualSource clock(1700000000.0, 1.0);
  // An earlier record with other content and the default file mode, so that both the text and the
  // mode checked below must come from write_result.
  put_file(dir.path() / "update-result.json", "{\"outcome\":\"failed\"}");
  write_result(StateDir(dir.path()), "1.2.4", Outcome::installed, std::nullopt, Mode::unattended, clock);
  const fs::path path = dir.path() / "update-result.json";
  EXPECT_EQ(slurp(path), R"({"message":null,"mode":"unattended","outcome":"installed","ts":1700000000,"version":"1.2.4"})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what is left must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Taking is reading and removing in one call: the values come back, and the file is gone
  // afterwards.
  auto taken = update_result::take_result(StateDir(dir.path()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version, "1.2.4");
  EXPECT_EQ(taken->outcome, Outcome::installed);
  EXPECT_FALSE(fs::exists(path));
  // Only the record is in the folder: no temporary file is left.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

using Headless = testing::UpdateTest;

// The record run_unattended left, or none.
std::optional<std::string> record_in(const fs::path& state) {
  // A missing record gives nullopt and an empty file gives an empty string, so the two stay apart
  // in the comparisons.
  if (!fs::exists(state / "update-result.json")) return std::nullopt;
  return slurp(state / "update-result.json");
}

// With asked set, the mode in the record is attended although no window is involved. No offer
// means no version to name, hence the empty string and not "unknown".
TEST_F(Headless, NothingOfferedToAPersonsAskIsCurrentAndCreatesNothing) {
  inv.asked = true;
  sink.offer_nothing();
  clock::ManualSource clock(1700000123.0, 1.0);
  EXPECT_EQ(run_unattended(inv, system, clock), 0);
  EXPECT_EQ(record_in(state), R"({"message":null,"mode":"attended","outcome":"current","ts":1700000123,"version":""})");
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  EXPECT_EQ(err.text(), "You\u2019re up to date. Your provider has no newer Linux update available.\n");
}

TEST_F(Headless, AFailureBeforeTheOfferNamesNoVersion) {
  // Without this file the run fails before it learns of an offer, so the version in the record is
  // "unknown".
  fs::remove(state / "identity.json");
  clock::ManualSource clock(1700000000.0, 1.0);
  EXPECT_EQ(run_unattended(inv, system, clock), 1);
  // The path is pasted into the JSON as it is, which matches as long as the temporary folder's
  // name holds nothing that JSON escapes.
  EXPECT_EQ(record_in(state),
            R"({"message":"reading )" + (state / "identity.json").string() + ": " + os_error(ENOENT) +
                R"(","mode":"unattended","outcome":"failed","ts":1700000000,"version":"unknown"})");
}

// Each tampered download ends in a failed record naming the offer, with the installed app
// untouched and nothing left beside it.
TEST_F(Headless, TamperedDownloadsLeaveTheInstalledAppAsItWas) {
  const testing::KeyPair other = testing::KeyPair::make(dir.path(), "other");
  const testing::BundleFiles good = testing::fake_agent_bundle("1.2.4");
  const std::string whole = testing::bundle_archive(good).gzip();
  struct Case {
    std::string name;
    std::string archive;
    const testing::KeyPair* signer;
  };
  // Only the first case uses the other key. The rest are signed with the fixture's key, so a wrong
  // signer cannot be what gets them refused.
  const Case cases[] = {
      {"signed by another key", whole, &other},
      {"an entry climbing out", testing::bundle_archive(good).file("Acme.app/../escaped", "x").gzip(), &key},
      {"a symbolic link",
       testing::bundle_archive(good).entry("Acme.app/Contents/link", '2', {}, 0777, std::nullopt, "/etc").gzip(), &key},
      {"cut short", whole.substr(0, whole.size() / 2), &key},
      {"another version than offered", testing::bundle_archive(testing::fake_agent_bundle("1.2.5")).gzip(), &key},
  };
  // Taken once before the loop, so a change made by one case also shows in the cases after it.
  const auto before = testing::snapshot(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case that wrote no record would pass on the one left by the case before.
    fs::remove(state / "update-result.json");
    sink.offer_signed("1.2.4", c.archive, *c.signer, dir.path());
    EXPECT_EQ(run_unattended(inv, system), 1);
    auto record = update_result::UpdateResult::read(record_in(state).value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, Outcome::failed);
    EXPECT_EQ(record->version, "1.2.4");
    EXPECT_TRUE(record->message && !record->message->empty());
    EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
    // "Acme.app/../escaped" resolves to a file right beside the app, which is where a careless
    // unpacking would put it.
    EXPECT_FALSE(fs::exists(apps / "escaped"));
    EXPECT_EQ(testing::snapshot(app), before);
  }
}

TEST_F(Headless, AnotherUpdaterHoldingTheLockMeansNoRecordAndSuccess) {
  // The lock is held by the same process that then calls run_unattended. The two conflict only
  // because the lock belongs to the open file and not to the process.
  auto held = open_lock(state / "update.lock");
  ASSERT_TRUE(held);
  ASSERT_EQ(try_lock_exclusive(held->get()), 0);
  EXPECT_EQ(run_unattended(inv, system), 0);
  EXPECT_EQ(record_in(state), std::nullopt);
  // Nothing was asked of sink, so the lock is tried before any request goes out.
  EXPECT_TRUE(sink.seen().empty());
  EXPECT_EQ(err.text(), "");
}

// A lock file that is no lock at all is an ordinary failure, not another updater at work.
TEST_F(Headless, ALockThatIsALinkOrAFolderFails) {
  const std::string lock = (state / "update.lock").string();
  // The link points to a file that does not exist. An open that followed it with permission to
  // create would make that file, which is checked at the end of each case.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"link", [&] { fs::create_symlink(dir.path() / "elsewhere", state / "update.lock"); }},
      {"folder", [&] { fs::create_directory(state / "update.lock"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Clears what the previous case made. On a link, remove_all deletes the link itself and not
    // its target.
    fs::remove_all(state / "update.lock");
    fs::remove(state / "update-result.json");
    make();
    EXPECT_EQ(run_unattended(inv, system), 1);
    auto record = update_result::UpdateResult::read(record_in(state).value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, Outcome::failed);
    EXPECT_EQ(record->version, "unknown");
    // Only the start is compared, since the system's reason after it may differ between the two
    // cases.
    EXPECT_TRUE(record->message->starts_with("lock " + lock + ": ")) << *record->message;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  }
  EXPECT_TRUE(sink.seen().empty());
}

TEST_F(Headless, ARecordThatCannotBeLeftIsSaidOnStandardErrorAndTheStatusStands) {
  // A file cannot take the place of a folder, so leaving the record fails with EISDIR while the
  // update itself runs as usual.
  fs::create_directory(state / "update-result.json");
  sink.offer_nothing();
  EXPECT_EQ(run_unattended(inv, system), 0);
  EXPECT_TRUE(err.text().ends_with("Could not leave the update result: " + os_error(EISDIR) + "\n")) << err.text();
  // The same folder still blocks the record, but now the update fails too: the status follows the
  // update and not the record.
  fs::remove(state / "identity.json");
  EXPECT_EQ(run_unattended(inv, system), 1);
}

// The updater program as the agent starts it, from inside a temporary bundle, in a mount
// namespace of the test's own where the system's root certificates are the test authority's.
TEST_F(Headless, TheProgramInstallsASignedUpdateEndToEnd) {
  fs::copy_file(TOLVARAN_UPDATER_TEST_PROGRAM, app / "Contents/MacOS/tolvaran-updater",
                fs::copy_options::overwrite_existing);
  start_agent();
  testing::BundleFiles next = testing::fake_agent_bundle("1.2.4");
  next.files["Contents/MacOS/tolvaran-updater"] = slurp(TOLVARAN_UPDATER_TEST_PROGRAM);
  offer("1.2.4", next);
  put_file(dir.path() / "ca.pem", sink.ca_pem());
  const fs::path err_file = dir.path() / "stderr";
  std::vector<std::string> args{(app / "Contents/MacOS/tolvaran-updater").string(),
                                "--state-dir", state.string(), "--agent-pid", std::to_string(inv.agent_pid),
                                "--unattended", "--", "run"};
  std::vector<std::string> env{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin",
                               "FAKE_AGENT_STATE=" + state.string()};
  // Everything the child needs is made before the fork: it only makes system calls.
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env, so neither vector may change from here
  // until the child has called execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string bundle(curl::SYSTEM_CA_BUNDLE);
  const std::string ca = (dir.path() / "ca.pem").string();
  const auto started = std::chrono::system_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each step has its own exit status, from 77 to 81, so the parent can tell which one failed.
  // _exit leaves out the exit handlers and buffered output copied from the test program.
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Makes all mounts private to the new namespace. Where mounts are shared, the bind mount below
    // would otherwise spread to the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(78);
    // Covers the system's certificate file with the test's own. The namespace lasts through
    // execve, so the updater sees it there too.
    if (::mount(ca.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(79);
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(80);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(81);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only a refused unshare skips the test. A failure in a later step shows as a wrong exit status.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace without privilege";
  const std::string said = slurp(err_file);
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  auto record = update_result::UpdateResult::read(record_in(state).value_or(""));
  ASSERT_TRUE(record) << said;
  const auto ts = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  // Both sides are cut to whole seconds: a start at 100.9 counts as 100, so a record written at
  // 100.95 with ts 100 passes.
  EXPECT_GE(record->ts, ts);
  // The real clock cannot be foretold, so the record's own ts goes into the expected text and the
  // remaining bytes are compared exactly.
  EXPECT_EQ(record_in(state), R"({"message":null,"mode":"unattended","outcome":"installed","ts":)" +
                                  std::to_string(record->ts) + R"(,"version":"1.2.4"})");
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  EXPECT_EQ(slurp(app / "Contents/Resources/fake-version"), "1.2.4");
  // Checks that each line is there, not their order or what stands between them.
  for (const char* line : {"Downloading version 1.2.4\u2026\n",
                           "Installing the verified update. Measurement will restart shortly\u2026\n",
                           "Version 1.2.4 is installed. Measurement is running again.\n"}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << said;
  }
}

}  // namespace
}  // namespace tolvaran::updater
