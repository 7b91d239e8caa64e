// The view command and the two asks through the command handler: the range it reads, the heartbeat
// it leaves before building the view, and the exact files the agent takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_calls.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/commands/requests.hpp"

namespace tolvaran::panel::commands {
namespace {

namespace fs = std::filesystem;
using fakes::failure;
using test_support::put_file;
using test_support::slurp;

// Drives the commands against a temporary state folder and judges them by the exact files they
// leave there. `names()` lists the whole folder, so a leftover temporary file is noticed as well.
class PanelRequests : public fakes::CommandCalls {
 protected:
  fs::path heartbeat() const { return dir() / "panel-open"; }

  // The names in the state folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The answer read back as JSON.
  json::Value view(std::string_view args_text) {
    // A refusal is recorded as a failure and read as JSON null, so the caller gets a value that is
    // not an object. Tests that look inside the answer check for that first.
    const CommandResult answer = call("panel_view", args_text);
    EXPECT_TRUE(answer) << failure(answer);
    auto value = json::parse(answer.value_or("null"));
    EXPECT_TRUE(value && value->is_object()) << answer.value_or("");
    return value ? std::move(*value) : json::Value();
  }
};

TEST_F(PanelRequests, TheViewAnswersTheRangeAskedForUnderItsOwnName) {
  struct Row {
    const char* args;
    const char* range;
  };
  // `1m` is accepted but answered as `5m`. A null, a missing key, arguments that are an array and
  // an unrelated key all count as no range given, which means `30m`.
  const Row rows[] = {
      {R"({"range":"5m"})", "5m"},  {R"({"range":"1m"})", "5m"},   {R"({"range":"30m"})", "30m"},
      {R"({"range":"1h"})", "1h"},  {R"({"range":"24h"})", "24h"}, {R"({"range":null})", "30m"},
      {R"({})", "30m"},             {R"(["24h"])", "30m"},         {R"({"other":"24h"})", "30m"},
  };
  for (const Row& row : rows) {
    const json::Value v = view(row.args);
    ASSERT_TRUE(v.is_object()) << row.args;
    ASSERT_FALSE(v.members().empty());
    // The page's first key is fixed as well, so the order of the answer is part of what is tested.
    EXPECT_EQ(v.members().front().key, "platform");
    const json::Value* range = v.find("history_range");
    ASSERT_TRUE(range != nullptr && range->is_string()) << row.args;
    EXPECT_EQ(range->as_string(), row.range) << row.args;
  }
}

TEST_F(PanelRequests, ARangeItDoesNotKnowIsAnArgumentErrorAndLeavesNoHeartbeat) {
  // An older heartbeat is put in place first. If it is unchanged at the end, the refused calls
  // neither rewrote nor removed it.
  put_file(heartbeat(), "1600000000");
  // The match is exact: a capital letter, a leading space, or a number, boolean or array in place
  // of the text is refused. None of them falls back to the default the way a null does.
  for (const char* args : {R"({"range":"2h"})", R"({"range":5})", R"({"range":"5M"})", R"({"range":" 5m"})",
                           R"({"range":true})", R"({"range":["5m"]})"}) {
    EXPECT_EQ(failure(call("panel_view", args)),
              R"(the command `panel_view` could not read its argument `range`: it must be one of "5m", "1m", "30m", )"
              R"("1h" or "24h")")
        << args;
  }
  EXPECT_EQ(slurp(heartbeat()), "1600000000");
}

TEST_F(PanelRequests, TheHeartbeatNamesTheViewsMomentPlainAndShortest) {
  struct Row {
    double t;
    const char* text;
  };
  // A whole second is written without a decimal part. Both values are exact in binary, so reading
  // the text back must give the very same number.
  for (const Row& row : {Row{1700000000.0, "1700000000"}, Row{1700000000.25, "1700000000.25"}}) {
    source_.set_wall(row.t);
    (void)view("{}");
    EXPECT_EQ(slurp(heartbeat()), row.text);
    EXPECT_EQ(panel_files::heartbeat_time(slurp(heartbeat())), row.t);
  }
  // A later call within the same second rewrites it in place with the later time.
  source_.set_wall(1700000000.5);
  (void)view("{}");
  // The new text is one character shorter than the `1700000000.25` it replaces. Writing over the
  // old bytes without cutting the file would leave `1700000000.55`.
  EXPECT_EQ(slurp(heartbeat()), "1700000000.5");
  EXPECT_EQ(names(), std::vector<std::string>{"panel-open"});
}

// Reads the heartbeat when the view asks the system for the time zone, that is while it builds.
class HeartbeatWitness final : public platform::Host {
 public:
  explicit HeartbeatWitness(fs::path file) : file_(std::move(file)) {}
  std::string seen;
  std::string os_version() override { return ""; }
  std::optional<std::int32_t> tz_offset_s() override {
    // Takes a copy of the file at the moment of the question, because by the end of the command
    // the order of the two steps could no longer be told.
    seen = slurp(file_);
    return 0;
  }
  std::string computer_name() override { return ""; }
  std::expected<fs::path, platform::StateDirError> default_state_dir(std::string_view) override {
    return std::unexpected(platform::StateDirError{"none"});
  }

