// The report and support commands through the command handler: a report file saved into the
// Downloads folder, a support report prepared for review and kept for the view that asked for it,
// then saved inside a report file or sent to a loopback sink.
#include "tolvaran/panel/commands/report.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_calls.hpp"
#include "support/gunzip.hpp"
#include "support/loopback_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::panel::commands {
namespace {

namespace fs = std::filesystem;
using fakes::failure;

// These sentences are compared whole with what the command answers, so a changed word in the
// command fails the tests. This one is expected from three commands: the download, the preparation
// and the save of a prepared report.
constexpr std::string_view choose_hours = "Choose 1, 6 or 24 hours.";
constexpr std::string_view no_downloads =
    "Your Downloads folder could not be found. Use the report command to choose a file.";
constexpr std::string_view not_prepared = "Prepare and review a report first.";
constexpr std::string_view canceled = "Report preparation canceled.";
// One hour is asked for here, and the tests below count on it: the window of a report prepared
// with these arguments must span 3600 seconds.
const std::string prepare_args = R"({"description":"The line drops every evening.","category":"connection","hours":1})";

// The files directly in `folder`, by name.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  // A directory iterator gives names in no fixed order, so they are sorted before anyone compares
  // them with an expected list.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The report file at `path`, read back.
reportfile::Report read_report_file(const fs::path& path) {
  // The file is compressed JSON, so it is unpacked before it is read. A file that cannot be read
  // marks the test as failed but still gives back an empty report, so the caller's later checks
  // run on a real object.
  auto report = reportfile::Report::read(test_support::gunzip(test_support::slurp(path)));
  EXPECT_TRUE(report) << path;
  return report.value_or(reportfile::Report{});
}

// Turns a command's answer into the record the page receives. A refusal or an unreadable answer is
// noted as a failure with its text, and an empty record comes back so that the test can run on.
SavedReport saved_of(const CommandResult& answer) {
  EXPECT_TRUE(answer) << failure(answer);
  auto saved = json::read<SavedReport>(answer.value_or("{}"));
  EXPECT_TRUE(saved) << answer.value_or("");
  return saved.value_or(SavedReport{});
}

// Runs the report commands against a temporary Downloads folder. The tests swap the functions in
// `folders_` to choose where files go or to make a lookup wait or throw, and look into the shared
// `SupportState` to see what is kept.
class PanelReports : public fakes::CommandCalls {
 protected:
  // Downloads at `folder` (none: no home folder), each lookup counted.
  void downloads_at(std::optional<fs::path> folder) {
    // The count goes up even when the answer is no folder, so a count of zero means the command
    // was refused before it looked for one.
    folders_.downloads = [this, folder] {
      ++lookups_;
      return folder;
    };
  }
  std::string prepared_id() {
    SupportState& support = *shared_.get<SupportState>();
    // The slot is read under the lock that guards it, because a preparation on another thread may
    // be filling it. The id is copied out before the lock is released; an empty text means nothing
    // is prepared.
    std::lock_guard lock(support.prepared_lock);
    return support.prepared ? support.prepared->id : std::string();
  }
  // The id of the report a prepare answered.
  static std::string id_of(const CommandResult& answer) {
    // A refused prepare is read as an empty object, so the lookups below find no report and the
    // result is an empty id. Callers have to check for that before they compare ids.
    auto v = json::parse(answer.value_or("{}"));
    const json::Value* report = v ? v->find("report") : nullptr;
    const json::Value* id = report != nullptr ? report->find("id") : nullptr;
    return id != nullptr && id->is_string() ? id->as_string() : std::string();
  }

  test_support::TempDir downloads_{"panel-downloads"};
  // Atomic, so the count holds whichever thread runs the lookup.
  std::atomic<int> lookups_{0};
};

TEST(PanelSavedReport, ItsKeysInTheirOrderAndBack) {
  // The offset is negative and not a whole number of hours: -12600 seconds is three and a half
  // hours behind UTC. The window is 3600 seconds long.
  const SavedReport saved{"/home/a/Downloads/r.json.gz", "r.json.gz", 1700000000, 1700003600, -12600,
                          "Your connection was steady.", "https://tolvaran.example/report"};
  const std::string golden =
      R"({"path":"/home/a/Downloads/r.json.gz","name":"r.json.gz","from":1700000000,"to":1700003600,)"
      R"("tz_offset_s":-12600,"headline":"Your connection was steady.","read_at":"https://tolvaran.example/report"})";
  // Compares text, not values, so a key that is renamed or moved fails here even if reading it
  // back would still work.
  EXPECT_EQ(saved.to_json(), golden);
  auto back = json::read<SavedReport>(golden);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, saved);
  EXPECT_EQ(back->to_json(), golden);
}

