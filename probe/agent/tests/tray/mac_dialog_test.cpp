// The tray's dialogs over a scripted host: the entry's re-formatting as it is typed, the texts of
// each error, the clipboard prefill, and whole enrolment conversations, one of them against a
// loopback sink.
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_dialogs.hpp"
#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/testing/fake_opener.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/plan.hpp"

namespace tolvaran::mac_dialog {
namespace {

using enrol::EnrolError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Shown = test_support::FakeDialogs::Shown;

// The hyphen comes as soon as the fourth code character is there, so "abcd" becomes "ABCD-", and a
// ninth character brings no second one. Text that can still grow into "http" keeps its case
// ("ht"), whereas "httpx" can no longer be an address and turns into "HTTP-X". An address has its
// scheme lowered once something follows "://", but its host keeps the case it was typed in.
TEST(ReformatEntry, ShowsCodesGroupedAndAddressesAsTyped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abcd", "ABCD-"},
      {"ab-cd efgh", "ABCD-EFGH"},
      {"abcdefghi", "ABCD-EFGHI"},
      {"ABCD-EFGH", "ABCD-EFGH"},
      {"h", "H"},
      {"ht", "ht"},
      {"htt", "htt"},
      {"HTTPS:/", "HTTPS:/"},
      {"https://", "https://"},
      {"Https://x", "https://x"},
      {"HTTP://Sink.Example/e/abcd", "http://Sink.Example/e/abcd"},
      {"ftp://x", "ftp://x"},
      {"sink.example/e/acde", "sink.example/e/acde"},
      {"httpx", "HTTP-X"},
      {"", ""},
      // A character beyond ASCII counts once and is kept whole.
      {"ab\xc3\xa9" "cd", "AB\xc3\xa9" "C-D"},
      // Bytes that are not UTF-8 are shown as U+FFFD, each one character, also when a blank that
      // stood between them is dropped.
      {"ab\xdf \x96" "cd", "AB\xef\xbf\xbd\xef\xbf\xbd-CD"},
  };
  for (const auto& [typed, shown] : cases) {
    EXPECT_EQ(reformat_entry(typed), shown) << typed;
    // Formatting must be stable on its own output, because putting the formatted text into the
    // field is itself a change of the field. "ABCD-" must not gain another hyphen on the second
    // pass.
    EXPECT_EQ(reformat_entry(shown), shown) << "shown again: " << shown;
  }
}

// One change of the field: what it held as typed, the caret, and what it shows after.
struct Keystroke {
  // The whole content of the field after the key, not the key alone: Backspace at the end of
  // "ABCD-" gives "ABCD" here.
  std::string typed;
  std::size_t caret;
  std::optional<std::string> shown;  // none: left as typed
  // Looked at only when `shown` holds a text, since a row left as typed expects no edit at all.
  std::optional<std::size_t> caret_after;
};

// Feeds the rows to one FieldState, so each row starts from what the rows before it left shown,
// and their order matters. `prefill` is the text the field shows before the first key. The
// function returns void because ASSERT_TRUE needs that; when it fails it leaves this helper only,
// and the calling test goes on.
void type_through(const std::vector<Keystroke>& keys, std::string prefill = {}) {
  FieldState state{std::move(prefill)};
  for (const Keystroke& k : keys) {
    auto edit = on_field_changed(state, k.typed, k.caret);
    if (!k.shown) {
      EXPECT_FALSE(edit) << k.typed;
      continue;
    }
    ASSERT_TRUE(edit) << k.typed;
    EXPECT_EQ(edit->text, *k.shown) << k.typed;
    EXPECT_EQ(edit->caret, k.caret_after) << k.typed;
    // The field now shows the edit; the change that causes is ignored while busy.
    state.busy = true;
    EXPECT_FALSE(on_field_changed(state, edit->text, edit->caret));
    // Without this reset the next row would be ignored as if it were still the echo of this edit.
    state.busy = false;
  }
}

// The caret is placed by counting the code characters in front of it. In "ABCd" there are four,
// and the caret lands at 5, past the new hyphen. After Backspace the text formats to the same
// "ABCD-", so the caret stops at 4 instead; left at 5, the next Backspace would only remove the
// hyphen again and the user could never get back past it.
TEST(FieldChanged, TheCaretStaysAfterTheSameCodeCharacterAndSkipsTheHyphenTypingForward) {
  type_through({
      {"a", 1, "A", 1},
      {"Ab", 2, "AB", 2},
      {"ABc", 3, "ABC", 3},
      {"ABCd", 4, "ABCD-", 5},
      // Backspace over the hyphen: the same four and hyphen, caret before the hyphen.
      {"ABCD", 4, "ABCD-", 4},
      // Backspace again: the first three.
      {"ABC-", 3, "ABC", 3},
  });
  // Starts from a shown "ABCD-", as the run above left off before its deletions. In the last row
  // four code characters (A, B, C, X) precede the caret, which gives 5, just past the hyphen,
  // while D moves into the second group.
  type_through({
      {"ABCD-e", 6, "ABCD-E", 6},
      {"ABCD-Ef", 7, "ABCD-EF", 7},
      // A letter typed in front of the hyphen goes before it; the caret stays after the letter.
      {"ABCxD-EF", 4, "ABCX-DEF", 5},
  }, "ABCD-");
  // Pasting eight characters with a blank inside at once.
  type_through({{"acde fhjk", 9, "ACDE-FHJK", 9}});
}

TEST(FieldChanged, AnAddressKeepsItsCaretAndATextAlreadyShownIsLeftAlone) {
  type_through({
      {"h", 1, "H", 1},
      {"Ht", 2, std::nullopt, std::nullopt},
      {"Htt", 3, std::nullopt, std::nullopt},
      {"Https://x", 9, "https://x", 9},
      {"https://xy", 10, std::nullopt, std::nullopt},
  });
  // The state already holds "ACDE-" as shown, yet the field now reads "acde-", so an edit is still
  // due. With no caret passed in, the edit must not invent one.
  FieldState state{"ACDE-"};
  auto edit = on_field_changed(state, "acde-", std::nullopt);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->caret, std::nullopt) << "no editor, no caret";
}

