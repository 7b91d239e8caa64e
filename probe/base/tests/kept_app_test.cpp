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
  // The start script; the inline form 0.1.81 wrote, which the script must match in every case;
  // the routine.
  enum class By { script, inline_form, routine };
  for (const By by : {By::script, By::inline_form, By::routine}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (by == By::script ? " (script)" : by == By::inline_form ? " (inline)" : " (routine)"));
      TempDir dir;
      const fs::path app = dir.path() / "Apps $(touch pwned) `touch pwned` \"x\" 'y' ;.app";
      const fs::path kept = keptapp::kept_path(app);
      c.make(app, kept);
      const bool kept_was_folder = fs::is_directory(fs::symlink_status(kept));
      if (by != By::routine) {
        const fs::path ran = dir.path() / "ran";
        const std::vector<std::string> program{"/usr/bin/touch", ran.string()};
        std::vector<std::string> command;
        if (by == By::script) {
          const fs::path script = dir.path() / "data $(touch pwned)" / "start-app.sh";
          auto written = keptapp::write_script(script);
          ASSERT_TRUE(written) << written.error().text();
          command = keptapp::guarded_command(script, app, program);
        } else {
          command = {"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh", app.string(), kept.string(),
                     program[0], program[1]};
        }
        ASSERT_EQ(run(command), 0);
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
  const auto guarded = keptapp::guarded_command("/h/.local/share/A/start-app.sh", "/h/A.app", program);
  EXPECT_EQ(guarded, (std::vector<std::string>{"/bin/sh", "/h/.local/share/A/start-app.sh", "/h/A.app",
                                               "/h/.A.app.previous", program[0], program[1]}));
  EXPECT_EQ(keptapp::guard_script(guarded), fs::path("/h/.local/share/A/start-app.sh"));
  EXPECT_EQ(keptapp::guarded_app(guarded), fs::path("/h/A.app"));
  EXPECT_FALSE(keptapp::is_inline_guard(guarded));
  EXPECT_EQ(keptapp::unguarded(guarded), program);
  EXPECT_EQ(keptapp::unguarded(program), program);
  EXPECT_EQ(keptapp::guard_script(program), std::nullopt);

  // The form 0.1.81 wrote is still taken apart, so that it can be mended.
  const std::vector<std::string> inline_form{"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh",
                                             "/h/A.app", "/h/.A.app.previous", program[0], program[1]};
  EXPECT_TRUE(keptapp::is_inline_guard(inline_form));
  EXPECT_EQ(keptapp::guard_script(inline_form), std::nullopt);
  EXPECT_EQ(keptapp::guarded_app(inline_form), fs::path("/h/A.app"));
  EXPECT_EQ(keptapp::unguarded(inline_form), program);

  // Other commands are not taken apart: another shell command, another script, a script whose
  // second path is not the first one's kept folder.
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"/bin/sh", "-c", "exec \"$@\"", "sh", "a", "b", "c"},
           {"/bin/sh", "/h/other.sh", "/h/A.app", "/h/.A.app.previous", "x"},
           {"/bin/sh", "/h/start-app.sh", "/h/A.app", "/h/B", "x"},
           {"/bin/sh", "start-app.sh", "/h/A.app", "/h/.A.app.previous", "x"}}) {
    EXPECT_EQ(keptapp::unguarded(other), other);
    EXPECT_EQ(keptapp::guarded_app(other), std::nullopt);
  }
}

// The script file: the put-back's commands after a "#!/bin/sh" line, runnable, replaced whole.
TEST(KeptApp, TheStartScriptIsWrittenRunnableAndWhole) {
  TempDir dir;
  const fs::path script = dir.path() / "new folder" / "start-app.sh";
  ASSERT_TRUE(keptapp::write_script(script));
  const std::string text = slurp(script);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n")) << text;
  EXPECT_TRUE(text.ends_with(std::string(keptapp::put_back_commands) + "\n")) << text;
  EXPECT_EQ(text, keptapp::script_text());
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  put_file(script, "changed");
  ASSERT_TRUE(keptapp::write_script(script));
  EXPECT_EQ(slurp(script), keptapp::script_text());
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(script.parent_path()), {}), 1);
  // A folder in its place: the system's error.
  fs::remove(script);
  fs::create_directories(script / "x");
  EXPECT_FALSE(keptapp::write_script(script));
}

}  // namespace
