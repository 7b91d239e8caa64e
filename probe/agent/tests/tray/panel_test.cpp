// Starting the panel: which program counts, what it is handed, and that every panel started is
// reaped.
#include "tolvaran/agent/tray/panel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::tray::panel {
namespace {

using namespace std::chrono_literals;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The tagline is two spaces rather than empty, to check that a blank value counts as none. Website
// and home services keep their defaults.
brand::BrandPack plain_brand() {
  brand::BrandPack b;
  b.name = "Acme Line";
  b.slug = "acme";
  b.tagline = "  ";
  return b;
}

// The variables with the product's prefix in an environment (and the bare "TOLVARAN").
std::vector<std::string> product_variables(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // The prefix is compared without the underscore on purpose: "TOLVARAN=eight bytes" must be seen
  // too, as it is expected to survive.
  std::copy_if(env.begin(), env.end(), std::back_inserter(out),
               [](const std::string& e) { return e.starts_with("TOLVARAN"); });
  return out;
}

// A zombie still has its folder under /proc, so this turns true only once the process has been
// reaped, not when it merely ends. It gives up after 500 looks 10 ms apart, about five seconds.
bool process_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A panel program that writes its arguments and its environment into `dir` and ends.
std::filesystem::path dumping_panel(const TempDir& dir) {
  // Carries the name find_panel looks for, though the tests that use it pass the path to
  // open_program directly.
  const auto path = dir.path() / program_name;
  // printf writes each argument on its own line, so an argument with a space stays one line and a
  // split one would show as two.
  put_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir.path() / "args").string() + "\"\nenv > \"" +
                     (dir.path() / "env").string() + "\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each case puts something different at the panel's path. The agent file itself is never created,
// so only its folder matters to the search.
TEST(Panel, OnlyAnExecutableFileBesideTheAgentIsOffered) {
  TempDir dir;
  const auto agent = dir.path() / "tolvaran-agent";
  const auto panel = dir.path() / program_name;
  struct Case {
    std::string_view what;
    mode_t mode;  // 0: no file; S_IFDIR: a folder
    bool offered;
  };
  // The second case is mode 0605: the owner has no execute bit, but others do, and that is enough
  // to be offered.
  for (const Case& c : {Case{"rwx for the user", 0700, true}, Case{"x for others only", 0604 | S_IXOTH, true},
                        Case{"no execute bit", 0644, false}, Case{"missing", 0, false},
                        Case{"a folder", S_IFDIR, false}}) {
    // Removes the file or folder of the previous case; with mode 0 nothing is put back, which
    // makes the missing case.
    std::filesystem::remove_all(panel);
    if (c.mode == S_IFDIR) std::filesystem::create_directory(panel);
    else if (c.mode != 0) {
      put_file(panel, "#!/bin/sh\n");
      ::chmod(panel.c_str(), c.mode);
    }
    EXPECT_EQ(find_panel(agent), c.offered ? std::optional(panel) : std::nullopt) << c.what;
  }
  // When the agent's own path is unknown there is no folder to look in, so no panel is found.
  EXPECT_EQ(find_panel(std::nullopt), std::nullopt);
}

TEST(Panel, TheEnvironmentLosesTheProductVariablesAndGetsTheBrandsAfresh) {
  // "TOLVARAN_" is the shortest name that carries the prefix and must go, while "TOLVARAN" lacks
  // the underscore and must stay. The stale brand name checks that an inherited value is replaced
  // and not doubled.
  std::vector<std::string> given{"PATH=/usr/bin",
                                 "TOLVARAN_BRAND_FILE=/tmp/pack.toml",
                                 "TOLVARAN_TRAY_SHOT=/tmp/shots",
                                 "TOLVARAN_=nine bytes",
                                 "TOLVARAN=eight bytes",
                                 "TOLVARAN_BRAND_NAME=Stale"};
  // Laid out like the C environ: pointers into the strings of given, ended by a null pointer.
  // given must therefore stay unchanged while this is in use.
  std::vector<char*> environment;
  for (auto& e : given) environment.push_back(e.data());
  environment.push_back(nullptr);

  // A blank tagline and website and no home services: only the name and the slug.
  const auto plain = panel_environment(environment.data(), plain_brand());
  // Of the five inherited product entries only the bare one is left; the name and the slug come
  // from the brand.
  EXPECT_THAT(product_variables(plain), UnorderedElementsAre("TOLVARAN=eight bytes", "TOLVARAN_BRAND_NAME=Acme Line",
                                                             "TOLVARAN_BRAND_SLUG=acme"));
  EXPECT_NE(std::find(plain.begin(), plain.end(), "PATH=/usr/bin"), plain.end());

  brand::BrandPack full = plain_brand();
  full.tagline = "Your line, measured";
  full.website = "https://acme.example";
  // Three shapes of entry: one with zones, one without, whose JSON has no "zones" key, and one
  // with a blank region, which is left out of the list.
  full.home_services = {{"Europe", "https://eu.home.example", {"Europe/", "Africa/Ceuta"}},
                        {"India", "https://in.home.example", {}},
                        {"  ", "https://blank-region.example", {}}};
  EXPECT_THAT(product_variables(panel_environment(environment.data(), full)),
              UnorderedElementsAre("TOLVARAN=eight bytes", "TOLVARAN_BRAND_NAME=Acme Line", "TOLVARAN_BRAND_SLUG=acme",
                                   "TOLVARAN_BRAND_TAGLINE=Your line, measured",
                                   "TOLVARAN_BRAND_WEBSITE=https://acme.example",
                                   "TOLVARAN_BRAND_HOME_SERVICES=[{\"region\":\"Europe\",\"url\":\"https://"
                                   "eu.home.example\",\"zones\":[\"Europe/\",\"Africa/Ceuta\"]},{\"region\":"
                                   "\"India\",\"url\":\"https://in.home.example\"}]"));
}

TEST(Panel, ThePanelGetsTheStateDirectoryTheExtraArgumentAndTheBrandVariables) {
  TempDir dir;
  const auto panel = dumping_panel(dir);
  log::Capture capture;
  // Once without and once with the extra argument. Both runs write the same two files, the second
  // over the first.
  for (std::optional<std::string_view> extra : {std::optional<std::string_view>(), std::optional<std::string_view>("--download")}) {
    PanelSlot slot;
    // The space in the directory's name checks that the path arrives as a single argument.
    open_program(slot, panel, StateDir(dir.path() / "state dir"), plain_brand(), extra);
    ASSERT_TRUE(slot.pid);
    // Its files are complete once it has ended.
    for (int i = 0; i < 500 && is_open(slot); ++i) std::this_thread::sleep_for(10ms);
    // is_open reaped the panel and emptied the slot when it saw the end; nothing else in this loop
    // touches the slot.
    ASSERT_FALSE(slot.pid);
    const std::string state = (dir.path() / "state dir").string();
    // The extra argument comes last, after the state directory.
    EXPECT_EQ(slurp(dir.path() / "args"), extra ? "--state-dir\n" + state + "\n--download\n" : "--state-dir\n" + state + "\n");
  }
  // This is the environment of the second run.
  const std::string env = slurp(dir.path() / "env");
  EXPECT_THAT(env, ::testing::HasSubstr("TOLVARAN_BRAND_NAME=Acme Line\n"));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("TOLVARAN_BRAND_TAGLINE")));
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].target, "tolvaran_agent::tray::panel");
  // The process id differs from run to run, so the message is compared only up to it.
  EXPECT_THAT(records[0].message, ::testing::StartsWith("panel: opened " + panel.string() + " as pid "));
}