TEST_F(PanelReports, HoursOtherThanOneSixOrTwentyFourStartNoJob) {
  downloads_at(downloads_.path());
  struct Case {
    std::string args;
    std::string sentence;  // the whole sentence, or the end of an argument error
  };
  // Two kinds of refusal. 12 and 0 are whole numbers, so they reach the command and get its own
  // sentence; 1.5, -1 and a missing value fail while the argument is read. That error starts with
  // more words than are listed here, hence the comparison by ending.
  const Case cases[] = {
      {R"({"hours":12})", std::string(choose_hours)},
      {R"({"hours":0})", std::string(choose_hours)},
      {R"({"hours":1.5})", "could not read its argument `hours`: it is not a whole number from 0 to 4294967295"},
      {R"({"hours":-1})", "could not read its argument `hours`: it is not a whole number from 0 to 4294967295"},
      {R"({})", "could not read its argument `hours`: it is missing"},
  };
  for (const Case& c : cases) {
    const std::string got = failure(call("report_download", c.args));
    EXPECT_TRUE(got.ends_with(c.sentence)) << c.args << ": " << got;
  }
  // Neither kind of refusal may get as far as asking for the Downloads folder.
  EXPECT_EQ(lookups_.load(), 0);
  EXPECT_TRUE(files_in(downloads_.path()).empty());
  // 12 is a readable number, so the call counts as activity although the command then refuses it.
  EXPECT_TRUE(activity_recorded_after("report_download", R"({"hours":12})"));
}

TEST_F(PanelReports, AReportLandsInTheDownloadsFolderTheHomeNames) {
  const fs::path home = downloads_.path() / "home";
  const fs::path fetched = home / "Fetched";
  fs::create_directories(home / ".config");
  fs::create_directories(fetched);
  // The folder has a name other than the usual one, so a lookup that ignored this setting could
  // not pass by luck. `$HOME` has to be expanded to the value set below.
  test_support::put_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  test_support::ScopedEnv env;
  env.set("HOME", home.string());
  // With this variable unset the configuration folder is `.config` under the home folder, which is
  // where the file above was put. A value left over from the machine running the test would lead
  // the lookup elsewhere.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  folders_.downloads = platform::downloads_folder;
  host_.set_tz_offset(19800);
  // This moment is 30.5 seconds into its minute. The 20 seconds added before the second save lead
  // to 50.5, still the same minute, so both saves want the same name.
  source_.set_wall(1772874330.5);

  const SavedReport first = saved_of(call("report_download", R"({"hours":6})"));
  EXPECT_EQ(fs::path(first.path).parent_path(), fetched);
  EXPECT_EQ(fs::path(first.path).filename(), first.name);
  const reportfile::Report file = read_report_file(first.path);
  // The answer must agree with what the file itself says, so the window, the offset and the
  // headline are each compared with the report read back from disk.
  EXPECT_EQ(first.from, file.window.from);
  EXPECT_EQ(first.to, file.window.to);
  EXPECT_EQ(first.to - first.from, 6 * 3600);
  EXPECT_EQ(first.tz_offset_s, 19800);
  EXPECT_EQ(file.tz_offset_s, 19800);
  EXPECT_EQ(first.headline, file.summary.headline);
  EXPECT_FALSE(first.headline.empty());
  EXPECT_EQ(first.read_at, build::report_page);
  // A plain download carries no support report; only a save of a prepared one puts it inside.
  EXPECT_FALSE(file.support);

  // Saved again in the same minute: a second file beside the first.
  source_.advance(std::chrono::seconds(20));
  const SavedReport second = saved_of(call("report_download", R"({"hours":1})"));
  EXPECT_NE(second.path, first.path);
  EXPECT_NE(second.name, first.name);
  // The two `stem()` calls take off `.gz` and then `.json`, so `r.json.gz` becomes `r` and the
  // expected name `r-2.json.gz`. The first report covers six hours and this one a single hour, yet
  // they share a base name: the length of the window does not keep names apart.
  EXPECT_EQ(second.name, fs::path(first.name).stem().stem().string() + "-2.json.gz");
  EXPECT_EQ(files_in(fetched).size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(second.path));

  // No home folder: nothing is written anywhere.
  downloads_at(std::nullopt);
  EXPECT_EQ(failure(call("report_download", R"({"hours":1})")), no_downloads);
  EXPECT_EQ(files_in(fetched).size(), 2u);

  // A folder whose path is not UTF-8 still takes the file; the page is told the path readably.
  const fs::path odd = downloads_.path() / "odd\xff";
  // The byte 0xFF never occurs in UTF-8, so this name cannot be put into JSON as it stands.
  fs::create_directory(odd);
  downloads_at(odd);
  const SavedReport third = saved_of(call("report_download", R"({"hours":24})"));
  // The three bytes are U+FFFD, the replacement character. The path told to the page is therefore
  // for reading only and does not lead back to the folder, which is why the next check lists `odd`
  // itself.
  EXPECT_NE(third.path.find("odd\xEF\xBF\xBD/"), std::string::npos) << third.path;
  EXPECT_EQ(files_in(odd), std::vector<std::string>{third.name});
}

