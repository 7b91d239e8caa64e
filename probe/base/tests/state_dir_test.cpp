/*
 * Checks the table of state files and the paths built from it, then reads real entries in a
 * temporary folder. Each StateFile carries a name, a cap and a link policy, and the reads take
 * their limits from that entry, so the tests vary the entry or what lies at its path.
 */
#include "tolvaran/base/state_dir.hpp"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using tolvaran::test_support::put_file;
using tolvaran::test_support::TempDir;

namespace {

TEST(StateDir, EveryEntryHasItsOwnNameAndOnlyTheIdentityFollowsALink) {
  std::set<std::string_view> names;
  for (const StateFile& f : StateDir::all) {
    EXPECT_FALSE(f.name.empty());
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_EQ(f.links == statefile::Links::follow, f.name == "identity.json") << f.name;
  }
  // A reader that takes a file another refuses never sees a smaller cap than the largest one
  // taken anywhere: the live snapshot is shown whole up to 1 MiB.
  EXPECT_EQ(StateDir::live.cap, 1048576u);
}

TEST(StateDir, TheDatabaseOfARelativeFolderIsNeverTakenForAUri) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"file:x", "./file:x/history.db"}, {"state", "./state/history.db"},  {"./state", "./state/history.db"},
      {"../state", "../state/history.db"}, {"/var/state", "/var/state/history.db"}, {"", "history.db"},
  };
  // Paths compare element by element without being resolved, so "state/history.db" would not pass
  // for "./state/history.db".
  for (const auto& [folder, db] : cases) EXPECT_EQ(StateDir(folder).history_db(), fs::path(db)) << folder;
}

TEST(StateDir, AReadTakesTheEntrysCapAndLinkPolicy) {
  TempDir dir;
  const StateDir state(dir.path());
  put_file(dir.path() / "target", "{}");
  fs::create_symlink(dir.path() / "target", state / StateDir::live);
  fs::create_symlink(dir.path() / "target", state / StateDir::identity_meta);
  // Both links lead to the same readable file, so the different results come from the entries'
  // link policies alone.
  EXPECT_EQ(state.read_small(StateDir::live).error().os_code, ELOOP);
  EXPECT_EQ(state.read_small(StateDir::identity_meta).value(), "{}");

  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of returning an error.
  ASSERT_EQ(::mkfifo((state / StateDir::departure).c_str(), 0600), 0);
  EXPECT_EQ(state.read_small(StateDir::departure).error().text(), "not a regular file");

  // One byte past the cap separates the two readers: read_small refuses the file, while
  // read_capped returns the first cap bytes and sets over.
  put_file(state / StateDir::panel_open, std::string(StateDir::panel_open.cap + 1, '1'));
  EXPECT_EQ(state.read_small(StateDir::panel_open).error().text(), "file too large");
  auto capped = state.read_capped(StateDir::panel_open);
  ASSERT_TRUE(capped.has_value());
  EXPECT_TRUE(capped->over);
  EXPECT_EQ(capped->bytes.size(), StateDir::panel_open.cap);
}

TEST(StateDir, TheLogAndItsOlderCopiesAreKnownByName) {
  EXPECT_EQ(StateDir::log_file("/logs"), fs::path("/logs/agent.log"));
  EXPECT_EQ(StateDir::log_copy("/logs", 3), fs::path("/logs/agent.log.3"));
  for (std::string_view name : {"agent.log", "agent.log.1", "agent.log.3"}) EXPECT_TRUE(StateDir::is_log_name(name));
  // A shared beginning is not enough: "agent.logs" goes on without the dot that starts a copy's
  // number.
  for (std::string_view name : {"agent.logs", "agent.lo", "x-agent.log", "live.json"}) {
    EXPECT_FALSE(StateDir::is_log_name(name)) << name;
  }
}

}  // namespace
