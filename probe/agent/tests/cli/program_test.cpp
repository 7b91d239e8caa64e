// The built program itself, started as a person or a script starts it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/child_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/tray/icon.hpp"
#include "tray/png_decode.hpp"


namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts the built agent as a child process and checks its exit status, its two output streams and
// the files it leaves. The fixture's agent() puts the program's path before the arguments and
// hands over to spawn(), which waits for the child to end before it reads the output back, so a
// Ran is complete when a test sees it. All runs of one test write to the same two files, emptied
// at each start, so they have to follow one another.
struct Ran {
  bool exited = false;
  int status = -1;
  std::string out, err;
};

// Runs `argv` (argv[0] an absolute path) with HOME set to `home`, XDG_DATA_HOME unset, and the
// standard output and error kept in files of `dir`; or with standard output on `out_fd`.
Ran spawn(const std::vector<std::string>& argv, const fs::path& home, const fs::path& dir, int out_fd = -1) {
  test_support::CStrings envp = test_support::child_environment(home, {"XDG_DATA_HOME="});
  test_support::CStrings argp(argv);

  const fs::path out_file = dir / "stdout", err_file = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child a descriptor 1 without the close-on-exec flag, so a pipe end opened with
  // O_CLOEXEC still arrives as its standard output.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argp.data()[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  // posix_spawn returns its error number directly. A program that could not be started leaves the
  // defaults: not exited, status -1.
  if (rc != 0) return ran;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ran.exited = WIFEXITED(wstatus);
  // A child ended by a signal has no exit status, so it gets -1, which no exit can produce.
  ran.status = ran.exited ? WEXITSTATUS(wstatus) : -1;
  if (out_fd < 0) ran.out = slurp(out_file);
  ran.err = slurp(err_file);
  return ran;
}

class Program : public ::testing::Test {
 protected:
  Ran agent(std::vector<std::string> args, int out_fd = -1) {
    args.insert(args.begin(), TOLVARAN_AGENT_PROGRAM);
    return spawn(args, home, dir.path(), out_fd);
  }
  TempDir dir;
  // Built from `dir`, so both must stay declared after it. The fixture creates neither folder.
  fs::path home = dir.path() / "home";
  fs::path state = dir.path() / "state";
};

TEST_F(Program, PrintsItsVersionWhateverTheCommandAndRefusesVersionAfterACommand) {
  const Ran version = agent({"--version", "status"});
  EXPECT_EQ(version.status, 0);
#if defined(TOLVARAN_DEFAULT_BRAND)
  EXPECT_EQ(version.out, "Tolvaran 0.1.81 (protocol 1, spec 1.3.5)\n");
#else
  EXPECT_THAT(version.out, HasSubstr(" 0.1.81 (protocol 1, spec 1.3.5)\n"));
#endif
  // The order decides: before the command --version wins and the command is not run, after it the
  // flag counts as a wrong argument and ends with 2.
  const Ran refused = agent({"status", "--version"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("--version"));
}

// Commands that set up no log print only their answers: making a key and a history on the way
// is not worth a line.
TEST_F(Program, CommandsWithoutALogPrintNothingOnStandardError) {
  for (const char* command : {"status", "doctor"}) {
    // A fresh directory for each command, so each run has to make its key and history and would
    // have something to log.
    const Ran ran = agent({command, "--state-dir", (dir.path() / command).string()});
    EXPECT_EQ(ran.status, 0) << command << ": " << ran.err;
    EXPECT_EQ(ran.err, "") << command;
    EXPECT_THAT(ran.out, HasSubstr("\"agent_version\": \"0.1.81\"")) << command;
  }
  // Asked for, the log is there.
  const Ran asked = agent({"status", "--state-dir", (dir.path() / "asked").string(), "--log-level", "info"});
  EXPECT_THAT(asked.err, HasSubstr("identity: made a new device key"));
}

TEST_F(Program, BrandMakesTheStateDirectoryPrivateAndSkipsTheProcessSerialArgument) {
  // The umask can take bits away from mkdir's mode, so the chmod that follows sets 0755 for
  // certain and the 0700 found later is the program's doing.
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  ::chmod(state.c_str(), 0755);
  // The serial argument stands before the options and the command, so it has to be dropped before
  // either is read.
  const Ran ran = agent({"-psn_0_1", "--state-dir", state.string(), "brand"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, StartsWith("{\n  \"name\": "));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison and leaves out only the file type.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

#if defined(TOLVARAN_DEFAULT_BRAND)
TEST_F(Program, WithoutAStateDirectoryUsesTheBrandsFolderInTheHomeDataFolder) {
  const Ran ran = agent({"brand", "--iss"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, StartsWith("#define BrandName \"Tolvaran\"\n"));
  EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / "Tolvaran"));
}
#endif

TEST_F(Program, ThePropertyListIsWellFormedXml) {
  const Ran plist = agent({"--state-dir", state.string(), "bundle", "--info-plist"});
  ASSERT_EQ(plist.status, 0) << plist.err;
  const fs::path xmllint = "/usr/bin/xmllint";
  if (!fs::exists(xmllint)) GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)";
  put_file(dir.path() / "Info.plist", plist.out);
  const Ran lint = spawn({xmllint.string(), "--noout", (dir.path() / "Info.plist").string()}, home, dir.path());
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.err, "");
}

TEST_F(Program, WritesTheIconSetAndPrintsEachPath) {
  const fs::path icons = dir.path() / "out" / "icons";
  for (int round = 0; round < 2; ++round) {  // the second run replaces the ten files
    // A file that is not a PNG: if the second run left it alone, decoding it below would fail.
    if (round == 1) put_file(icons / "icon_16x16.png", "stale");
    const Ran ran = agent({"--state-dir", state.string(), "bundle", "--iconset", icons.string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string listed;
    for (const auto& entry : icon::iconset_entries) {
      listed += (icons / entry.name).string() + "\n";
      // Every chunk's CRC checked and the zlib stream inflated back to the pixels drawn.
      const auto png = test_support::decode_png(slurp(icons / entry.name));
      ASSERT_TRUE(png.has_value()) << entry.name << ": " << png.error();
      EXPECT_EQ(png->width, entry.size);
      EXPECT_EQ(png->rgba, icon::draw_app_icon(entry.size)) << entry.name;
    }
    EXPECT_EQ(ran.out, listed);
  }

  // A regular file in the place of a parent folder makes creating the folder below it fail,
  // whatever the user's rights.
  put_file(dir.path() / "plain", "x");
  const Ran refused = agent({"--state-dir", state.string(), "bundle", "--iconset", (dir.path() / "plain" / "icons").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, StartsWith("iconset: cannot create "));
  EXPECT_EQ(refused.out, "");
}

TEST_F(Program, AReaderThatWentAwayDoesNotKillIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // The read end is already closed, so whatever the child writes meets a broken pipe, whose signal
  // ends a process by default. Only a normal exit is asked for, not a particular status.
  const Ran ran = agent({"--state-dir", state.string(), "brand"}, fds[1]);
  ::close(fds[1]);
  EXPECT_TRUE(ran.exited) << "ended by a signal";
}

}  // namespace
}  // namespace tolvaran