TEST_F(PanelReports, APreparedReportIsKeptOnlyForTheViewThatAskedForIt) {
  // The address ends in a slash here, while the destination expected further down has none: the
  // command answers it in its normal form.
  test_support::put_file(dir() / "identity.json", R"({"device_id":null,"sink_url":"https://sink.example/"})");
  // Closed: nothing is kept.
  EXPECT_EQ(failure(call("support_prepare", prepare_args)), canceled);
  EXPECT_EQ(prepared_id(), "");

  // From here on the view counts as open, which a preparation needs for its result to be kept. The
  // same arguments were refused a moment ago.
  ASSERT_EQ(call("support_mode", R"({"enabled":true})"), "null");
  const CommandResult answer = call("support_prepare", prepare_args);
  ASSERT_TRUE(answer) << failure(answer);
  auto v = json::parse(*answer);
  ASSERT_TRUE(v && v->is_object()) << *answer;
  // This start and the ending checked below fix the order of the keys as text: the report with its
  // version and id first, then the destination, then the size.
  EXPECT_TRUE(answer->starts_with(R"({"report":{"version":1,"id":")")) << *answer;
  auto report = support::Report::from_json(*v->find("report"));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->description, "The line drops every evening.");
  EXPECT_EQ(report->to - report->from, 3600);
  EXPECT_EQ(v->find("destination")->as_string(), "https://sink.example");
  // The size shown for review has to be the length of the report's own serialised bytes, not of
  // this answer, which wraps the report in further keys.
  EXPECT_EQ(v->find("bytes")->as_u64(), report->bytes(1700000000).value().size());
  EXPECT_TRUE(answer->ends_with(R"(,"destination":"https://sink.example","bytes":)" +
                                std::to_string(v->find("bytes")->as_u64()) + "}"));
  EXPECT_EQ(prepared_id(), report->id);

  // The shared library's refusals pass through; the slot keeps what it had.
  EXPECT_EQ(failure(call("support_prepare", R"({"description":"The line drops.","category":"connection","hours":2})")),
            choose_hours);
  // Two hours is refused, and the refusal must not empty the slot: the report reviewed before can
  // still be saved or sent.
  EXPECT_EQ(prepared_id(), report->id);
}

// Two preparations side by side: the first is held inside its job (while it looks for the agent's
// logs) until the test lets it go.
TEST_F(PanelReports, AnOlderPreparationNeverOverwritesTheNewerState) {
  // What the test and the held job share. `m` guards the three values, and `cv` is used in both
  // directions: the job reports that it is inside, the test reports that it may go on.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool inside = false;
    bool released = false;
  };
  enum class Meanwhile { prepare_again, view_closed };
  for (const Meanwhile meanwhile : {Meanwhile::prepare_again, Meanwhile::view_closed}) {
    SCOPED_TRACE(meanwhile == Meanwhile::prepare_again ? "prepared again" : "view closed");
    // Shared ownership, because the function stored in `folders_` stays there after this round of
    // the loop has ended and must not be left with a dangling reference.
    auto hold = std::make_shared<Hold>();
    folders_.logs = [hold](std::string_view) {
      std::unique_lock lock(hold->m);
      // Only the first call waits. The newer preparation makes the second one and has to pass
      // straight through, or it would never finish and the first would never be released. Waiting
      // gives up the lock, so that second call can enter.
      if (++hold->calls == 1) {
        hold->inside = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, [&] { return hold->released; });
      }
      return std::optional<fs::path>();
    };
    ASSERT_EQ(call("support_mode", R"({"enabled":true})"), "null");
    CommandResult older;
    std::thread first([&] { older = call("support_prepare", prepare_args); });
    {
      std::unique_lock lock(hold->m);
      // Fixes the order of events: nothing newer happens until the older job is known to be
      // inside. The condition is checked before waiting, so a notice sent earlier is not missed.
      hold->cv.wait(lock, [&] { return hold->inside; });
    }
    std::string newer_id;
    if (meanwhile == Meanwhile::prepare_again) {
      const CommandResult newer = call("support_prepare", prepare_args);
      ASSERT_TRUE(newer) << failure(newer);
      newer_id = id_of(newer);
      ASSERT_FALSE(newer_id.empty());
    } else {
      // Closing the view while the job is held must have the same effect on it as a newer
      // preparation: its result is no longer wanted.
      ASSERT_EQ(call("support_mode", R"({"enabled":false})"), "null");
    }
    {
      std::lock_guard lock(hold->m);
      hold->released = true;
    }
    hold->cv.notify_all();
    // The thread writes `older`, so it may be read only after the join.
    first.join();
    EXPECT_EQ(failure(older), canceled);
    // In the closed round `newer_id` is still empty, so the slot must be empty too, including the
    // report that the first round had left in it.
    EXPECT_EQ(prepared_id(), newer_id);
  }
}

