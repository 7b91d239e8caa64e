// The updater program itself, run as the agent and the release process run it: one copy built
// with the default empty key, one with the key the build made for the tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "minisign_fixture.hpp"
#include "support/test_files.hpp"
#include "tar_fixture.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/updater/cli.hpp"

// POSIX leaves this declaration to the program; run copies the list when a caller gives no
// environment.
extern char** environ;

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// What one finished program left behind. A status of -1 means that it could not be started.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, its standard output and error captured apart.
Ran run(const fs::path& program, const std::vector<std::string>& args, const fs::path& scratch,
        const std::vector<std::string>& env = {}) {
  // Output goes to files and not to pipes, so a program that prints a lot cannot block while the
  // test waits for it. The next run in the same scratch folder truncates both files, which is why
  // Ran holds their text and not their paths.
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as standard input, a program that tries to read gets the end of input at once
  // instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must not grow or change from here until the
  // program is started. The closing null is required by posix_spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = env;
  // An empty list means the test's own environment, so a caller cannot ask for a program without
  // any variables; a list with entries replaces the environment entirely.
  if (env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  Ran r;
  if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal gets 128 plus the signal's number, as in a shell: SIGSEGV, 11 on
    // Linux, gives 139. A crash thus cannot pass for the status 1 of an orderly refusal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

const fs::path default_program = TOLVARAN_UPDATER_PROGRAM;
const fs::path keyed_program = TOLVARAN_UPDATER_TEST_PROGRAM;

TEST(UpdaterProgram, VersionAndReadiness) {
  TempDir dir;
  Ran v = run(default_program, {"--version"}, dir.path());
  EXPECT_EQ(v.status, 0);
  // The version is written out here, so this line has to change together with the build's version.
  EXPECT_EQ(v.out, "0.1.81\n");
  EXPECT_EQ(v.err, "");
  Ran empty_key = run(default_program, {"--ready"}, dir.path());
  EXPECT_EQ(empty_key.status, 1);
  Ran test_key = run(keyed_program, {"--ready"}, dir.path());
  EXPECT_EQ(test_key.status, 0);
  // The answer to --ready is the exit status alone; both copies must stay silent.
  for (const Ran& r : {empty_key, test_key}) EXPECT_EQ(r.out + r.err, "");
  // Not the version mode with anything after it; a mode word keeps the window shut.
  Ran extra = run(default_program, {"--version", "--unattended"}, dir.path());
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "Start updates from the agent's tray menu.\n");
  EXPECT_EQ(extra.out, "");
}

TEST(UpdaterProgram, AHeadlessCallerWithAWrongVectorGetsNoWindow) {
  TempDir dir;
  // The arguments lack the closing "--" that the second call has, and that alone makes the shape
  // wrong. The mode word still marks a caller without a window, so the refusal goes to standard
  // error.
  Ran r = run(default_program, {"--state-dir", dir.path().string(), "--agent-pid", "42", "--unattended"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Start updates from the agent's tray menu.\n");
  EXPECT_EQ(r.out, "");
  // Not inside a bundle: the checks fail after the shape, with their own text.
  Ran outside = run(default_program, {"--state-dir", dir.path().string(), "--agent-pid", "42", "--asked", "--"},
                    dir.path());
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "Updates require an installed .app bundle.\n");
}

class VerifyArchive : public ::testing::Test {
 protected:
  // Builds a complete bundle of version 1.1.0 as an archive but leaves the signing to each test,
  // since the tests differ in how they sign. A failed assertion or a skip here keeps the test's
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh)";
    key = testing::KeyPair{TOLVARAN_TEST_KEY_PUB, TOLVARAN_TEST_KEY_SEC};
    testing::PlistKeys keys;
    keys.version = "1.1.0";
    testing::TarBuilder t;
    t.dir("X.app/").file("X.app/Contents/Info.plist", testing::info_plist(keys));
    for (const char* n : {"tolvaran-agent", "tolvaran-panel", "tolvaran-updater"}) {
      t.file(std::string("X.app/Contents/MacOS/") + n, testing::elf_header(testing::this_machine()), 0755);
    }
    archive = t.gzip();
    put_file(archive_path(), archive);
  }
  fs::path archive_path() const { return dir.path() / "a.tgz"; }
  fs::path sig_path() const { return dir.path() / "a.sig"; }
  // Checks the archive against whatever signature the test has put at sig_path, which must be
  // written first; `extra` goes after the two paths.
  Ran verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--verify-archive", archive_path().string(), sig_path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The check's temporary folder goes to a folder of the test's own, to see it removed.
    fs::create_directories(tmp());
    // Because this list is not empty, the program sees these two variables and nothing of the
    // test's own environment.
    std::vector<std::string> env{"TMPDIR=" + tmp().string(), "PATH=/usr/bin:/bin"};
    return run(keyed_program, args, dir.path(), env);
  }
  fs::path tmp() const { return dir.path() / "tmp"; }

  TempDir dir;
  testing::KeyPair key;
  std::string archive;
};

