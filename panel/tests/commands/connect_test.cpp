// The connect commands through the command handler as the page calls them: the requests left for
// the agent and what is refused before anything is written, how a request's progress reads from
// the files, withdrawing and stopping; and for `connect_open`, which answers of the agent open a
// page, what is refused with which sentence, and that the log never shows the page's fragment,
// which carries the pairing id.
#include "tolvaran/panel/commands/connect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_calls.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/wire/connect.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"

namespace tolvaran::panel::commands {
namespace {

namespace fs = std::filesystem;
using fakes::failure;
using test_support::put_file;
using test_support::slurp;

// The id a successful request answered, as the page receives it.
std::string id_of(const CommandResult& answer) {
  // A refused command or an answer that is not a JSON string gives an empty id, which
  // `is_request_id` turns down, so one check after `id_of` covers both.
  if (!answer) return {};
  const auto v = json::parse(*answer);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool is_request_id(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class PanelConnectRequests : public fakes::CommandCalls {
 protected:
  PanelConnectRequests() { paths().home_services = {{"Europe", "https://home.example", {"Europe/"}}}; }

  // Both values go through `json::to_string`, so the tab in a test's entry arrives as valid JSON.
  // `sign_in` pastes its text between quotes as it is, so it can only take text that needs no
  // escaping.
  CommandResult request(const std::string& entry, const std::string& server) {
    return call("connect_request",
                R"({"entry":)" + json::to_string(entry) + R"(,"server":)" + json::to_string(server) + "}");
  }
  CommandResult sign_in(const std::string& service) {
    return call("connect_sign_in", R"({"service":")" + service + R"("})");
  }
  bool asked() { return shared_.get<ConnectState>()->open.load(); }
};

// Blanks come off before the cut to 600 characters for the entry and 300 for the server. The
// leading spaces show the order: cutting first would leave 597 of the entry's 700 letters, and 298
// of the server's 400.
TEST_F(PanelConnectRequests, ALinkOrCodeIsLeftForTheAgentTrimmedAndCut) {
  // The request's time is in whole seconds, rounded down: 1700000000.9 is written as 1700000000.
  source_.set_wall(1700000000.9);
  const std::string entry(700, 'A');
  const std::string server(400, 's');
  const CommandResult answer = request("   " + entry + " \t ", "  " + server);
  const std::string id = id_of(answer);
  ASSERT_TRUE(is_request_id(id)) << failure(answer);

  const auto pending = connect::pending(StateDir(dir()));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (connect::Request{id, 1700000000, requestfile::Asker::panel, entry.substr(0, 600),
                                        server.substr(0, 300), false}));
  EXPECT_TRUE(asked());
  EXPECT_TRUE(log_.sink().contains("panel: asked the agent to connect (request " + id + ")",
                                   "tolvaran_panel::connect"));

  // A second request replaces the first, whose id then reads as taken.
  const std::string second = id_of(request("ACDE-FH23", ""));
  ASSERT_TRUE(is_request_id(second));
  EXPECT_NE(second, id);
  // The state folder holds one request at a time. With the first id neither in the file nor in an
  // answer, `connect_status` can only take it for one the agent has picked up, and says connecting
  // with no outcome.
  EXPECT_EQ(connect::pending(StateDir(dir()))->id, second);
  EXPECT_EQ(call("connect_status", R"({"id":")" + id + R"("})"), R"({"state":"connecting","outcome":null})");
}

// The state folder is set to one that is not there, which would earn a sentence of its own.
// Getting the sentence about pasting instead proves the blank entry is judged first; a server
// address does not make up for it.
TEST_F(PanelConnectRequests, ABlankEntryIsRefusedBeforeTheStateFolderIsLookedAt) {
  paths().state_dir = StateDir(dir() / "missing");
  EXPECT_EQ(failure(request("   ", "https://sink.example")), "Paste the link or code first.");
  EXPECT_EQ(failure(request("", "")), "Paste the link or code first.");
  EXPECT_FALSE(asked());
  EXPECT_TRUE(activity_recorded_after("connect_request", R"({"entry":"   ","server":""})"));
  EXPECT_FALSE(fs::exists(dir() / "missing"));
  EXPECT_TRUE(log_.sink().records().empty());
}

TEST_F(PanelConnectRequests, AHomeServiceIsTakenOnlyAsTheBrandWroteIt) {
  const std::string id = id_of(sign_in(" https://home.example/ "));
  ASSERT_TRUE(is_request_id(id));
  const auto pending = connect::pending(StateDir(dir()));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->entry, "");
  EXPECT_EQ(pending->server, "https://home.example");
  EXPECT_TRUE(pending->sign_in);
  EXPECT_TRUE(slurp(dir() / "connect-request.json").ends_with(R"("server":"https://home.example","sign_in":true})"));
  EXPECT_TRUE(asked());
  EXPECT_TRUE(log_.sink().contains("panel: asked the agent to sign in (request " + id + ")",
                                   "tolvaran_panel::connect"));

  // The brand's own address with trailing slashes matches the bare one too.
  paths().home_services = {{"Europe", "https://home.example//", {}}};
  EXPECT_TRUE(is_request_id(id_of(sign_in("https://home.example"))));

  // The sign-ins above left a request file and set the flag. Both are cleared so that the two
  // checks at the end speak of the refusals alone.
  fs::remove(dir() / "connect-request.json");
  shared_.get<ConnectState>()->open.store(false);
  // Apart from blanks and closing slashes the address is compared as text: a capital letter in the
  // host or an added path is enough for a refusal. `connect_open` is looser about the host, as its
  // tests with `Home.example` show.
  for (const char* foreign : {"https://Home.example", "https://home.example/pair", "https://other.example", ""}) {
    EXPECT_EQ(failure(sign_in(foreign)), "This build cannot sign in there.") << foreign;
  }
  paths().home_services.clear();
  EXPECT_EQ(failure(sign_in("https://home.example")), "This build cannot sign in there.");
  EXPECT_FALSE(fs::exists(dir() / "connect-request.json"));
  EXPECT_FALSE(asked());
  EXPECT_TRUE(activity_recorded_after("connect_sign_in", R"({"service":"https://other.example"})"));
}

// A state folder that is missing or is a plain file has its own sentence. A folder that is there
// but cannot take the file fails in the write, and the system's reason is passed on. Neither sets
// the flag or logs an ask.
TEST_F(PanelConnectRequests, NoRequestWithoutAStateFolderOrWhenTheWriteFails) {
  put_file(dir() / "a-file", "x");
  for (const fs::path& state : {dir() / "missing", dir() / "a-file"}) {
    paths().state_dir = StateDir(state);
    EXPECT_EQ(failure(request("ACDE-FH23", "")), "The agent's state could not be found, so it cannot be asked.");
    EXPECT_EQ(failure(sign_in("https://home.example")), "The agent's state could not be found, so it cannot be asked.");
  }
  paths().state_dir = StateDir(dir());
  // A folder where the request would go: nothing can be renamed over it.
  fs::create_directory(dir() / "connect-request.json");
  for (const CommandResult& answer : {request("ACDE-FH23", ""), sign_in("https://home.example")}) {
    EXPECT_TRUE(failure(answer).starts_with("The request could not be written: ")) << failure(answer);
    // Renaming a file onto a folder fails with EISDIR, which is 21 on Linux.
    EXPECT_TRUE(failure(answer).ends_with("(os error 21)")) << failure(answer);
  }
  EXPECT_FALSE(asked());
  EXPECT_TRUE(log_.sink().records().empty());
}

// Here the test plays the agent: `waiting` leaves a request as if not yet taken, `answer` writes
// the agent's result. Short ids such as `r1` will do, because these commands compare ids as text.
class PanelConnectStatus : public fakes::CommandCalls {
 protected:
  void waiting(const std::string& id) {
    put_file(dir() / "connect-request.json",
             connect::Request{id, 1700000000, requestfile::Asker::panel, "ACDE-FH23", "", false}.to_json());
  }
  void answer(const connect::Outcome& outcome) { ASSERT_TRUE(connect::write_outcome(StateDir(dir()), outcome)); }
  CommandResult status(const std::string& id) { return call("connect_status", R"({"id":")" + id + R"("})"); }
};

// The state follows from two files. While the request file holds the id, it is waiting. Once that
// is gone, an answer with the same id decides: connected, failed and cancelled read as done,
// signing-in keeps its name, and both carry the outcome; connecting, or no answer for this id,
// reads as connecting with a null outcome.
TEST_F(PanelConnectStatus, ARequestReadsFromTheRequestFileAndTheAgentsAnswer) {
  using connect::State;
  // One state of the two files and the exact text the page gets for `r1`. A missing service is
  // written as null, while a missing page to open leaves out the `open` field altogether.
  struct Row {
    const char* name;
    bool pending_this;
    std::optional<connect::Outcome> outcome;
    const char* status;
  };
  const connect::Outcome done{"r1", 1700000005, State::connected, "Fibre Co", "Connected.", std::nullopt};
  const Row rows[] = {
      {"nothing yet", true, std::nullopt, R"({"state":"waiting","outcome":null})"},
      {"an answer to another request", true,
       connect::Outcome{"r0", 1700000001, State::connected, "Fibre Co", "Connected.", std::nullopt},
       R"({"state":"waiting","outcome":null})"},
      {"taken, no answer", false, std::nullopt, R"({"state":"connecting","outcome":null})"},
      {"the agent says connecting", false,
       connect::Outcome{"r1", 1700000002, State::connecting, std::nullopt, "Connecting.", std::nullopt},
       R"({"state":"connecting","outcome":null})"},
      {"waiting on the person", false,
       connect::Outcome{"r1", 1700000003, State::signing_in, "Home", "", "https://home.example/home/pair#p=ab"},
       R"({"state":"signing-in","outcome":{"id":"r1","at":1700000003,"state":"signing-in","service":"Home",)"
       R"("message":"","open":"https://home.example/home/pair#p=ab"}})"},
      {"connected", false, done,
       R"({"state":"done","outcome":{"id":"r1","at":1700000005,"state":"connected","service":"Fibre Co",)"
       R"("message":"Connected."}})"},
      {"failed, no service named", false,
       connect::Outcome{"r1", 1700000006, State::failed, std::nullopt, "No.", std::nullopt},
       R"({"state":"done","outcome":{"id":"r1","at":1700000006,"state":"failed","service":null,"message":"No."}})"},
      {"cancelled", false, connect::Outcome{"r1", 1700000007, State::cancelled, std::nullopt, "", std::nullopt},
       R"({"state":"done","outcome":{"id":"r1","at":1700000007,"state":"cancelled","service":null,"message":""}})"},
  };
  for (const Row& row : rows) {
    fs::remove(dir() / "connect-request.json");
    fs::remove(dir() / "connect-result.json");
    if (row.pending_this) waiting("r1");
    if (row.outcome) answer(*row.outcome);
    EXPECT_EQ(status("r1"), row.status) << row.name;
  }
  // The status changes nothing: the answer stays for the next poll.
  EXPECT_EQ(status("r1"), rows[std::size(rows) - 1].status);
  // An id nobody knows reads as connecting.
  EXPECT_EQ(status("nobody"), R"({"state":"connecting","outcome":null})");
  // An answer the panel cannot read is no answer.
  put_file(dir() / "connect-result.json", R"({"id":"r1","at":1,"state":"paused"})");
  waiting("r1");
  EXPECT_EQ(status("r1"), R"({"state":"waiting","outcome":null})");
}

// The answer is true only when the request file held this very id and was removed. With another id
// the file stays as it was, and the answer is false.
TEST_F(PanelConnectStatus, OnlyTheRequestStillWaitingIsWithdrawn) {
  waiting("r1");
  EXPECT_EQ(call("connect_cancel", R"({"id":"r0"})"), "false");
  EXPECT_TRUE(fs::exists(dir() / "connect-request.json"));
  EXPECT_EQ(call("connect_cancel", R"({"id":"r1"})"), "true");
  EXPECT_FALSE(fs::exists(dir() / "connect-request.json"));
  // Taken by the agent meanwhile: nothing to withdraw.
  EXPECT_EQ(call("connect_cancel", R"({"id":"r1"})"), "false");
  // Withdrawing leaves `open` as it was, so a panel held open by the connect form is still held
  // afterwards.
  shared_.get<ConnectState>()->open.store(true);
  waiting("r2");
  EXPECT_EQ(call("connect_cancel", R"({"id":"r2"})"), "true");
  EXPECT_TRUE(shared_.get<ConnectState>()->open.load());
}

// The stop goes into a file of its own, so it does not depend on a request still waiting. Each
// stop replaces the one before, and the id is not checked: an empty one is accepted.
TEST_F(PanelConnectStatus, AStopIsLeftForTheAgentWithTheIdAsGiven) {
  source_.set_wall(1700000123.5);
  EXPECT_EQ(call("connect_stop", R"({"id":""})"), "null");
  EXPECT_EQ(slurp(dir() / "connect-cancel.json"), R"({"id":"","at":1700000123})");
  EXPECT_EQ(call("connect_stop", R"({"id":"r1"})"), "null");
  EXPECT_EQ(slurp(dir() / "connect-cancel.json"), R"({"id":"r1","at":1700000123})");

  paths().state_dir = StateDir(dir() / "missing");
  const std::string refused = failure(call("connect_stop", R"({"id":"r1"})"));
  EXPECT_TRUE(refused.starts_with("The agent could not be told: ")) << refused;
  EXPECT_FALSE(fs::exists(dir() / "missing"));
}

TEST_F(PanelConnectStatus, TheConnectFormHoldsThePanelOpenWhileItIs) {
  EXPECT_EQ(call("connect_mode", R"({"open":true})"), "null");
  EXPECT_TRUE(dismiss::flow_open(shared_));
  EXPECT_EQ(call("connect_mode", R"({"open":false})"), "null");
  EXPECT_FALSE(dismiss::flow_open(shared_));
  EXPECT_TRUE(activity_recorded_after("connect_mode", R"({"open":false})"));
  // `intent` is a flag apart from `open`: showing or closing the form must not leave a start
  // intent behind.
  EXPECT_FALSE(shared_.get<ConnectState>()->intent.load());
}

// The capital letter and the explicit port 443 make this page differ as text from the brand's
// address while naming the same origin. The fragment's value `0123abcd` is what `fragment_logged`
// searches for, so pages used with that check need to carry it.
constexpr const char* page = "https://Home.example:443/home/pair#p=0123abcd&n=Desk&os=linux";

class PanelConnectOpen : public fakes::CommandCalls {
 protected:
  PanelConnectOpen() { paths().home_services = {{"Europe", "https://home.example/", {}}}; }

  void answer(const std::string& id, connect::State state, std::optional<std::string> open) {
    ASSERT_TRUE(connect::write_outcome(StateDir(dir()), connect::Outcome{id, 1700000000, state, std::nullopt, "", std::move(open)}));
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

// The answer has to be there, belong to this id and be in the signing-in state before its page
// counts; each of these failing gives one and the same sentence. A sign-in that is waiting but
// names no page gets the second sentence.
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
  // The rows cover plain http, a path that begins like the right one but is longer, a brand
  // without services, and a scheme that is not a web page's. The second shows the path is compared
  // whole and not by its beginning.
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

// The launcher gets the page letter for letter, fragment included. The log gets an origin built
// anew: the host in lowercase and without port 443, which is the default for https.
TEST_F(PanelConnectOpen, AnAcceptedPageReachesTheLauncherWholeAndTheLogOnlyItsOrigin) {
  answer("r1", connect::State::signing_in, page);
  EXPECT_EQ(open("r1"), "null");
  // Opened again as often as the page asks, while the answer waits.
  EXPECT_EQ(open("r1"), "null");
  EXPECT_EQ(opener_.opened(), (std::vector<std::string>{page, page}));
  EXPECT_TRUE(log_.sink().contains("panel: sign-in page: https://home.example", "tolvaran_panel::connect"));
  EXPECT_FALSE(fragment_logged());

  // The same comparison with an IPv6 host: `[0::1]` and `[::1]` are two spellings of one address,
  // so the page matches and is logged in the short form. Port 8443 is not the default and stays.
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
  // The answer is built from the kind of the error: `not_started` reads as NotFound, and the
  // launcher's own text `no browser` does not reach the page.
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