 private:
  fs::path file_;
};

TEST_F(PanelRequests, TheHeartbeatIsWrittenBeforeTheViewIsBuilt) {
  // With an old value in place, a view built too early would be seen with 1600000000 instead of
  // the new time.
  put_file(heartbeat(), "1600000000");
  source_.set_wall(1700000000.0);
  // The command function is called directly here, not through the handler, so that this host can
  // be passed in.
  HeartbeatWitness witness(heartbeat());
  (void)panel_view(paths(), view::Range::half_hour, source_, view::System{vpn_, witness});
  EXPECT_EQ(witness.seen, "1700000000");
}

TEST_F(PanelRequests, AHeartbeatThatCannotBeWrittenLeavesTheViewAndWhatStandsThere) {
  // A link in its place is not followed, a pipe is not waited on.
  const fs::path target = dir() / "elsewhere";
  put_file(target, "kept");
  // If the heartbeat were written through the link, the text of `elsewhere` would be replaced.
  fs::create_symlink(target, heartbeat());
  (void)view("{}");
  EXPECT_EQ(slurp(target), "kept");
  // Removes the link itself and not the file it points to, which frees the name for the pipe.
  fs::remove(heartbeat());
  // Opening a pipe for writing normally blocks until someone reads from it, and nobody does here.
  // A heartbeat write that waited would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(heartbeat().c_str(), 0600), 0);
  EXPECT_TRUE(view("{}").is_object());
}

TEST_F(PanelRequests, WithoutAStateFolderTheViewIsAnsweredAndTheAsksFailWithTheSystemsText) {
  // The folder is named but never made. The view has to do without it, while the two asks exist
  // only as files and so have to fail.
  paths().state_dir = StateDir(dir() / "missing");
  const json::Value v = view(R"({"range":"24h"})");
  EXPECT_EQ(v.find("history_range")->as_string(), "24h");
  // Building the view must not create the folder in order to place its heartbeat.
  EXPECT_FALSE(fs::exists(dir() / "missing"));
  EXPECT_EQ(failure(call("request_check", "{}")), "No such file or directory (os error 2)");
  EXPECT_EQ(failure(call("set_notices", R"({"outages":true,"wifi":true,"quality":true})")),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(names().empty());
}

TEST_F(PanelRequests, TheNoticeSwitchesAreWrittenInTheirOrderPrivatelyAndWhole) {
  source_.set_wall(1700000000.25);
  EXPECT_EQ(call("set_notices", R"({"outages":false,"wifi":false,"quality":false})"), "null");
  // The keys come out in alphabetical order, with the time between `quality` and `wifi`, whatever
  // order the page used.
  EXPECT_EQ(slurp(dir() / "panel-notices.json"),
            R"({"kind":"notices","outages":false,"quality":false,"t":1700000000.25,"wifi":false})");
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "panel-notices.json").c_str(), &st), 0);
  // The mask 07777 keeps the special bits along with the permissions, so the file must be readable
  // and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Each switch lands under its own key.
  EXPECT_EQ(call("set_notices", R"({"quality":true,"wifi":false,"outages":false})"), "null");
  auto read = panel_files::Notices::read(slurp(dir() / "panel-notices.json"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (panel_files::Notices{panel_files::NoticesKind::notices, false, true, 1700000000.25, false}));
  EXPECT_EQ(names(), std::vector<std::string>{"panel-notices.json"});
}

TEST_F(PanelRequests, ASwitchLeftOutIsRefusedBeforeAnythingHappens) {
  // The last switch is missing, a number, or null. Null is not read as off, and 1 is not read as
  // on.
  for (const char* args : {R"({"outages":true,"wifi":true})", R"({"outages":true,"wifi":true,"quality":1})",
                           R"({"outages":true,"wifi":true,"quality":null})"}) {
    EXPECT_TRUE(failure(call("set_notices", args))
                    .starts_with("the command `set_notices` could not read its argument `quality`: "))
        << args;
  }
  // The switches are read before activity is recorded, so a call that cannot be read does not
  // count as the person doing something.
  EXPECT_FALSE(activity_recorded_after("set_notices", R"({"outages":true,"wifi":true})"));
  EXPECT_TRUE(names().empty());
}

TEST_F(PanelRequests, ACheckAskedTwiceBeforeTheAgentLooksLeavesTheSecond) {
  source_.set_wall(1700000000.0);
  // The answer is the time of the request as a JSON number, with `.0` kept on a whole second. The
  // heartbeat writes the same moment without it, so the two formats are not interchangeable.
  EXPECT_EQ(call("request_check", "{}"), "1700000000.0");
  EXPECT_EQ(slurp(dir() / "panel-request.json"), R"({"kind":"content-check","t":1700000000.0})");
  source_.set_wall(1700000003.5);
  EXPECT_EQ(call("request_check", "{}"), "1700000003.5");
  // The second request replaces the first; requests are not gathered in the file, so the agent
  // finds only the latest time.
  EXPECT_EQ(slurp(dir() / "panel-request.json"), R"({"kind":"content-check","t":1700000003.5})");
  EXPECT_EQ(names(), std::vector<std::string>{"panel-request.json"});
}

TEST_F(PanelRequests, TheAsksRecordActivity) {
  EXPECT_TRUE(activity_recorded_after("request_check", "{}"));
  EXPECT_TRUE(activity_recorded_after("set_notices", R"({"outages":true,"wifi":true,"quality":true})"));
}

// Asking for the view is kept apart from the two asks above, which do count as activity.
TEST_F(PanelRequests, TheViewRecordsNoActivity) { EXPECT_FALSE(activity_recorded_after("panel_view", "{}")); }

}  // namespace
}  // namespace tolvaran::panel::commands
