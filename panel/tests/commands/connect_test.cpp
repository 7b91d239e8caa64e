// `connect_open` through the command handler as the page calls it: which answers of the agent open
// a page, what is refused with which sentence, and that the log never shows the page's fragment,
// which carries the pairing id.
#include "tolvaran/panel/commands/connect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_calls.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"

namespace tolvaran::panel::commands {
namespace {

using fakes::failure;

constexpr const char* page = "https://Home.example:443/home/pair#p=0123abcd&n=Desk&os=linux";

class PanelConnectOpen : public fakes::CommandCalls {
 protected:
  PanelConnectOpen() { paths().home_services = {{"Europe", "https://home.example/", {}}}; }

  void answer(const std::string& id, connect::State state, std::optional<std::string> open) {
    ASSERT_TRUE(connect::write_outcome(dir(), connect::Outcome{id, 1700000000, state, std::nullopt, "", std::move(open)}));
  }

  CommandResult open(const std::string& id) { return call("connect_open", R"({"id":")" + id + R"("})"); }

  // No record of any level and target holds the page's fragment.
  bool fragment_logged() {
    for (const auto& record : log_.sink().records()) {
      if (record.message.find("#p=") != std::string::npos || record.message.find("0123abcd") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(PanelConnectOpen, OnlyTheWaitingSignInOfThisRequestIsOpened) {
  struct Row {
    const char* name;
    bool written;
    const char* id;
    connect::State state;
    std::optional<std::string> open;
    const char* sentence;
  };
  const Row rows[] = {
      {"no answer yet", false, "r1", connect::State::signing_in, page, "The sign-in is no longer waiting."},
      {"an answer to another request", true, "r0", connect::State::signing_in, page,
       "The sign-in is no longer waiting."},
      {"the sign-in has ended", true, "r1", connect::State::connected, page, "The sign-in is no longer waiting."},
      {"still connecting", true, "r1", connect::State::connecting, page, "The sign-in is no longer waiting."},
      {"no page named", true, "r1", connect::State::signing_in, std::nullopt, "The agent named no page to open."},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(dir() / "connect-result.json");
    if (row.written) answer(row.id, row.state, row.open);
    EXPECT_EQ(failure(open("r1")), row.sentence) << row.name;
  }
  EXPECT_TRUE(opener_.opened().empty());
  EXPECT_TRUE(log_.sink().records().empty());
}

TEST_F(PanelConnectOpen, ARefusedPageIsLoggedWithItsReasonAndNotOpened) {
  const std::string reason = "panel: the sign-in page was refused and not opened: ";
  struct Row {
    const char* page;
    std::vector<HomeServiceView> services;
    const char* logged;
  };
  const std::vector<HomeServiceView> home{{"Europe", "https://home.example", {}}};
  const Row rows[] = {
      {"http://home.example/home/pair#p=0123abcd", home,
       "the address is not a sign-in page of the brand's home services"},
      {"https://home.example/home/pairing#p=0123abcd", home,
       "the address is not a sign-in page of the brand's home services"},
      {"https://home.example/home/pair#p=0123abcd", {}, "the address is not a sign-in page of the brand's home services"},
      {"javascript:alert(1)", home, "a javascript: address is not a web page; only https is opened"},
  };
  for (const Row& row : rows) {
    paths().home_services = row.services;
    answer("r1", connect::State::signing_in, row.page);
    log_.sink().clear();
    EXPECT_EQ(failure(open("r1")), "That page is not one this build opens.") << row.page;
    EXPECT_TRUE(log_.sink().contains(reason + row.logged, "tolvaran_panel::connect")) << row.page;
  }
  EXPECT_TRUE(opener_.opened().empty());
}

TEST_F(PanelConnectOpen, AnAcceptedPageReachesTheLauncherWholeAndTheLogOnlyItsOrigin) {
  answer("r1", connect::State::signing_in, page);
  EXPECT_EQ(open("r1"), "null");
  // Opened again as often as the page asks, while the answer waits.
  EXPECT_EQ(open("r1"), "null");
  EXPECT_EQ(opener_.opened(), (std::vector<std::string>{page, page}));
  EXPECT_TRUE(log_.sink().contains("panel: sign-in page: https://home.example", "tolvaran_panel::connect"));
  EXPECT_FALSE(fragment_logged());

  paths().home_services = {{"Lab", "https://[::1]:8443", {}}};
  answer("r2", connect::State::signing_in, "https://[0::1]:8443/home/pair#p=0123abcd");
  log_.sink().clear();
  EXPECT_EQ(open("r2"), "null");
  EXPECT_TRUE(log_.sink().contains("panel: sign-in page: https://[::1]:8443", "tolvaran_panel::connect"));
  EXPECT_FALSE(fragment_logged());
}

TEST_F(PanelConnectOpen, ALauncherFailureIsTheSentenceAndTheWarning) {
  answer("r1", connect::State::signing_in, page);
  opener_.answer(std::unexpected(platform::OpenError{platform::OpenError::Kind::not_started, "no browser"}));
  EXPECT_EQ(failure(open("r1")), "the launcher failed (NotFound)");
  EXPECT_TRUE(log_.sink().contains("panel: sign-in page: the launcher failed (NotFound)", "tolvaran_panel::connect"));
  EXPECT_FALSE(fragment_logged());
}

TEST_F(PanelConnectOpen, RecordsActivityAndRunsOnAWorker) {
  EXPECT_TRUE(activity_recorded_after("connect_open", R"({"id":"r1"})"));
  EXPECT_TRUE(runs_as_task("connect_open"));
  EXPECT_EQ(failure(call("connect_open", "{}")),
            "the command `connect_open` could not read its argument `id`: it is missing");
}

}  // namespace
}  // namespace tolvaran::panel::commands
