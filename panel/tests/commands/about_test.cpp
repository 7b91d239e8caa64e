// The about view through the command handler: the brand's words, the website's host and what the
// history takes, each part null when it cannot be had.
#include "tolvaran/panel/commands/about.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/history_rows.hpp"
#include "support/command_calls.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::panel::commands {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;

// The fraction is deliberate in effect: cast to whole seconds it gives 1700000000, which the
// week's boundary below depends on.
constexpr double now = 1700000000.75;
// Seven days of 86400 seconds.
constexpr std::int64_t week = 604800;

class PanelAbout : public fakes::CommandCalls {
 protected:
  // The fake wall clock gets the same time that measured() passes directly, so both ways of asking
  // look at the same week.
  PanelAbout() { source_.set_wall(now); }

  // A history with one minute at `first` and content checks at the given times (1000 bytes each).
  void history(std::optional<std::int64_t> first, std::initializer_list<std::int64_t> checks) {
    // The store is local to this helper, so it is released before a test measures or removes the
    // files.
    auto store = Store::open(dir() / "history.db");
    ASSERT_TRUE(store) << store.error().text();
    // Without a first minute the history exists but has no starting time.
    if (first) {
      ASSERT_TRUE(store->put_minute(test_support::minute_at(*first)));
    }
    for (std::int64_t ts : checks) {
      TestRecord check = test_support::check_at(ts);
      check.bytes = 1000;
      ASSERT_TRUE(store->put_test(check));
    }
  }
  // An independent sum to compare the footprint with. The size lookup follows links, and a file
  // that is missing adds nothing because the error code is used in place of an exception.
  std::uint64_t history_files_bytes() {
    std::uint64_t total = 0;
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
      std::error_code ec;
      const auto size = fs::file_size(dir() / name, ec);
      if (!ec) total += size;
    }
    return total;
  }
  std::optional<Footprint> measured() { return footprint(StateDir(dir()), now); }
};

// The website carries outer spaces, a capital letter and a closing slash, none of which may
// survive in the site. There is no history here, so the footprint is null.
TEST_F(PanelAbout, TheBrandsWordsAndServicesAsTheyStand) {
  paths().tagline = "Your line, measured";
  paths().website = " https://Tolvaran.example/ ";
  paths().home_services = {{"Americas", "https://us.home.example", {"America/"}},
                           {"Europe", "https://eu.home.example", {}}};
  // The whole reply is compared as text, so the order of keys counts, and a service without zones
  // must give an empty array, not null.
  EXPECT_EQ(call("about", "{}"),
            R"({"tagline":"Your line, measured","site":"tolvaran.example","footprint":null,"home_services":[)"
            R"({"region":"Americas","url":"https://us.home.example","zones":["America/"]},)"
            R"({"region":"Europe","url":"https://eu.home.example","zones":[]}]})");
}

// A port is accepted but left out of the site. A path, plain http, an empty text and an absent
// website each give no site.
TEST_F(PanelAbout, TheSiteIsTheHostOfACheckedBareWebsite) {
  struct Row {
    std::optional<std::string> website;
    std::optional<std::string> site;
  };
  const Row rows[] = {
      {"https://tolvaran.example", "tolvaran.example"},
      {"https://192.0.2.7:8443", "192.0.2.7"},
      {"https://tolvaran.example/about", std::nullopt},
      {"http://tolvaran.example", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    paths().website = row.website;
    EXPECT_EQ(about(paths(), source_).site, row.site) << row.website.value_or("(none)");
  }
  // Refused websites must also leave the log empty.
  EXPECT_TRUE(log_.sink().records().empty());
}

// Three states are tried in turn: no file, a directory under the database's name, and a file with
// other content. The directory is removed first so that the file can take its name.
TEST_F(PanelAbout, NoHistoryNoFootprint) {
  EXPECT_FALSE(measured());
  // A history that is not a file, or not a database, cannot be measured either.
  fs::create_directory(dir() / "history.db");
  EXPECT_FALSE(measured());
  fs::remove(dir() / "history.db");
  put_file(dir() / "history.db", "not a database, only text of some length");
  EXPECT_FALSE(measured());
}

TEST_F(PanelAbout, TheFootprintCountsTheHistorysFilesAndTheWeeksChecks) {
  // The week starts at 1700000000 - 604800 = 1699395200.
  const std::int64_t week_start = static_cast<std::int64_t>(now) - week;
  // The checks lie one second before the week, exactly on its start and at its end. The first is
  // left out, so 2 checks of 1000 bytes give 2000. The starting minute is older than the week,
  // which shows that the history's beginning is not limited to it.
  history(1699000000, {week_start - 1, week_start, 1700000000});
  const auto got = measured();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Footprint{history_files_bytes(), 1699000000, 2, 2000}));
  EXPECT_EQ(call("about", "{}"),
            R"({"tagline":null,"site":null,"footprint":{"history_bytes":)" + std::to_string(history_files_bytes()) +
                R"(,"history_from":1699000000,"checks_week":2,"check_bytes_week":2000},"home_services":[]})");
}

// First the database is measured without its companion files, then with a link in place of one of
// them.
TEST_F(PanelAbout, AHistoryAloneIsCountedAloneAndLinksAreFollowed) {
  history(std::nullopt, {});
  // Removing a file that is already gone is no error, so this works whether or not the companions
  // were left behind.
  fs::remove(dir() / "history.db-wal");
  fs::remove(dir() / "history.db-shm");
  const std::uint64_t alone = fs::file_size(dir() / "history.db");
  auto got = measured();
  ASSERT_TRUE(got);
  // An empty history is still a footprint: no starting time and zero checks, but the size of its
  // file.
  EXPECT_EQ(*got, (Footprint{alone, std::nullopt, 0, 0}));

  // A companion that is a link counts as the file it leads to.
  fs::remove(dir() / "history.db-wal");
  put_file(dir() / "elsewhere", std::string(100, 'w'));
  fs::create_symlink(dir() / "elsewhere", dir() / "history.db-wal");
  const std::uint64_t with_link = history_files_bytes();
  // At least the 100 bytes of the link's target are added; the comparison leaves room for the
  // other companion file.
  EXPECT_GE(with_link, alone + 100);
  got = measured();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->history_bytes, with_link);
}

}  // namespace
}  // namespace tolvaran::panel::commands