// The same error reads differently depending on where it is answered. entry_error_text adds advice
// on what to enter next, server_prompt puts the error above the question, and failure_text, which
// closes a conversation, adds advice for an unreachable sink and leaves the other errors here
// bare.
TEST(DialogTexts, EachErrorIsAnsweredInItsOwnWords) {
  const EnrolError entry = EnrolError::Entry{"the link's path is not /e/<code>"};
  const EnrolError code = EnrolError::Code{enrolcode::CodeError::too_short(5)};
  const EnrolError refused = EnrolError::CodeRefused{};
  const EnrolError unreachable = EnrolError::Unreachable{"sink.example", "timed out"};
  EXPECT_EQ(entry_error_text(entry), "the link's path is not /e/<code>\n\nCheck the enrolment link and try again.");
  EXPECT_EQ(entry_error_text(code), code.text() + "\n\nCheck the code and try again.");
  EXPECT_EQ(entry_error_text(refused), refused.text() + "\n\nAsk your provider for a new code, then try again.");
  EXPECT_EQ(entry_error_text(unreachable),
            unreachable.text() + "\n\nAsk your provider for a new code, then try again.");

  const std::string question =
      "Which server is the code ACDE-FHJK for?\n\nType the server address that came with it, or paste the whole "
      "enrolment link.";
  // The code is passed without its hyphen, as the enroller gets it, and is grouped for display. A
  // null error gives the question alone.
  EXPECT_EQ(server_prompt("ACDEFHJK", nullptr), question);
  EXPECT_EQ(server_prompt("ACDEFHJK", &unreachable), "could not reach sink.example: timed out\n\n" + question);

  EXPECT_EQ(failure_text(unreachable), "could not reach sink.example: timed out\n\nCheck that this computer is "
                                       "online, then try again.");
  EXPECT_EQ(failure_text(refused), refused.text());
  EXPECT_EQ(failure_text(entry), entry.text());
}

