// The panel program's start: its arguments, its configuration, its log filter, and print mode
// as the built program runs it.
#include "tolvaran/panel/main/startup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::panel::startup {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// An environment made from a map. The lookup owns its copy, so it can be built from a temporary
// and passed straight on. A name missing from the map gives none while one set to "" gives an
// empty string, a difference the storage cases below rely on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PanelArguments, TheFirstStateDirCountsInEitherForm) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> state_dir;
    bool download;
  };
  // The word after --state-dir is its value whatever it looks like, and it is still read as an
  // argument itself: "--download" ends up as both the folder and the flag. With nothing after it
  // there is no folder, while "--state-dir=" gives an empty one. The value starts after the first
  // "=", so "--state-dir=x=y" gives "x=y". Flags match by exact case, and unknown words are passed
  // over.
  const std::vector<Case> cases{
      {{"--state-dir"}, std::nullopt, false},
      {{"--state-dir", "/a", "--state-dir=/b"}, "/a", false},
      {{"--state-dir=/b", "--state-dir", "/a"}, "/b", false},
      {{"--state-dir", "--download"}, "--download", true},
      {{"--state-dir="}, "", false},
      {{"--state-dir=x=y", "--print-view", "extra", "--Download"}, "x=y", false},
      {{"--download", "--print-view"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const Arguments a = scan(c.args);
    EXPECT_EQ(a.state_dir, c.state_dir) << c.args.front();
    EXPECT_EQ(a.download, c.download) << c.args.front();
  }
  EXPECT_TRUE(scan({"--x", "--print-view"}).print_view);
  // A flag takes no value: with "=1" added it is a different, unknown word.
  EXPECT_FALSE(scan({"--print-view=1"}).print_view);
}

TEST(PanelConfigure, TheDefaultFolderIsTheBrandsName) {
  platform::FakeHost host;
  host.set_state_root(fs::path("/home/p/.local/share"));
  auto paths = configure(scan({}), env_of({{"TOLVARAN_BRAND_NAME", " Acme Net "}}), host);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->name, " Acme Net ");
  // The brand's name is used as written, its outer spaces included, both as the name and as the
  // folder under the host's state root.
  EXPECT_EQ(paths->state_dir.folder(), fs::path("/home/p/.local/share/ Acme Net "));
  paths = configure(scan({"--state-dir=/s"}), env_of({}), host);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->name, "Tolvaran");
  EXPECT_EQ(paths->state_dir.folder(), fs::path("/s"));

  // Without a state root and without --state-dir there is no folder to fall back on, so configure
  // fails and passes on the host's own error text. The case before shows a named folder being used
  // as it stands.
  host.set_state_root(std::nullopt);
  auto none = configure(scan({"--print-view"}), env_of({}), host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), host.default_state_dir("Tolvaran").error().text());
}

// The page keeps its local storage in the brand's folder of per-user state, never in the agent's
// state folder, by the rule the agent's log folder follows: an absolute XDG_STATE_HOME, else the
// home folder's .local/state, the home folder from the account database when HOME is unset.
TEST(PanelConfigure, ThePageKeepsItsStorageInTheBrandsPerUserStateFolder) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Copied into a path at once, because getpwuid may reuse its buffer on a later call.
  const fs::path database_home = account->pw_dir;
  struct Case {
    std::map<std::string, std::string> env;
    fs::path folder;
  };
  // A relative or empty XDG_STATE_HOME counts as unset and gives way to HOME. An empty HOME counts
  // as unset too and gives way to the account database.
  const std::vector<Case> cases{
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/p"}}, "/x/state/Acme/panel"},
      {{{"HOME", "/home/p"}}, "/home/p/.local/state/Acme/panel"},
      {{{"XDG_STATE_HOME", "state"}, {"HOME", "/home/p"}}, "/home/p/.local/state/Acme/panel"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/p"}}, "/home/p/.local/state/Acme/panel"},
      {{{"XDG_STATE_HOME", "/x/state"}}, "/x/state/Acme/panel"},
      {{}, database_home / ".local/state/Acme/panel"},
      {{{"HOME", ""}}, database_home / ".local/state/Acme/panel"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env["TOLVARAN_BRAND_NAME"] = "Acme";
    platform::FakeHost host;
    // No --state-dir is given, so configure needs this root to succeed. It differs from the
    // folders wanted above, which shows that the page's storage does not follow it.
    host.set_state_root(fs::path("/home/p/.local/share"));
    auto paths = configure(scan({}), env_of(env), host);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->page_storage, c.folder) << c.folder;
  }
}