TEST_F(PanelReports, SavingAndSendingTakeOnlyThePreparedReport) {
  downloads_at(downloads_.path());
  // No consent is refused before anything else, with nothing prepared.
  EXPECT_EQ(failure(call("support_send", R"({"id":"sr_0","consent":false})")),
            "Review the report and confirm that you want to send it.");
  EXPECT_EQ(failure(call("support_send", R"({"id":"sr_0","consent":true})")), not_prepared);
  EXPECT_EQ(failure(call("support_save", R"({"id":"sr_0"})")), not_prepared);

  ASSERT_EQ(call("support_mode", R"({"enabled":true})"), "null");
  const std::string replaced = id_of(call("support_prepare", prepare_args));
  // A second preparation takes the slot from the first. Both ids are real and were answered to the
  // view, but only the later one is accepted below.
  const std::string current = id_of(call("support_prepare", prepare_args));
  ASSERT_FALSE(replaced.empty());
  ASSERT_NE(replaced, current);
  EXPECT_EQ(failure(call("support_save", R"({"id":")" + replaced + R"("})")), not_prepared);
  // An id that is not the prepared one is turned away before the Downloads folder is looked up.
  EXPECT_EQ(lookups_.load(), 0);

  // Saved over its own one-hour window, the support report inside; it stays prepared.
  const SavedReport saved = saved_of(call("support_save", R"({"id":")" + current + R"("})"));
  const reportfile::Report file = read_report_file(saved.path);
  ASSERT_TRUE(file.support);
  EXPECT_EQ(file.support->id, current);
  EXPECT_EQ(saved.to - saved.from, 3600);
  // Saving leaves the slot filled, and the send and the saves that follow depend on it.
  EXPECT_EQ(prepared_id(), current);
  // Not enrolled: the sender's own sentence.
  EXPECT_EQ(failure(call("support_send", R"({"id":")" + current + R"(","consent":true})")),
            "This device is not enrolled. Save the report and attach it in your home dashboard.");

  // A window that is not 1, 6 or 24 whole hours is refused by the export; one that runs
  // backwards or past 32 bits of hours before it.
  SupportState& support = *shared_.get<SupportState>();
  // In turn: 8999 seconds, one short of two and a half hours; a window that ends 4000 seconds
  // before it starts; exactly 4294967296 hours, one more than 32 bits hold, which would be cut to
  // 0; and a span so wide that subtracting its ends overflows a signed 64-bit number.
  const std::pair<std::int64_t, std::int64_t> windows[] = {
      {1000, 1000 + 2 * 3600 + 1799}, {5000, 1000}, {0, std::int64_t{3600} * 4294967296}, {INT64_MIN, INT64_MAX}};
  for (const auto& [from, to] : windows) {
    {
      std::lock_guard lock(support.prepared_lock);
      // Only the window is changed and the id stays, so the save gets past the check for the
      // prepared report and is refused for its hours.
      support.prepared->from = from;
      support.prepared->to = to;
    }
    EXPECT_EQ(failure(call("support_save", R"({"id":")" + current + R"("})")), choose_hours) << from << " " << to;
  }
  // The one file is from the good save above; none of the four bad windows left anything behind.
  EXPECT_EQ(files_in(downloads_.path()).size(), 1u);
}