// The prefill has to be unambiguous. Two links give nothing even though both carry the same code,
// and a link with a wrong path gives nothing instead of falling back to the code inside it. Text
// around a single link or code is dropped, as is the link's query.
TEST(ClipboardPrefill, TakesALinkOrACodeFromASmallClipboardOnly) {
  // 8 + 4088 = 4096 characters, the largest clipboard still read. One more blank makes 4097, and
  // the same code is then ignored.
  const std::string code_4096 = "acdefhjk" + std::string(4088, ' ');
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {" \n\t ", ""},
      {"acde fhjk", "ACDE-FHJK"},
      {"Your code: acdefhjk.", "ACDE-FHJK"},
      {code_4096, "ACDE-FHJK"},
      {code_4096 + " ", ""},
      {"Open https://sink.example/e/acdefhjk?x=1 to connect", "https://sink.example/e/ACDE-FHJK"},
      {"https://a.example/e/ACDEFHJK https://b.example/e/ACDEFHJK", ""},
      {"https://sink.example/x/ACDEFHJK", ""},
      {"hello there", ""},
  };
  for (const auto& [clip, prefill] : cases) EXPECT_EQ(clipboard_prefill(clip), prefill) << clip.value_or("(none)");
}

// Off the main thread alert_ok puts title and text into the log, so the message is not lost.
// confirm returns no_dialog, which a caller can tell apart from a pressed button.
TEST(Alerts, NothingIsShownOffTheDesktopsThread) {
  test_support::FakeDialogs host;
  log::Capture capture;
  alert_ok(host, "Tolvaran", "Something happened.");
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_TRUE(host.shown[0].activate);

  host.main_thread = false;
  alert_ok(host, "Tolvaran", "Something else.");
  EXPECT_EQ(confirm(host, "Leave?", "Sure?", "Leave", "Cancel"), Answer::no_dialog);
  EXPECT_EQ(host.shown.size(), 1u);
  EXPECT_TRUE(capture.sink().contains("Tolvaran: Something else.", "tolvaran_agent::tray::platform::mac_dialog"));

  host.main_thread = true;
  // The host replies from this script, so `first` stands for the first button, "Leave". The
  // buttons have to reach the host in the order they were passed for that to hold.
  host.answers = {Answer::first};
  EXPECT_EQ(confirm(host, "Leave?", "Sure?", "Leave", "Cancel"), Answer::first);
  EXPECT_THAT(host.shown.back().buttons, ElementsAre("Leave", "Cancel"));
}

// ---- the conversation over a scripted host and a scripted sink ----

class Conversations : public ::testing::Test {
 protected:
  // One call of the enroller with the arguments it got. The equality is there for ElementsAre,
  // which compares whole calls in order.
  struct Call {
    std::string sink, code;
    friend bool operator==(const Call&, const Call&) = default;
  };

  // Runs one whole conversation and returns when it is over, so a test can read `calls`, `host`
  // and `shared` right after. The host takes its replies from `host.fields`, the enroller its
  // outcomes from `results`; both must be filled beforehand. An empty `default_sink` makes a bare
  // code lead to the server step.
  void run(std::string default_sink = {}) {
    Conversation c{host, "Tolvaran", std::move(default_sink),
                   [this](std::string_view sink, std::string_view code) -> enrol::EnrolResult {
                     calls.push_back({std::string(sink), std::string(code)});
                     // front() on an empty deque is undefined, so a call the test did not plan for
                     // is reported as a failure and answered with an error that lets the
                     // conversation finish.
                     if (results.empty()) {
                       ADD_FAILURE() << "an enrolment beyond the script";
                       return std::unexpected(EnrolError(EnrolError::Other{"unscripted"}));
                     }
                     // Copied before pop_front(), which destroys the element.
                     auto r = results.front();
                     results.pop_front();
                     return r;
                   },
                   *shared, opener};
    enrol_conversation(c);
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const Shown& s : host.of(Shown::Kind::field)) out.push_back(s.text);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Shown& s : host.of(Shown::Kind::message)) out.push_back(s.text);
    return out;
  }
  std::vector<log::Record> records() { return capture.sink().records(); }
  bool logged(spdlog::level::level_enum level, std::string_view message) {
    for (const auto& r : records()) {
      // All three must match exactly. The conversation logs under this shorter target, while the
      // plain alerts log under the one ending in "mac_dialog".
      if (r.level == level && r.message == message && r.target == "tolvaran_agent::tray::platform") return true;
    }
    return false;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  log::Capture capture;
  test_support::FakeDialogs host;
  std::shared_ptr<tray::TrayShared> shared = tray::TrayShared::make();
  platform::FakeOpener opener;
  std::deque<enrol::EnrolResult> results;
  std::vector<Call> calls;
};

