// The commands that open a web page or drag the window, through the command handler as the page
// calls them: what each opens, refuses and logs, and that a call whose inputs cannot be read does
// nothing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/command_calls.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/testing/fake_opener.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"
#include "tolvaran/panel/commands/site.hpp"
#include "tolvaran/webview/call.hpp"

namespace tolvaran::panel::commands {
namespace {

using test_support::put_file;
using test_support::TempDir;

using fakes::failure;

constexpr const char* dashboard = "https://sink.example/d/abc";

// Tests share a recording opener, a log capture and a recording window. These keep what earlier
// calls left, so tests that call more than once compare with a count taken before or clear the log
// first.
class PanelSiteCommands : public fakes::CommandCalls {
 protected:
  void write_live(const std::string& dashboard_url, const std::string& sink) {
    // Fields not set here keep their defaults. The two addresses are given separately so that a
    // test can make them disagree.
    live::LiveFile file;
    file.tray.dashboard_url = dashboard_url;
    file.upload.sink = sink;
    put_file(dir_.path() / "live.json", file.to_json());
  }
};

TEST_F(PanelSiteCommands, OpenSiteOpensOnlyTheBrandsOwnPages) {
  paths().website = "https://tolvaran.example";
  struct Row {
    const char* page;
    const char* opened;  // empty: refused
  };
  // `/pricing` has the shape of a page on the site and is still refused, so having the right form
  // is not enough. The last row shows that a full address is not accepted in place of a page.
  const Row rows[] = {{"/", "https://tolvaran.example/"},
                      {"/start", "https://tolvaran.example/start"},
                      {"/ai-agents", "https://tolvaran.example/ai-agents"},
                      {"/pricing", ""},
                      {"https://evil.example/start", ""}};
  for (const Row& row : rows) {
    // Openings add up over the rows, so each row is judged by the change: one more when accepted,
    // none when refused.
    const std::size_t before = opener_.opened().size();
    // Cleared for each row, so the refusal found below cannot be one logged for an earlier page.
    log_.sink().clear();
    const auto answer = call("open_site", std::string(R"({"page":")") + row.page + R"("})");
    if (*row.opened) {
      EXPECT_EQ(answer, "null") << row.page;
      ASSERT_EQ(opener_.opened().size(), before + 1) << row.page;
      EXPECT_EQ(opener_.opened().back(), row.opened);
    } else {
      EXPECT_EQ(failure(answer), "the address is not one of the brand's own pages") << row.page;
      EXPECT_EQ(opener_.opened().size(), before) << row.page;
      EXPECT_TRUE(log_.sink().contains(
          "open site: refused, nothing was opened: the address is not one of the brand's own pages", "tolvaran_panel"));
    }
  }
}

TEST_F(PanelSiteCommands, OpenSiteWithoutAWebsiteOpensNothingAndLogsNothing) {
  EXPECT_EQ(failure(call("open_site", R"({"page":"/"})")), "this build has no website");
  EXPECT_TRUE(opener_.opened().empty());
  // A build without a website is answered with an error but writes no log record, unlike the
  // refused pages above.
  EXPECT_TRUE(log_.sink().records().empty());
}

TEST_F(PanelSiteCommands, ALauncherFailureNamesItsKind) {
  paths().website = "https://tolvaran.example";
  // The dashboard command checks the live state before it opens anything, so a matching one has to
  // exist for the call to reach the launcher at all.
  write_live(dashboard, "https://sink.example");
  // The sentence is made from the kind alone. The detail "exited with status 1" given to the
  // opener below appears in none of the expected texts.
  const std::pair<platform::OpenError::Kind, const char*> kinds[] = {
      {platform::OpenError::Kind::not_started, "the launcher failed (NotFound)"},
      {platform::OpenError::Kind::failed, "the launcher failed (Other)"},
      {platform::OpenError::Kind::overran, "the launcher failed (TimedOut)"},
  };
  for (const auto& [kind, sentence] : kinds) {
    opener_.answer(std::unexpected(platform::OpenError{kind, "exited with status 1"}));
    log_.sink().clear();
    EXPECT_EQ(failure(call("open_site", R"({"page":"/start"})")), sentence);
    EXPECT_TRUE(log_.sink().contains(std::string("open site: ") + sentence, "tolvaran_panel"));
    EXPECT_EQ(failure(call("open_dashboard", R"({"url":"https://sink.example/d/abc"})")), sentence);
    EXPECT_TRUE(log_.sink().contains(std::string("open dashboard: ") + sentence, "tolvaran_panel"));
  }
}

TEST_F(PanelSiteCommands, OpenDashboardOpensOnlyTheLiveStatesOwnAddress) {
  const std::string call_text = R"({"url":"https://sink.example/d/abc"})";
  // No live state: the agent has stopped.
  EXPECT_EQ(failure(call("open_dashboard", call_text)), "the agent's state could not be read");

  write_live(dashboard, "https://sink.example");
  // A single slash at the end is enough for a refusal: the address must equal the live one
  // exactly.
  EXPECT_EQ(failure(call("open_dashboard", R"({"url":"https://sink.example/d/abc/"})")),
            "the address is not this device's dashboard");
  EXPECT_TRUE(opener_.opened().empty());
  EXPECT_TRUE(log_.sink().contains(
      "open dashboard: refused, nothing was opened: the address is not this device's dashboard", "tolvaran_panel"));

  EXPECT_EQ(call("open_dashboard", call_text), "null");
  EXPECT_EQ(opener_.opened(), std::vector<std::string>{dashboard});

  // The live address itself must lie on the enrolled sink.
  write_live("https://elsewhere.example/d/abc", "https://sink.example");
  // The page asks for exactly the address in the live state, so the comparison passes. The call is
  // still refused because that address is not on the sink the device uploads to.
  EXPECT_FALSE(call("open_dashboard", R"({"url":"https://elsewhere.example/d/abc"})"));
  live::LiveFile no_address;
  // A live state that can be read but holds no address gets a different sentence from one that
  // cannot be read.
  put_file(dir_.path() / "live.json", no_address.to_json());
  EXPECT_EQ(failure(call("open_dashboard", call_text)), "this device has no dashboard address");
  // The only opening is still the accepted one from earlier in the test.
  EXPECT_EQ(opener_.opened().size(), 1u);
}

TEST_F(PanelSiteCommands, OpeningCommandsRecordActivity) {
  // No live state exists and `x` is no address, so the call is bound to fail. It counts as
  // activity because its argument could be read.
  EXPECT_TRUE(activity_recorded_after("open_dashboard", R"({"url":"x"})"));
}

TEST_F(PanelSiteCommands, AnUnreadableCallDoesNothing) {
  paths().website = "https://tolvaran.example";
  struct Row {
    const char* name;
    const char* args;
    const char* error;
  };
  // Names are matched exactly, so a capital letter or a trailing space makes a command unknown.
  // Arguments given as an array have no keys, and the page is then reported as missing rather than
  // as the wrong type.
  const Row rows[] = {
      {"Open_site", R"({"page":"/"})", "the command `Open_site` was not found"},
      {"open_site ", R"({"page":"/"})", "the command `open_site ` was not found"},
      {"open_site", R"({})", "the command `open_site` could not read its argument `page`: it is missing"},
      {"open_site", R"(["/"])", "the command `open_site` could not read its argument `page`: it is missing"},
      {"open_site", R"({"page":1})", "the command `open_site` could not read its argument `page`: it is not a text"},
      {"open_dashboard", R"({"page":"/"})",
       "the command `open_dashboard` could not read its argument `url`: it is missing"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure(call(row.name, row.args)), row.error) << row.name << row.args;
  }
  EXPECT_TRUE(opener_.opened().empty());
  EXPECT_FALSE(activity_recorded_after("open_site", "{}"));
}

TEST_F(PanelSiteCommands, StartDragMarksTheDragAndHandsItToTheWindow) {
  EXPECT_EQ(call("start_drag", "{}"), "null");
  EXPECT_EQ(window_.drags, 1);
  // Starting a drag marks it as under way but does not yet count as the person having placed the
  // window; the two states are kept apart.
  EXPECT_TRUE(shared_.get<anchor::Placement>()->dragged());
  EXPECT_FALSE(shared_.get<anchor::Placement>()->user_placed());

  window_.refuse_drag = "no mouse button is pressed";
  // The window's own reason reaches the page unchanged.
  EXPECT_EQ(failure(call("start_drag", "{}")), "no mouse button is pressed");
}

TEST_F(PanelSiteCommands, ACommandWithoutItsSharedObjectIsAnArgumentError) {
  SharedObjects bare;
  // The handler is called directly, because the fixture's `call` would bring the filled set of
  // shared objects with it.
  const auto answer = handler(outside())("start_drag", json::Value::make_object(), window_, bare);
  EXPECT_EQ(failure(answer), "the command `start_drag` could not read its argument `Gate`: the panel has none");
  // The missing object is noticed before the window is touched, so no drag begins.
  EXPECT_EQ(window_.drags, 0);
}

TEST_F(PanelSiteCommands, FitHeightSizesTheWindowToTheContent) {
  // The answer is the height that was really set, as a JSON number. 300 is taken as it is; 100 is
  // raised to the least height of 180. The width stays 520 in both cases.
  EXPECT_EQ(call("fit_height", R"({"height":300})"), "300.0");
  EXPECT_EQ(window_.sizes_set.back(), (WindowSize{520, 300}));
  EXPECT_EQ(call("fit_height", R"({"height":100})"), "180.0");
  EXPECT_EQ(window_.sizes_set.back(), (WindowSize{520, 180}));
  // The count is taken before the unreadable call, to show that such a call does not resize the
  // window.
  const std::size_t sized = window_.sizes_set.size();
  EXPECT_TRUE(failure(call("fit_height", R"({"height":"tall"})")).starts_with("the command `fit_height` could not read"));
  EXPECT_EQ(window_.sizes_set.size(), sized);
  // Fitting is not the person's doing: it holds nothing open.
  EXPECT_FALSE(activity_recorded_after("fit_height", R"({"height":300})"));
}

TEST_F(PanelSiteCommands, EveryCommandOfThePageIsKnown) {
  for (const char* name :
       {"panel_view", "request_check", "set_notices", "about", "open_site", "open_dashboard", "fit_height",
        "start_drag", "dismiss", "connect_intent", "connect_request", "connect_sign_in", "connect_status",
        "connect_cancel", "connect_stop", "connect_mode", "connect_open", "leave_request", "leave_status",
        "leave_cancel", "leave_intent", "download_intent", "support_mode", "support_prepare", "support_save",
        "support_send", "report_download"}) {
    // The arguments are wrong on purpose, and most commands may refuse them. The only answer that
    // counts as a failure here is that the name is unknown, so this test has to learn of a new
    // page command by having its name added to the list.
    const CommandResult answer = call(name, R"({"missing":true})");
    EXPECT_NE(failure(answer), webview::not_found(name)) << name;
  }
  // Shows that the comparison in the loop can fail: an unknown name does give exactly this text.
  EXPECT_EQ(failure(call("About", "{}")), webview::not_found("About"));
}

TEST(PanelCommandPlace, OpeningAndDraggingRunOnWorkersTheRestOnTheMainLoop) {
  for (const char* name : {"open_site", "open_dashboard", "start_drag"}) EXPECT_TRUE(runs_as_task(name)) << name;
  // The last two names are not commands. An unknown name is not given to a worker either, and a
  // different capital letter is enough to make `open_site` unknown.
  for (const char* name : {"panel_view", "request_check", "set_notices", "about", "fit_height", "dismiss",
                           "connect_intent", "connect_request", "connect_sign_in", "connect_status", "connect_cancel",
                           "connect_stop", "connect_mode", "leave_request", "leave_status", "leave_cancel",
                           "leave_intent", "download_intent", "support_mode", "no_such_command", "Open_site"}) {
    EXPECT_FALSE(runs_as_task(name)) << name;
  }
}

}  // namespace
}  // namespace tolvaran::panel::commands