TEST_F(PanelReports, AJobThatEndsWithoutAResultAnswersItsCommandsSentence) {
  // Exceptions thrown inside the job must not escape or show their own text: the page gets the
  // sentence of the command it called, and "lost" appears nowhere.
  folders_.downloads = []() -> std::optional<fs::path> { throw std::runtime_error("lost"); };
  folders_.logs = [](std::string_view) -> std::optional<fs::path> { throw std::runtime_error("lost"); };
  ASSERT_EQ(call("support_mode", R"({"enabled":true})"), "null");
  EXPECT_EQ(failure(call("report_download", R"({"hours":1})")), "Cannot save the report.");
  EXPECT_EQ(failure(call("support_prepare", prepare_args)), "Cannot prepare report.");
  // The view is open here, so the slot is empty because the preparation failed, not because nobody
  // was waiting for it.
  EXPECT_EQ(prepared_id(), "");
}

TEST_F(PanelReports, ASentReportAnswersTheSinksReceipt) {
  test_support::ScopedEnv env;
  // A proxy set on the machine running the test could draw the upload away from the loopback sink,
  // so these are cleared before anything is sent.
  for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env.set(proxy, std::nullopt);
  }
  test_support::TempDir pki_dir{"panel-pki"};
  test_support::TestPki pki{pki_dir.path()};
  test_support::Sink sink{std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())};
  sink.server().Post(support::upload_path.data(), [&sink](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    // The sink answers with the id it finds in the uploaded body. If the body did not arrive as a
    // readable report, the id would be empty and the receipt compared below would not match.
    auto report = support::Report::read(req.body);
    const std::string id = report ? report->id : "";
    res.set_content(R"({"id":")" + id + R"(","expires_at":"2023-11-21T22:13:20Z","kept_days":7})", "application/json");
  });
  sink.start();
  // The sink's certificate is signed by the test's own authority, so the sender has to be told to
  // accept that root or the TLS handshake fails.
  send_.root_ca_pem = pki.ca_pem;
  auto made = identity::Identity::load_or_create(StateDir(dir()));
  ASSERT_TRUE(made) << made.error().text();
  // The enrolment has to be in the state folder before the preparation, because the prepared
  // answer already names this address as its destination.
  ASSERT_TRUE(made->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", sink.url("https")));

  ASSERT_EQ(call("support_mode", R"({"enabled":true})"), "null");
  const CommandResult prepared = call("support_prepare", prepare_args);
  ASSERT_TRUE(prepared) << failure(prepared);
  EXPECT_NE(prepared->find(R"("destination":")" + sink.url("https") + "\""), std::string::npos) << *prepared;
  const std::string id = id_of(prepared);

  const CommandResult sent = call("support_send", R"({"id":")" + id + R"(","consent":true})");
  // The sink also sent `kept_days`, but the page is given only the id and the expiry.
  EXPECT_EQ(sent, R"({"id":")" + id + R"(","expires_at":"2023-11-21T22:13:20Z"})");
  ASSERT_EQ(sink.seen().size(), 1u);
  EXPECT_EQ(sink.seen()[0].path, support::upload_path);
  // Still prepared: it can be saved as well.
  EXPECT_EQ(prepared_id(), id);
  sink.stop();
}

}  // namespace
}  // namespace tolvaran::panel::commands