const std::string question =
    "Which server is the code ACDE-FHJK for?\n\nType the server address that came with it, or paste the whole "
    "enrolment link.";

// With a default sink a bare code goes straight to the enroller, without a server step. Three
// refusals are the limit: the first two come back as the text of the next field, the third closes
// the conversation with a message that carries no advice to try again.
TEST_F(Conversations, ThreeRefusedCodesEndWithTheLastRefusalAlone) {
  host.fields = {"acdefhjk", "ACDE-FHJL", "https://sink.example/e/acdefhjm"};
  for (int i = 0; i < 3; ++i) results.push_back(std::unexpected(EnrolError(EnrolError::CodeRefused{})));
  run("https://sink.example");
  const std::string refused = EnrolError(EnrolError::CodeRefused{}).text();
  EXPECT_THAT(calls, ElementsAre(Call{"https://sink.example", "ACDEFHJK"}, Call{"https://sink.example", "ACDEFHJL"},
                                 Call{"https://sink.example", "ACDEFHJM"}));
  // The opening text depends on the default sink. Without one it also mentions the server address,
  // as in the blank-server test.
  EXPECT_THAT(prompts(), ElementsAre("Paste your enrolment link, or enter the code Tolvaran gave you.",
                                     entry_error_text(EnrolError::CodeRefused{}),
                                     entry_error_text(EnrolError::CodeRefused{})));
  for (const Shown& s : host.of(Shown::Kind::field)) {
    EXPECT_EQ(s.prefill, "") << "a refused code is not offered again";
    EXPECT_EQ(s.title, "Tolvaran");
    EXPECT_EQ(s.placeholder, "Enrolment link or code");
    EXPECT_TRUE(s.reformat);
  }
  EXPECT_THAT(messages(), ElementsAre(refused));
  EXPECT_FALSE(host.of(Shown::Kind::message)[0].activate);
  EXPECT_TRUE(logged(spdlog::level::warn, "enrol: " + refused));
  EXPECT_FALSE(shared->snapshot().enrolled);
  EXPECT_FALSE(shared->requests().reload);
}

// Neither entry can be parsed, so the enroller is never reached. The next field offers the
// rejected text again, formatted as the field would show it: "acd" returns as "ACD", the link
// unchanged. The final nullopt is the user cancelling, which is logged at info level and shows no
// message.
TEST_F(Conversations, AnUnreadableEntryIsAskedAgainShownAsTheFieldShowsIt) {
  host.fields = {"acd", "https://sink.example/x/acdefhjk", std::nullopt};
  run("https://sink.example");
  EXPECT_TRUE(calls.empty());
  const auto fields = host.of(Shown::Kind::field);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_THAT(fields[1].text, HasSubstr("\n\nCheck the code and try again."));
  EXPECT_EQ(fields[1].prefill, "ACD");
  EXPECT_EQ(fields[2].text, "the link's path is not /e/<code>\n\nCheck the enrolment link and try again.");
  EXPECT_EQ(fields[2].prefill, "https://sink.example/x/acdefhjk");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(logged(spdlog::level::info, "enrol: cancelled"));
}

// The link names its own sink, so there is no server address to correct and asking again would not
// help. The server step treats the same error differently and repeats its question.
TEST_F(Conversations, AnUnreachableSinkInTheCodeStepEndsAtOnce) {
  host.fields = {"https://sink.example/e/acdefhjk"};
  results.push_back(std::unexpected(EnrolError(EnrolError::Unreachable{"sink.example", "connection refused"})));
  run();
  EXPECT_THAT(messages(), ElementsAre("could not reach sink.example: connection refused\n\nCheck that this computer "
                                      "is online, then try again."));
  EXPECT_TRUE(logged(spdlog::level::warn, "enrol: could not reach sink.example: connection refused"));
}