TEST_F(VerifyArchive, PassesSignedArchivesSilently) {
  // Both signature forms that minisign can write must be accepted. The legacy one comes last, so
  // it is the signature still in place for the two --bundle checks below.
  for (bool legacy : {false, true}) {
    put_file(sig_path(), testing::base64_of(key.sign(archive_path(), legacy)));
    Ran r = verify();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  // Against a bundle of exactly the archive's version; another version fails.
  testing::make_bundle(dir.path() / "Installed.app", {.version = "1.1.0"});
  Ran same = verify({"--bundle", (dir.path() / "Installed.app").string()});
  EXPECT_EQ(same.status, 0) << same.err;
  // The archive and its signature are unchanged and passed just before, so the installed version
  // is the sole reason for this refusal. A newer archive is not enough: 1.1.0 against 1.0.0 fails
  // because the versions must be equal.
  testing::make_bundle(dir.path() / "Older.app", {.version = "1.0.0"});
  Ran other = verify({"--bundle", (dir.path() / "Older.app").string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Update signature refused: archive brand/version does not match the offered update\n");
  // No temporary folder is left behind, after a success or a failure.
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// A signed archive whose entry name holds a NUL byte: the file system would read
// "X.app/../../outside/f", a path outside the check's temporary folder.
TEST_F(VerifyArchive, RefusesANameWithANulByteAndWritesNothingOutside) {
  using namespace std::string_literals;
  testing::PlistKeys keys;
  keys.version = "1.1.0";
  testing::TarBuilder t;
  t.dir("X.app/").file("X.app/Contents/Info.plist", testing::info_plist(keys));
  // The pax record replaces the name of the entry after it, "X.app/harmless". The `s` suffix keeps
  // the NUL bytes, where a plain literal would end at the first one. To a check that splits the
  // name at slashes, the part "..", NUL, "x" is not equal to "..", so such a check alone would
  // miss it.
  t.pax("path", "X.app/..\0x/..\0y/outside/f"s).file("X.app/harmless", "escaped");
  for (const char* n : {"tolvaran-agent", "tolvaran-panel", "tolvaran-updater"}) {
    t.file(std::string("X.app/Contents/MacOS/") + n, testing::elf_header(testing::this_machine()), 0755);
  }
  put_file(archive_path(), t.gzip());
  // The signature is made over this very archive and is valid, so the refusal must come from the
  // entry's name.
  put_file(sig_path(), testing::base64_of(key.sign(archive_path())));
  testing::make_bundle(dir.path() / "Installed.app", {.version = "1.1.0"});
  Ran r = verify({"--bundle", (dir.path() / "Installed.app").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Update signature refused: archive contains an unsafe path\n");
  // The folder around the check's own and the test's folder are both looked at, so a file that
  // climbed out by one level or by two would be noticed.
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
}

TEST_F(VerifyArchive, RefusesTamperedInputs) {
  const std::string good = key.sign(archive_path());
  put_file(sig_path(), testing::base64_of(good));
  // One bit changes in the middle of the file and its length stays the same, so a check of the
  // size alone would not catch it.
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 1;
  put_file(dir.path() / "flipped.tgz", flipped);
  put_file(dir.path() / "half.tgz", archive.substr(0, archive.size() / 2));
  // The signature before the stray byte is good, so the case passes just when the decoder refuses
  // what follows the base64 text.
  put_file(dir.path() / "x80.sig", testing::base64_of(good) + "\x80");
  const testing::KeyPair other = testing::KeyPair::make(dir.path(), "other");
  // A well-formed signature over the right archive, made with a key the program does not hold.
  put_file(dir.path() / "other.sig", testing::base64_of(other.sign(archive_path())));
  // One line of the .minisig file changed: the signature, the trusted comment, the global one.
  std::vector<std::string> lines;
  // Splits the text into lines without their newlines. A newline at the very end adds no empty
  // line, and a last line without one is still taken, since substr stops at the end of the text.
  for (std::size_t at = 0; at < good.size();) {
    const std::size_t end = good.find('\n', at);
    lines.push_back(good.substr(at, end - at));
    at = end == std::string::npos ? good.size() : end + 1;
  }
  // The indices used below rely on these four lines: untrusted comment, signature, trusted
  // comment, global signature.
  ASSERT_EQ(lines.size(), 4u);
  // Works on a copy of the lines, so each file differs from the good one in a single line. Returns
  // the path of the file it wrote.
  auto changed = [&](std::size_t i, std::string text, const char* name) {
    std::vector<std::string> l = lines;
    l[i] = std::move(text);
    std::string file;
    for (const auto& x : l) file += x + "\n";
    put_file(dir.path() / name, testing::base64_of(file));
    return (dir.path() / name).string();
  };
  // Swaps one base64 letter for another, so the line still decodes and the fault lies in the
  // signature's bytes. Letter 20 begins byte 15, which on the signature line is past the 2 bytes
  // of algorithm and 8 of key id.
  auto flip = [](std::string s) {
    s[20] = s[20] == 'A' ? 'B' : 'A';
    return s;
  };
  const std::string sig_flipped = changed(1, flip(lines[1]), "sig-flipped.sig");
  const std::string comment_changed = changed(2, lines[2] + "!", "comment.sig");
  const std::string global_flipped = changed(3, flip(lines[3]), "global.sig");
  // Each pair has one bad side and one good side, so a refusal can be traced to that one change.
  const std::pair<std::string, std::string> cases[] = {
      {archive_path().string(), sig_flipped},
      {archive_path().string(), comment_changed},
      {archive_path().string(), global_flipped},
      {(dir.path() / "flipped.tgz").string(), sig_path().string()},
      {(dir.path() / "half.tgz").string(), sig_path().string()},
      {archive_path().string(), (dir.path() / "x80.sig").string()},
      {archive_path().string(), (dir.path() / "other.sig").string()},
  };
  for (const auto& [a, s] : cases) {
    Ran r = run(keyed_program, {"--verify-archive", a, s}, dir.path());
    EXPECT_EQ(r.status, 1) << a << " " << s;
    // The cases fail at different steps with different texts, so just the shared beginning is
    // compared.
    EXPECT_TRUE(r.err.starts_with("Update signature refused: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Ran missing = run(keyed_program, {"--verify-archive", (dir.path() / "none").string(), sig_path().string()}, dir.path());
  EXPECT_EQ(missing.err, "Update signature refused: reading " + (dir.path() / "none").string() + "\n");
  // The default build has no key: nothing verifies.
  Ran unkeyed = run(default_program, {"--verify-archive", archive_path().string(), sig_path().string()}, dir.path());
  EXPECT_EQ(unkeyed.status, 1);
}

// Without a display the window cannot open: one line and the status of a failed start, also
// when the launch checks failed first.
TEST(UpdaterProgram, TheWindowWithoutADisplayEndsWithOneLine) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-psn_0_1"}}) {
    // The environment names no display, so gtk_init_check fails even when the tests run on a
    // desktop. UpdateWindow::open finds this before a failed launch could be shown, hence the same
    // line for both argument lists; 101 is fault_status.
    Ran r = run(default_program, args, dir.path(), {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, "the update window needs a display\n");
    EXPECT_EQ(r.out, "");
  }
}

// The launch checks through the program: a copy of the updater inside a temporary bundle whose
// agent is a running helper program.
class LaunchedProgram : public ::testing::Test {
 protected:
  // The order matters: make_bundle writes three placeholder programs, and the real updater and the
  // running agent then replace two of them. The updater must run from inside the bundle, because
  // it finds the app from its own path.
  void SetUp() override {
    app = dir.path() / "Acme.app";
    testing::make_bundle(app);
    fs::copy_file(default_program, app / "Contents/MacOS/tolvaran-updater", fs::copy_options::overwrite_existing);
    agent = std::make_unique<testing::RunningAgent>(app);
    agent_pid = agent->pid();
    // The helper's pid stays -1 when it could not be started; stopping here keeps that value out
    // of the lock file.
    ASSERT_GT(agent_pid, 0);
    state = dir.path() / "state";
    fs::create_directory(state);
    // The state folder's lock names the running agent, so a launch with its pid starts from a
    // state that the checks accept.
    put_file(state / "agent.lock", std::to_string(agent_pid));
  }
  // A well-formed call for an update without a window. The pid and the environment vary, so what
  // fails is a check behind the argument shape.
  Ran launch(const std::string& pid, const std::vector<std::string>& env = {}) {
    return run(app / "Contents/MacOS/tolvaran-updater",
               {"--state-dir", state.string(), "--agent-pid", pid, "--unattended", "--", "run"}, dir.path(), env);
  }

  TempDir dir;
  fs::path app, state;
  // Declared after `dir` and so destroyed before it: the helper is killed and reaped before the
  // folder that holds its program is dropped.
  std::unique_ptr<testing::RunningAgent> agent;
  pid_t agent_pid = -1;
};

TEST_F(LaunchedProgram, RefusesWithTheChecksTexts) {
  // Process 1 exists, but its program is not this bundle's agent, so a pid that is merely alive
  // does not satisfy the check.
  EXPECT_EQ(launch("1").err, "The requesting agent is no longer running from this app.\n");
  // The agent and its pid are right here, but the lock names the next number, as if another agent
  // owned the folder.
  put_file(state / "agent.lock", std::to_string(agent_pid + 1));
  EXPECT_EQ(launch(std::to_string(agent_pid)).err, "The state directory belongs to another running agent.\n");
  // The lock is put right again, so that the missing HOME is the one fault left.
  put_file(state / "agent.lock", std::to_string(agent_pid));
  Ran no_home = launch(std::to_string(agent_pid), {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err, "missing home directory\n");
}

}  // namespace
}  // namespace tolvaran::updater

namespace tolvaran::updater {
namespace {

// The updater needs none of the measuring libraries: its program names none of them.
TEST(UpdaterProgram, NeedsNoneOfTheMeasuringLibraries) {
  if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf is not installed";
  // The -d option lists the program's dynamic section, where NEEDED entries name the libraries it
  // links directly. Libraries that those bring in themselves do not appear.
  auto dynamic = run_command("/usr/bin/readelf", {"-d", default_program.string()});
  ASSERT_TRUE(dynamic) << dynamic.error().full_text();
  // At least one entry must be there; without this, an empty listing would satisfy the searches
  // below.
  EXPECT_NE(dynamic->find("(NEEDED)"), std::string::npos);
  // The names are searched as parts of the text, so "libnl" also catches longer names such as
  // libnl-3.
  for (const char* library : {"libsqlite3", "libngtcp2", "libgnutls", "libnl"}) {
    EXPECT_EQ(dynamic->find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace tolvaran::updater