TEST(Panel, EveryPanelIsReapedWhetherItEndsInTheSlotOrIsReplaced) {
  TempDir dir;
  const auto panel = dumping_panel(dir);
  PanelSlot slot;
  open_program(slot, panel, StateDir(dir.path()), plain_brand());
  ASSERT_TRUE(slot.pid);
  // Kept because the second open_program overwrites the slot, and with it the only record of the
  // first process id.
  const int first = *slot.pid;
  // Started again while the first is (or was) in the slot: the first is handed to a waiting thread.
  open_program(slot, panel, StateDir(dir.path()), plain_brand());
  ASSERT_TRUE(slot.pid);
  const int second = *slot.pid;
  EXPECT_NE(first, second);
  // The slot no longer knows this process, so no is_open call can reap it; the waiting thread has
  // to.
  EXPECT_TRUE(process_gone(first)) << "the replaced panel is left a zombie";

  // The one in the slot stays a zombie until the next look, which reaps it.
  for (int i = 0; i < 500 && is_open(slot); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(slot.pid);
  // Needs no waiting: is_open reaped the process before it emptied the slot.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(second)));
  // Asking about an empty slot is allowed and answers no.
  EXPECT_FALSE(is_open(slot));
}

TEST(Panel, APanelThatIsMissingOrWillNotStartLeavesTheSlotAsItWas) {
  TempDir dir;
  log::Capture capture;
  // Larger than the highest process id Linux gives out (4194304), so it can belong to no real
  // process. It serves as a mark that must still be there after both failed attempts.
  PanelSlot slot{4242424};
  open_program(slot, std::nullopt, StateDir(dir.path()), plain_brand());
  const auto not_executable = dir.path() / program_name;
  put_file(not_executable, "not a program");
  ::chmod(not_executable.c_str(), 0644);
  open_program(slot, not_executable, StateDir(dir.path()), plain_brand());
  EXPECT_EQ(slot.pid, 4242424);
  const auto records = capture.sink().records();
  // One record for each failed attempt, in the order of the calls.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message, "panel: no tolvaran-panel beside this agent; nothing to open");
  EXPECT_THAT(records[1].message, ::testing::StartsWith("panel: " + not_executable.string() + " would not start ("));

  // A process id that is not our child: the system cannot tell, so the slot is emptied.
  capture.sink().clear();
  // Process 1 was not started by this test, so waiting for it fails instead of telling whether it
  // runs.
  PanelSlot stranger{1};
  EXPECT_FALSE(is_open(stranger));
  EXPECT_FALSE(stranger.pid);
  // The failed look is logged once, and with the slot emptied it will not be repeated for the same
  // id.
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_THAT(capture.sink().records()[0].message,
              ::testing::StartsWith("panel: cannot tell whether the last one is still open ("));
}

}  // namespace
}  // namespace tolvaran::tray::panel