TEST_F(Conversations, ABlankServerFieldIsAskedForThreeTimesAtMost) {
  // One code, then three server replies. "  " counts as blank too, so it uses up an attempt just
  // as an empty field does.
  host.fields = {"acde-fhjk", "", "  ", ""};
  run();
  EXPECT_TRUE(calls.empty());
  const std::string blank = "Type the server address that came with the code.";
  EXPECT_THAT(prompts(), ElementsAre("Paste your enrolment link to connect this computer to Tolvaran, or enter your "
                                     "code and then the server address that came with it.",
                                     question, blank + "\n\n" + question, blank + "\n\n" + question));
  const auto fields = host.of(Shown::Kind::field);
  EXPECT_EQ(fields[1].placeholder, "Server address");
  EXPECT_FALSE(fields[1].reformat);
  // The closing message is the complaint alone, without the question, since nothing more can be
  // typed.
  EXPECT_THAT(messages(), ElementsAre(blank));
  EXPECT_TRUE(logged(spdlog::level::warn, "enrol: " + blank));
}

TEST_F(Conversations, TheServerStepAsksAgainForAnUnreachableSinkAndKeepsWhatWasTyped) {
  host.fields = {"acdefhjk", " sink.example ", "sink.example:8443"};
  results.push_back(std::unexpected(EnrolError(EnrolError::Unreachable{"sink.example", "timed out"})));
  results.push_back(enrol::Enrolled{"d_1", "https://sink.example:8443", "Fibre Co", std::nullopt});
  run();
  EXPECT_THAT(calls, ElementsAre(Call{"https://sink.example", "ACDEFHJK"}, Call{"https://sink.example:8443",
                                                                                 "ACDEFHJK"}));
  const auto fields = host.of(Shown::Kind::field);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].prefill, "");
  EXPECT_EQ(fields[2].prefill, "sink.example");
  EXPECT_EQ(fields[2].text, "could not reach sink.example: timed out\n\n" + question);
  EXPECT_THAT(messages(), ElementsAre("This computer is now connected to Fibre Co.\n\nTolvaran will keep measuring in "
                                      "the background; its icon stays in the system tray."));
  EXPECT_TRUE(opener.opened().empty()) << "no dashboard was given";
  EXPECT_TRUE(shared->requests().reload);
}

// A refusal concerns the code, not the server, so the code step follows, with the refusal as its
// text. That makes four fields: code, server, code, server.
TEST_F(Conversations, ARefusedCodeFromTheServerStepGoesBackToTheCodeStep) {
  host.fields = {"acdefhjk", "sink.example", "acdefhjm", std::nullopt};
  results.push_back(std::unexpected(EnrolError(EnrolError::CodeRefused{})));
  run();
  // The second code needs its server again; the server field offers the last one typed.
  const auto fields = host.of(Shown::Kind::field);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2].text, entry_error_text(EnrolError::CodeRefused{}));
  EXPECT_EQ(fields[3].prefill, "sink.example");
  EXPECT_TRUE(logged(spdlog::level::info, "enrol: cancelled"));
  EXPECT_TRUE(messages().empty());
}

// Two fields and no message after them. `results` is empty, so an enrolment attempt would fail the
// test.
TEST_F(Conversations, CancelInTheServerStepEndsTheConversation) {
  host.fields = {"acdefhjk", std::nullopt};
  run();
  EXPECT_EQ(host.shown.size(), 2u);
  EXPECT_TRUE(logged(spdlog::level::info, "enrol: cancelled"));
}

// After the rejected "acd" the second field offers that entry, not the clipboard again; otherwise
// the user's own typing would be lost.
TEST_F(Conversations, TheClipboardFillsTheFirstFieldOnly) {
  host.clipboard = "https://sink.example/e/acdefhjk";
  host.fields = {"acd", std::nullopt};
  run();
  const auto fields = host.of(Shown::Kind::field);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].prefill, "https://sink.example/e/ACDE-FHJK");
  EXPECT_EQ(fields[1].prefill, "ACD");

  // The same host serves a second conversation, so the earlier dialogs are cleared to make index 0
  // its first field.
  host.shown.clear();
  host.clipboard = std::string(4097, 'a');
  host.fields = {std::nullopt};
  run();
  EXPECT_EQ(host.of(Shown::Kind::field)[0].prefill, "");
}

