// The small commands of the page's flows through the command handler: the start intents, the
// support view's opening and closing, the window's close, and the ask that the agent leave with
// how the page follows and withdraws it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/command_calls.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/panel/commands/flows.hpp"

namespace tolvaran::panel::commands {
namespace {

namespace fs = std::filesystem;
using fakes::failure;

class PanelFlows : public fakes::CommandCalls {};

TEST_F(PanelFlows, EachStartIntentAnswersTrueOnceWhenTheCommandLineAskedForIt) {
  struct Row {
    const char* command;
    // A plain function pointer, which lambdas without captures turn into: the three intents sit in
    // three different types, so the table cannot name one common member.
    void (*start)(SharedObjects&, bool);
  };
  // Sets the intent as a start with or without the command line's flag does.
  const Row rows[] = {
      {"connect_intent",
       [](SharedObjects& s, bool on) { s.get<ConnectState>()->intent.store(on); }},
      {"leave_intent", [](SharedObjects& s, bool on) { s.get<LeaveState>()->intent.store(on); }},
      {"download_intent", [](SharedObjects& s, bool on) { s.get<SupportState>()->intent.store(on); }},
  };
  // The first call takes the intent and clears it, so later calls answer false and a page that
  // asks again does not begin the flow twice. A start without the flag leaves nothing to take.
  for (const Row& row : rows) {
    row.start(shared_, true);
    EXPECT_EQ(call(row.command, "{}"), "true") << row.command;
    EXPECT_EQ(call(row.command, "{}"), "false") << row.command;
    EXPECT_EQ(call(row.command, "{}"), "false") << row.command;
    row.start(shared_, false);
    EXPECT_EQ(call(row.command, "{}"), "false") << row.command;
  }
}

TEST_F(PanelFlows, TheDownloadIntentFollowsTheFlagOfTheStart) {
  // A set of shared objects with only a `SupportState` in it, whose constructor takes the start's
  // flag; the test above sets the flag on an existing one. The fixture's own `shared_` is not
  // touched, so `leave_intent` there stays false.
  SharedObjects started;
  started.manage(std::make_shared<SupportState>(true));
  const CommandHandler h = handler(outside());
  EXPECT_EQ(h("download_intent", json::Value::make_object(), window_, started), "true");
  EXPECT_EQ(h("download_intent", json::Value::make_object(), window_, started), "false");
  // The other intents are their own.
  EXPECT_EQ(call("leave_intent", "{}"), "false");
}

// Opening and closing both throw away a prepared report and raise `generation` by one, even when
// the view was closed already: the three accepted calls count 1, 2, 3. `open` follows the switch,
// and `dismiss::flow_open` follows `open`.
TEST_F(PanelFlows, SupportModeDropsAPreparedReportEitherWay) {
  SupportState& support = *shared_.get<SupportState>();
  EXPECT_EQ(call("support_mode", R"({"enabled":false})"), "null");
  EXPECT_EQ(support.generation.load(), 1u);
  EXPECT_FALSE(support.open.load());

  support.prepared.emplace();
  EXPECT_EQ(call("support_mode", R"({"enabled":true})"), "null");
  EXPECT_EQ(support.generation.load(), 2u);
  EXPECT_TRUE(support.open.load());
  EXPECT_FALSE(support.prepared.has_value());
  EXPECT_TRUE(dismiss::flow_open(shared_));

  support.prepared.emplace();
  EXPECT_EQ(call("support_mode", R"({"enabled":false})"), "null");
  EXPECT_FALSE(support.prepared.has_value());
  EXPECT_FALSE(dismiss::flow_open(shared_));

  // Without its switch nothing changes.
  EXPECT_TRUE(failure(call("support_mode", "{}")).ends_with("could not read its argument `enabled`: it is missing"));
  // The refused call was turned down before anything was changed, so the count is still the 3 of
  // the closing.
  EXPECT_EQ(support.generation.load(), 3u);
  EXPECT_TRUE(activity_recorded_after("support_mode", R"({"enabled":true})"));
}

TEST_F(PanelFlows, DismissAsksTheWindowToCloseEachTime) {
  EXPECT_EQ(call("dismiss", "{}"), "null");
  EXPECT_EQ(call("dismiss", R"({"ignored":1})"), "null");
  EXPECT_EQ(window_.closed, 2);
}

TEST_F(PanelFlows, ALeaveIsAskedFromThePanelWithAFreshId) {
  // The fraction is dropped, not rounded: 1700000000.75 is written as 1700000000.
  source_.set_wall(1700000000.75);
  const CommandResult answer = call("leave_request", "{}");
  ASSERT_TRUE(answer) << failure(answer);
  const auto id = json::parse(*answer);
  ASSERT_TRUE(id && id->is_string()) << *answer;
  const std::string& text = id->as_string();
  EXPECT_EQ(text.size(), 16u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  const auto pending = leave::pending(StateDir(dir()));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (leave::Request{text, 1700000000, requestfile::Asker::panel}));
  // A written ask marks the leave as running, and `flow_open` then counts the panel as busy.
  EXPECT_TRUE(shared_.get<LeaveState>()->asked.load());
  EXPECT_TRUE(dismiss::flow_open(shared_));
  EXPECT_TRUE(log_.sink().contains("panel: asked the agent to leave the service (request " + text + ")",
                                   "tolvaran_panel::leave"));

  // A second ask replaces the first with its own id.
  const CommandResult again = call("leave_request", "{}");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *answer);
  EXPECT_EQ(leave::pending(StateDir(dir()))->id, json::parse(*again)->as_string());
}

TEST_F(PanelFlows, ALeaveCannotBeAskedOfAStateFolderThatIsNotThere) {
  struct Row {
    const char* name;
    fs::path state_dir;
  };
  test_support::put_file(dir() / "a-file", "x");
  const Row rows[] = {{"missing", dir() / "missing"}, {"a file", dir() / "a-file"}, {"empty", fs::path()}};
  for (const Row& row : rows) {
    paths().state_dir = StateDir(row.state_dir);
    log_.sink().clear();
    EXPECT_EQ(failure(call("leave_request", "{}")), "The agent's state could not be found, so it cannot be asked.")
        << row.name;
    EXPECT_FALSE(shared_.get<LeaveState>()->asked.load()) << row.name;
    EXPECT_TRUE(log_.sink().records().empty()) << row.name;
  }
  EXPECT_FALSE(fs::exists(dir() / "missing"));
  // With an empty state folder the file's path would come down to its bare name, which means the
  // working directory. This looks there to show that the empty row was refused and not written
  // beside the test.
  EXPECT_FALSE(fs::exists("leave-request.json"));
  // The person was busy with the panel all the same.
  EXPECT_TRUE(activity_recorded_after("leave_request", "{}"));
}

TEST_F(PanelFlows, ALeaveThatCannotBeWrittenSaysWhyAndChangesNothing) {
  // A folder where the request would go: nothing can be renamed over it.
  fs::create_directory(dir() / "leave-request.json");
  // The state folder itself is there, so the failure comes from the write. The flag and the log
  // line depend on its success: set regardless, they would leave the panel waiting for a leave the
  // agent never heard of.
  const std::string answer = failure(call("leave_request", "{}"));
  EXPECT_TRUE(answer.starts_with("The request could not be written: ")) << answer;
  EXPECT_TRUE(answer.ends_with("(os error 21)")) << answer;
  EXPECT_FALSE(shared_.get<LeaveState>()->asked.load());
  EXPECT_FALSE(log_.sink().contains("asked the agent to leave"));
}

// Takes up where a successful `leave_request` ends: the constructor sets `asked`, and the tests
// then play the agent by writing or removing its files. The short ids do as well as real ones,
// since they are compared as text.
class PanelLeaveFollowed : public fakes::CommandCalls {
 protected:
  PanelLeaveFollowed() { leave().asked.store(true); }
  LeaveState& leave() { return *shared_.get<LeaveState>(); }
  void waiting(const std::string& id) {
    test_support::put_file(dir() / "leave-request.json",
                           leave::Request{id, 1700000000, requestfile::Asker::panel}.to_json());
  }
  void answer(const leave::Outcome& outcome) { ASSERT_TRUE(leave::write_outcome(StateDir(dir()), outcome)); }
  CommandResult status(const std::string& id) { return call("leave_status", R"({"id":")" + id + R"("})"); }
};

// Waiting and leaving work as waiting and connecting do for a connect request. The end has an
// effect of its own: a status call that answers done also clears `asked`, whether the leave
// succeeded, failed or found no enrolment, so reading the end releases the panel.
TEST_F(PanelLeaveFollowed, ALeaveReadsFromTheRequestFileAndTheAgentsAnswer) {
  using leave::State;
  // This answer has a reason and is written as an object, `{"removed":"operator"}`, while
  // `unreached`, which has none, is written as a plain string. The underscore in `operator_` is
  // there because `operator` is a C++ keyword.
  leave::SinkAnswer removed{leave::SinkAnswer::Kind::removed, leave::RemovalReason{leave::RemovalReason::Value::operator_}};
  struct Row {
    const char* name;
    bool pending_this;
    std::optional<leave::Outcome> outcome;
    const char* status;
    bool still_asked;
  };
  const Row rows[] = {
      {"nothing yet", true, std::nullopt, R"({"state":"waiting","outcome":null})", true},
      {"an answer to another request", true,
       leave::Outcome{"r0", 1700000001, State::left, "https://sink.example", "d_1", std::nullopt, std::nullopt, "Left."},
       R"({"state":"waiting","outcome":null})", true},
      {"taken, no answer", false, std::nullopt, R"({"state":"leaving","outcome":null})", true},
      {"the agent says leaving", false,
       leave::Outcome{"r1", 1700000002, State::leaving, "https://sink.example", "d_1", std::nullopt, std::nullopt, ""},
       R"({"state":"leaving","outcome":null})", true},
      {"not enrolled", false,
       leave::Outcome{"r1", 1700000003, State::not_enrolled, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      "Not enrolled."},
       R"({"state":"done","outcome":{"id":"r1","at":1700000003,"state":"not-enrolled","sink":null,"device_id":null,)"
       R"("answer":null,"set_aside":null,"message":"Not enrolled."}})",
       false},
      {"removed by the operator", false,
       leave::Outcome{"r1", 1700000004, State::left, "https://sink.example", "d_1", removed, "/s/identity-1",
                      "Left.\nThe key is set aside."},
       R"({"state":"done","outcome":{"id":"r1","at":1700000004,"state":"left","sink":"https://sink.example",)"
       R"("device_id":"d_1","answer":{"removed":"operator"},"set_aside":"/s/identity-1",)"
       R"("message":"Left.\nThe key is set aside."}})",
       false},
      {"failed, the sink unreached", false,
       leave::Outcome{"r1", 1700000005, State::failed, "https://sink.example", "d_1",
                      leave::SinkAnswer{leave::SinkAnswer::Kind::unreached, {}}, std::nullopt, "No."},
       R"({"state":"done","outcome":{"id":"r1","at":1700000005,"state":"failed","sink":"https://sink.example",)"
       R"("device_id":"d_1","answer":"unreached","set_aside":null,"message":"No."}})",
       false},
  };
  for (const Row& row : rows) {
    fs::remove(dir() / "leave-request.json");
    fs::remove(dir() / "leave-result.json");
    // A row that ends in done has cleared the flag, so it is set anew; otherwise the next row
    // would start from false.
    leave().asked.store(true);
    if (row.pending_this) waiting("r1");
    if (row.outcome) answer(*row.outcome);
    EXPECT_EQ(status("r1"), row.status) << row.name;
    EXPECT_EQ(leave().asked.load(), row.still_asked) << row.name;
  }
  // Asked again after the end: the same answer, as long as the agent's file holds it.
  EXPECT_EQ(status("r1"), rows[std::size(rows) - 1].status);
  EXPECT_EQ(status("nobody"), R"({"state":"leaving","outcome":null})");
}

TEST_F(PanelLeaveFollowed, OnlyTheLeaveStillWaitingIsWithdrawnAndThatEndsIt) {
  waiting("r1");
  EXPECT_EQ(call("leave_cancel", R"({"id":"r0"})"), "false");
  EXPECT_TRUE(leave().asked.load());
  EXPECT_TRUE(fs::exists(dir() / "leave-request.json"));
  // Withdrawing ends the flow, so the flag goes down with the file. `connect_cancel` leaves its
  // flag alone.
  EXPECT_EQ(call("leave_cancel", R"({"id":"r1"})"), "true");
  EXPECT_FALSE(leave().asked.load());
  EXPECT_FALSE(fs::exists(dir() / "leave-request.json"));

  // The agent took it first: the leave goes on, and the panel stays busy with it.
  leave().asked.store(true);
  // The file is gone already, which is also what the panel finds once the agent has taken the
  // request. A false here means the leave was not stopped, so `asked` must stay set for
  // `leave_status` to clear at the end.
  EXPECT_EQ(call("leave_cancel", R"({"id":"r1"})"), "false");
  EXPECT_TRUE(leave().asked.load());
  EXPECT_TRUE(dismiss::flow_open(shared_));
}

TEST_F(PanelFlows, ACommandWithoutItsSharedStateDoesNothing) {
  SharedObjects bare;
  // The paths are copied from the fixture, so the state folder is there and the refusal cannot
  // come from it.
  bare.manage(std::make_shared<Paths>(paths()));
  const CommandHandler h = handler(outside());
  // A shared object the command needs but does not find is reported like a missing argument, under
  // its type's name, and the command does not run; the last check shows no request was written.
  EXPECT_EQ(failure(h("leave_request", json::Value::make_object(), window_, bare)),
            "the command `leave_request` could not read its argument `Gate`: the panel has none");
  EXPECT_EQ(failure(h("download_intent", json::Value::make_object(), window_, bare)),
            "the command `download_intent` could not read its argument `SupportState`: the panel has none");
  EXPECT_FALSE(leave::pending(StateDir(dir())));
}

}  // namespace
}  // namespace tolvaran::panel::commands
