#include "tolvaran/base/kept_app.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tolvaran;
using tolvaran::test_support::put_file;
using tolvaran::test_support::slurp;
using tolvaran::test_support::TempDir;

namespace {

// Runs `argv` and gives its exit status (-1 when it could not start or ended by a signal).
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(KeptApp, TheKeptFolderLiesBesideTheAppUnderAFixedName) {
  EXPECT_EQ(keptapp::kept_path("/h/Applications/Tolvaran.app"), fs::path("/h/Applications/.Tolvaran.app.previous"));
  EXPECT_EQ(keptapp::kept_path("/h/Applications/Tolvaran.app/"), fs::path("/h/Applications/.Tolvaran.app.previous"));
  EXPECT_EQ(keptapp::app_of_program("/h/A.app/Contents/MacOS/tolvaran-agent"), fs::path("/h/A.app"));
  for (const char* outside : {"/opt/tolvaran/tolvaran-agent", "/h/A/Contents/MacOS/x", "/h/A.app/contents/MacOS/x",
                              "/h/A.app/Contents/MacOS/", "tolvaran-agent"}) {
    EXPECT_EQ(keptapp::app_of_program(outside), std::nullopt) << outside;
  }
}

// Each situation the put-back can meet, taken by the routine and by the shell command alike; the
// app's name holds what a shell would read as code if it were ever put inside the script.
TEST(KeptApp, TheRoutineAndTheCommandPutTheKeptFolderBackOnlyWhereNothingStands) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& app, const fs::path& kept)> make;
    bool put_back;
  };
  auto folder_with = [](const fs::path& dir, const std::string& mark) {
    fs::create_directories(dir / "Contents");
    put_file(dir / "Contents" / "mark", mark);
  };
  const Case cases[] = {
      {"app missing", [&](const fs::path&, const fs::path& kept) { folder_with(kept, "kept"); }, true},
      {"app there", [&](const fs::path& app, const fs::path& kept) {
         folder_with(app, "app");
         folder_with(kept, "kept");
       }, false},
      {"empty folder at the app", [&](const fs::path& app, const fs::path& kept) {
         fs::create_directories(app);
         folder_with(kept, "kept");
       }, false},
      {"dangling link at the app", [&](const fs::path& app, const fs::path& kept) {
         fs::create_symlink(app.parent_path() / "gone", app);
         folder_with(kept, "kept");
       }, false},
      {"nothing kept", [](const fs::path&, const fs::path&) {}, false},
      {"kept is a link", [&](const fs::path& app, const fs::path& kept) {
         folder_with(app.parent_path() / "elsewhere", "elsewhere");
         fs::create_directory_symlink(app.parent_path() / "elsewhere", kept);
       }, false},
      {"kept is a file", [&](const fs::path&, const fs::path& kept) { put_file(kept, "x"); }, false},
  };
  for (const bool shell : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shell ? " (command)" : " (routine)"));
      TempDir dir;
      const fs::path app = dir.path() / "Apps $(touch pwned) `touch pwned` \"x\" 'y' ;.app";
      const fs::path kept = keptapp::kept_path(app);
      c.make(app, kept);
      const bool kept_was_folder = fs::is_directory(fs::symlink_status(kept));
      if (shell) {
        const fs::path ran = dir.path() / "ran";
        ASSERT_EQ(run(keptapp::guarded_command(app, {"/usr/bin/touch", ran.string()})), 0);
        // The program runs whatever the put-back found.
        EXPECT_TRUE(fs::exists(ran));
      } else {
        auto done = keptapp::put_back(app);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(*done, c.put_back);
      }
      if (c.put_back) {
        EXPECT_EQ(slurp(app / "Contents" / "mark"), "kept");
        EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
      } else {
        EXPECT_EQ(fs::is_directory(fs::symlink_status(kept)), kept_was_folder);
      }
      EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
      EXPECT_FALSE(fs::exists("pwned"));
    }
  }
}

TEST(KeptApp, AGuardedCommandGivesBackTheProgramItRuns) {
  const std::vector<std::string> program{"/h/A.app/Contents/MacOS/tolvaran-agent", "run"};
  const auto guarded = keptapp::guarded_command("/h/A.app", program);
  ASSERT_EQ(guarded.size(), 8u);
  EXPECT_EQ(guarded[0], "/bin/sh");
  EXPECT_EQ(guarded[4], "/h/A.app");
  EXPECT_EQ(guarded[5], "/h/.A.app.previous");
  EXPECT_EQ(keptapp::unguarded(guarded), program);
  EXPECT_EQ(keptapp::unguarded(program), program);
  // Another shell command is not taken apart.
  const std::vector<std::string> other{"/bin/sh", "-c", "exec \"$@\"", "sh", "a", "b", "c"};
  EXPECT_EQ(keptapp::unguarded(other), other);
}

}  // namespace
