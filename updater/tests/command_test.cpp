/*
 * Runs real shell commands through run_command and opens real lock files with open_lock, comparing
 * the returned output or error text. Most command failures go through sh_error, which folds a
 * result into one string. The last test checks the team identifier that system_code_signing
 * reports against valid_team_identifier.
 */
#include "tolvaran/updater/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::put_file;
using test_support::TempDir;

// A success gives "ok" whatever the command printed, so a comparison with an error text also fails
// when the command unexpectedly succeeds.
std::string sh_error(const std::vector<std::string>& args, const CommandLimits& limits = {}) {
  auto r = run_command("/bin/sh", args, limits);
  return r ? "ok" : r.error().full_text();
}

TEST(RunCommand, GivesTheCombinedOutputOfASuccess) {
  // The writes alternate between the two streams. Collecting each stream apart and joining them
  // afterwards would give "acb".
  EXPECT_EQ(run_command("/bin/sh", {"-c", "printf a; printf b >&2; printf c"}).value(), "abc");
  // Exactly the cap is given whole.
  auto full = run_command("/bin/sh", {"-c", "head -c 65536 /dev/zero | tr '\\0' x"});
  ASSERT_TRUE(full) << full.error().full_text();
  EXPECT_EQ(full->size(), 65536u);
}

TEST(RunCommand, NamesTheProgramInEachFailure) {
  // White space is trimmed from both ends of the command's error output.
  EXPECT_EQ(sh_error({"-c", "printf ' x \\n' >&2; exit 1"}), "/bin/sh failed: x");
  // The shell kills itself before printing, so nothing follows the colon and space.
  EXPECT_EQ(sh_error({"-c", "kill -9 $$"}), "/bin/sh failed: ");
  // Over the cap fails with the size text, whether the command has exited or still runs.
  EXPECT_EQ(sh_error({"-c", "head -c 65537 /dev/zero | tr '\\0' x"}), "/bin/sh output exceeded its size limit");
  // The shell turns into a sleep that outlives the 30 s deadline, so waiting for its exit would
  // end in the timeout text instead.
  EXPECT_EQ(sh_error({"-c", "head -c 65537 /dev/zero | tr '\\0' x; exec sleep 60"}, {.deadline = 30s}),
            "/bin/sh output exceeded its size limit");
  // Octal 200 is the byte 0x80, a UTF-8 continuation byte with no lead byte, so the call fails
  // although the command exits with 0.
  EXPECT_EQ(sh_error({"-c", "printf '\\200'"}), "stream did not contain valid UTF-8");
  EXPECT_NE(run_command("/no/such/program", {}).error().full_text().find("No such file"), std::string::npos);
}

TEST(RunCommand, KillsACommandThatOutrunsItsDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // Left alone, sleep would take 5 s; a bound of 4 s leaves slack for a slow machine and still
  // shows the command was cut short.
  auto r = run_command("/bin/sleep", {"5"}, {.deadline = 1s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "/bin/sleep timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(OpenLock, OpensOnlyARegularFileWithoutFollowingALink) {
  TempDir dir;
  const fs::path lock = dir.path() / "update.lock";
  // A usual mask such as 022 could hide permission bits that open_lock asks for. The mask belongs
  // to the whole process, so it is restored before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto made = open_lock(lock);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().full_text();
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // The handle is not inherited by programs the updater starts.
  EXPECT_NE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 0);

  put_file(lock, "42\n");
  // Opening an existing lock must not truncate it: the text already there has to survive.
  ASSERT_TRUE(open_lock(lock));
  EXPECT_EQ(test_support::slurp(lock), "42\n");

  fs::create_symlink(lock, dir.path() / "link");
  auto through_link = open_lock(dir.path() / "link");
  ASSERT_FALSE(through_link);
  // On Linux, 40 is ELOOP, the result of refusing to follow a link, and 21 below is EISDIR.
  EXPECT_NE(through_link.error().full_text().find("(os error 40)"), std::string::npos);
  EXPECT_EQ(open_lock("/dev/null").error().full_text(), "lock must be an ordinary file");
  EXPECT_NE(open_lock(dir.path()).error().full_text().find("(os error 21)"), std::string::npos);
}

TEST(CodeSigning, ThisSystemReportsTheBuildsTeamAndAccepts) {
  auto team = system_code_signing().team_identifier("/x.app");
  ASSERT_TRUE(team);
  EXPECT_TRUE(valid_team_identifier(*team));
  EXPECT_TRUE(system_code_signing().assess("/x.app"));
  // Nine letters and digits are refused, and a tenth character does not help when it is a hyphen.
  EXPECT_FALSE(valid_team_identifier("ABCDE1234"));
  EXPECT_FALSE(valid_team_identifier("ABCDE1234-"));
}

}  // namespace
}  // namespace tolvaran::updater