TEST_F(Conversations, OffTheDesktopsThreadNothingIsAsked) {
  host.main_thread = false;
  run();
  EXPECT_TRUE(host.shown.empty());
  EXPECT_TRUE(logged(spdlog::level::warn, "enrol: not on the main thread; no dialog"));
}

// A loopback sink that enrols every code and gives a dashboard on itself.
class SinkConversation : public test_support::LoopbackTest {
 protected:
  // The handler is registered before the sink starts, so no request can find it missing. If the
  // assertion fails, the test body is not run.
  void SetUp() override {
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
    sink.server().Post("/v1/enrol", [this](const httplib::Request& req, httplib::Response& res) {
      sink.record(req);
      // fmt reads {{ and }} as single braces, leaving two placeholders: the sink's own URL for the
      // dashboard and the default plan, inserted as a JSON object without quotes. The tenant's
      // name starts with a blank on purpose of the test below, which expects it trimmed.
      res.set_content(fmt::format(R"({{"protocol_version":1,"device_id":"d_0123456789ABCDEFGHJKMNPQRS",)"
                                  R"("tenant":{{"name":" Fibre Co"}},"dashboard_url":"{}/d/abc","probe_config":{},)"
                                  R"("upload":{{"interval_s":30,"max_lines":10,"max_body_bytes":65536}}}})",
                                  sink.url(), wire::ProbeConfig::default_plan().to_json()),
                      "application/json");
    });
    sink.start();
  }

  test_support::TempDir dir;
  test_support::Sink sink;
};

TEST_F(SinkConversation, AnEnrolmentEndsEnrolledWithTheDashboardOpened) {
  test_support::FakeDialogs host;
  auto shared = tray::TrayShared::make();
  // A leftover removal from an earlier membership. The enrolment has to clear it along with
  // setting the new device.
  shared->edit_snapshot([](tray::TraySnapshot& s) { s.removal = leave::Removal{.at = 1, .reason = {}, .service = "Fibre Co"}; });
  platform::FakeOpener opener;
  host.fields = {sink.url() + "/e/acde-fhjk"};
  log::Capture capture;
  enrol_conversation(Conversation{host, "Tolvaran", "", sink_enroller(StateDir(dir.path())), *shared, opener});

  ASSERT_EQ(sink.seen().size(), 1u);
  EXPECT_THAT(sink.seen()[0].body, HasSubstr(R"("code":"ACDEFHJK")"));
  const auto messages = host.of(Shown::Kind::message);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text,
            "This computer is now connected to Fibre Co.\n\nTolvaran will keep measuring in the background; its icon "
            "stays in the system tray.\n\nYour own page is opening in the browser.");
  const tray::TraySnapshot s = shared->snapshot();
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.removal, std::nullopt);
  EXPECT_EQ(s.device_id, "d_0123456789ABCDEFGHJKMNPQRS");
  EXPECT_EQ(s.sink_url, sink.url());
  EXPECT_EQ(s.tenant, "Fibre Co");
  EXPECT_EQ(s.dashboard_url, sink.url() + "/d/abc");
  EXPECT_TRUE(shared->requests().reload);
  EXPECT_THAT(opener.opened(), ElementsAre(sink.url() + "/d/abc"));
  EXPECT_TRUE(capture.sink().contains("enrolled from the tray as d_0123456789ABCDEFGHJKMNPQRS with Fibre Co",
                                      "tolvaran_agent::tray::platform"));
  // Read back through a new StateDir on the same directory, which shows that the identity was
  // written to disk and not just put into the snapshot.
  EXPECT_EQ(identity::Identity::load(StateDir(dir.path())).value()->device_id(), "d_0123456789ABCDEFGHJKMNPQRS");
}

}  // namespace
}  // namespace tolvaran::mac_dialog