TEST(PanelLogFilter, ByTargetFromTheEnvironmentElseInfo) {
  log::Capture capture;
  // The bare level is the default and "target=level" overrides it for one target. So debug passes
  // for connect, while the panel's own target drops info and keeps warn.
  apply_log_filter(env_of({{"SPDLOG_LEVEL", "warn,tolvaran_panel::connect=debug"}}));
  log::get("tolvaran_panel::connect")->debug("panel: connect debug");
  log::get("tolvaran_panel")->info("panel: reading");
  log::get("tolvaran_panel")->warn("panel: warning");
  EXPECT_TRUE(capture.sink().contains("connect debug", "tolvaran_panel::connect"));
  EXPECT_FALSE(capture.sink().contains("panel: reading"));
  EXPECT_TRUE(capture.sink().contains("panel: warning"));
  // Applying the filter again without the variable must also undo connect's debug override, not
  // just reset the default level.
  apply_log_filter(env_of({}));
  EXPECT_EQ(log::level(), spdlog::level::info);
  EXPECT_EQ(log::get("tolvaran_panel::connect")->level(), spdlog::level::info);
}

// The built program, as the agent's tray or a person runs it.
struct Ran {
  // Stays -1 when the program did not exit by itself, for example when a signal ended it, so it
  // cannot be mistaken for an exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program through the shell as: the words of `as`, then env -i with `env`, then the
// program with `args`. env -i clears the environment, so the program sees only the variables
// listed and nothing of the test runner's. Each word is put in single quotes, so none of them may
// contain one.
Ran run_panel(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::vector<std::string>& as = {}) {
  TempDir out_dir("panel-out");
  ::chmod(out_dir.path().c_str(), 0777);
  const fs::path out = out_dir.path() / "out";
  const fs::path err = out_dir.path() / "err";
  std::string command;
  for (const std::string& a : as) command += "'" + a + "' ";
  command += "env -i";
  for (const std::string& e : env) command += " '" + e + "'";
  command += " '" + std::string(TOLVARAN_PANEL_PROGRAM) + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  Ran r;
  // system gives a wait status, not an exit code: an exit with 2 has to be unpacked by the macros
  // on the next line.
  const int raw = std::system(command.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = test_support::slurp(out);
  r.err = test_support::slurp(err);
  return r;
}

TEST(PanelPrintView, AnEmptyStateFolderPrintsTheAbsentView) {
  TempDir state("panel-state");
  const Ran r = run_panel({"--print-view", "--state-dir", state.path().string(), "--download"}, {"HOME=/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // Reading the output back into the model lets the checks below name fields instead of searching
  // text.
  auto v = json::read<view::PanelView>(r.out);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->headline, "The agent is not running on this machine");
  EXPECT_EQ(v->state, "unknown");
  EXPECT_TRUE(v->stale);
  EXPECT_EQ(v->check.stage, "idle");
  EXPECT_EQ(v->history_range, view::Range::half_hour);
  EXPECT_EQ(v->notes, (std::vector<std::string>{"Nothing has been measured on this machine yet."}));
  // Writing the view that was read must give the same bytes, so the program printed no field the
  // model does not know, and used the same indented form with one newline at the end.
  EXPECT_EQ(r.out, json::to_string(*v, true) + "\n");
  // Print mode only reads: it leaves nothing behind in the state folder.
  EXPECT_TRUE(fs::is_empty(state.path()));
}

// Run as a user the account database does not know, with no HOME: there is no home folder.
TEST(PanelPrintView, NoHomeAndNoStateDirIsOneLineAndStatusTwo) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to drop the user";
  // The test holds only while no account has the id 54321. With an entry there, the account
  // database could supply a home folder even though the environment is empty.
  const Ran r = run_panel({"--print-view"}, {}, {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "no home folder is known for this user, so there is no default state directory: name one with "
            "--state-dir\n");
}

}  // namespace
}  // namespace tolvaran::panel::startup
