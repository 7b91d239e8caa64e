/*
 * Runs the client's enrol, pair, leave and version calls against an HTTP server on the loopback
 * interface. A test sets the answer first, then makes the call; the server records the request and
 * replies, and the client turns the reply into a value or a WireError. The test then checks that
 * result and, where it matters, the exact bytes, headers and signature that were sent. The fixture
 * holds the server and a manual clock, so signing times are fixed. Two further tests check
 * PairAnswer and the JSON records without a server.
 */
#include "tolvaran/core/wire/exchanges.hpp"

#include <sodium.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_sink.hpp"
#include "support/signed_requests.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/wire/client.hpp"

using namespace tolvaran;
using namespace std::chrono_literals;
using test_support::Seen;
using test_support::verifies;
using test_support::Sink;
using wire::Client;
using wire::PairAnswer;
using wire::WireError;

namespace {

identity::Identity test_identity() { return test_support::test_identity(9); }

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";

// A sink whose every POST is recorded and answered with the status and body set last.
class ScriptedSink {
 public:
  // The handlers hold a pointer to this object, so it must stay where it was built. They are
  // registered before the server starts, and the pattern matches whatever path the client asks
  // for.
  ScriptedSink() {
    sink_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      sink_.record(req);
      // Handlers run on the server's thread while the test calls answer from its own, so the
      // status and body are read under the lock as one pair.
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    sink_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      sink_.record(req);
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    sink_.start();
  }
  // The new answer holds for later requests until it is set again. It must be set before the
  // client call it is meant for.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url() const { return sink_.url(); }
  std::vector<Seen> seen() { return sink_.seen(); }

 private:
  Sink sink_;
  std::mutex mutex_;
  // Until a test sets an answer, requests get 200 with an empty object.
  int status_ = 200;
  std::string body_ = "{}";
};

class Exchanges : public test_support::LoopbackTest {
 protected:
  // Builds a new client on each call. It keeps a pointer to the fixture's clock, so it must not
  // outlive the fixture.
  Client client() const {
    return Client::with_timeout(sink.url(), build::agent_version, build::os, build::arch, 10s,
                                wire::ClientOptions{.root_ca_pem = {}, .clock = &clocks});
  }
  // The first number is the time that goes into signatures; tests rebuild the signed message with
  // 1700000000.
  clock::ManualSource clocks{1700000000.0, 0.0};
  ScriptedSink sink;
};

// protocol_version must stay the first member: tests swap its digit by position, and after the 20
// characters of {"protocol_version": it stands at index 20. The extra text goes in after the plan
// and has to bring its own leading comma. An empty plan means the default one.
std::string enrol_answer(std::string_view extra = "", std::string_view plan = "") {
  return fmt::format(R"({{"protocol_version":1,"device_id":"{}","tenant":{{"name":"Fibre Co"}},"probe_config":{}{}}})",
                     device, plan.empty() ? wire::ProbeConfig::default_plan().to_json() : std::string(plan), extra);
}

}  // namespace

TEST_F(Exchanges, EnrolSendsItsRecordSignedAndReadsTheAnswer) {
  // spec_version and extra are more than the result is checked for; their presence must not make
  // the answer fail.
  sink.answer(200, enrol_answer(R"(,"dashboard_url":"https://sink.example/d/x","spec_version":"1.3.5","extra":[1])"));
  const auto id = test_identity();
  const auto platform = wire::Platform::of_this_build("Debian GNU/Linux 12 (bookworm)");
  // The code is typed with blanks, a hyphen and small letters, and goes out below as ACDEFHJK.
  auto r = client().enrol(id, " acde-fhjk ", platform, build::agent_version);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->device_id, device);
  // The answer gives the tenant no badge, which reads as an empty string.
  EXPECT_EQ(r->tenant, (wire::Tenant{"Fibre Co", ""}));
  EXPECT_EQ(r->dashboard_url, "https://sink.example/d/x");
  EXPECT_EQ(r->probe_config, wire::ProbeConfig::default_plan());
  // No `upload`: the default limits.
  EXPECT_EQ(r->upload, (wire::UploadLimits{60, 2000, 1048576}));

  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.path, "/v1/enrol");
  // The bytes are compared exactly because the signature covers them. The middle piece needs its
  // own raw-string delimiter: the text (bookworm)" contains the sequence that would end a plain
  // one. The agent version is a literal, so it has to change together with build::agent_version.
  EXPECT_EQ(s.body, fmt::format(R"({{"protocol_version":1,"code":"ACDEFHJK","public_key":"{}",)"
                                R"j("platform":{{"os":"linux","os_version":"Debian GNU/Linux 12 (bookworm)","arch":"{}"}},)j"
                                R"("agent_version":"0.1.81","spec_version":"1.3.5"}})",
                                id.public_key_text(), build::arch));
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  // Enrolling is what assigns the device id, so the request cannot carry one yet.
  EXPECT_FALSE(s.has("X-Device-Id"));
  EXPECT_FALSE(s.has("Content-Encoding"));
  // The signature covers the method, path, time and body, so a change to one of them after signing
  // would fail here.
  EXPECT_TRUE(verifies(id, s.header("X-Signature"), wire::signing_message("POST", "/v1/enrol", 1700000000, s.body)));
}

TEST_F(Exchanges, EnrolRefusesAnswersThatBreakTheirRules) {
  const auto id = test_identity();
  const auto platform = wire::Platform::of_this_build("12");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: accepted
  };
  wire::ProbeConfig slow = wire::ProbeConfig::default_plan();
  slow.probe_interval_ms = 100;
  // A protocol number above 1 is refused, but 0 is accepted. A null upload counts as a missing
  // one. When the plan and the limits are both broken, the plan's error is reported, so the plan
  // is checked first.
  const Case cases[] = {
      {"protocol 2", 200, enrol_answer().replace(20, 1, "2"),
       "update required: the provider no longer accepts protocol v1 (minimum v2)"},
      {"protocol 0", 200, enrol_answer().replace(20, 1, "0"), ""},
      {"limits given", 200, enrol_answer(R"(,"upload":{"interval_s":30,"max_lines":10,"max_body_bytes":65536})"), ""},
      {"limits null", 200, enrol_answer(R"(,"upload":null)"), ""},
      {"limits broken", 200, enrol_answer(R"(,"upload":{"max_lines":0})"),
       "could not decode the sink's answer: upload max_lines 0 outside 1..=10000"},
      {"plan broken", 200, enrol_answer("", slow.to_json()),
       "could not decode the sink's answer: probe_interval_ms 100 outside 200..=2000"},
      {"plan and limits broken", 200, enrol_answer(R"(,"upload":{"max_lines":0})", slow.to_json()),
       "could not decode the sink's answer: probe_interval_ms 100 outside 200..=2000"},
      {"no plan", 200, fmt::format(R"({{"protocol_version":1,"device_id":"{}","tenant":{{"name":"x"}}}})", device),
       "could not decode the sink's answer: missing field `probe_config`"},
      {"no tenant", 200,
       fmt::format(R"({{"protocol_version":1,"device_id":"{}","probe_config":{}}})", device,
                   wire::ProbeConfig::default_plan().to_json()),
       "could not decode the sink's answer: missing field `tenant`"},
      {"trailing text", 200, enrol_answer() + " x", "could not decode the sink's answer: trailing characters at line 1 column "},
      {"code unknown", 404, R"({"error":"code_invalid"})", "enrolment code invalid, expired or already used"},
      {"key enrolled", 409, R"({"error":"key_enrolled"})", "this key is already enrolled"},
  };
  for (const Case& c : cases) {
    sink.answer(c.status, c.body);
    auto r = client().enrol(id, "ACDEFHJK", platform, build::agent_version);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails; asking a successful result for
      // its error would be undefined.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, because the trailing-text message goes on with a column that
      // depends on the length of the answer.
      EXPECT_THAT(r.error().text(), testing::StartsWith(c.error)) << c.name;
    }
  }
  sink.answer(200, enrol_answer().replace(20, 1, "2"));
  auto retired = client().enrol(id, "ACDEFHJK", platform, build::agent_version);
  ASSERT_TRUE(retired.error().is<WireError::ProtocolRetired>());
  EXPECT_EQ(retired.error().get<WireError::ProtocolRetired>()->minimum, 2u);
}

TEST_F(Exchanges, LocalRefusalsSendNothing) {
  const auto id = test_identity();
  auto c = client();
  auto code = c.enrol(id, "ACD", wire::Platform::of_this_build("12"), build::agent_version);
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().is<WireError::InvalidRequest>());
  // The sentence from the code check is passed on behind "enrolment code: ", so the user learns
  // what was wrong with the input.
  EXPECT_EQ(code.error().text(), "invalid request: enrolment code: that is 3 characters of 8: a code is XXXX-XXXX");

  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A secret is exactly 64 lower-case hex digits. The five tries are capitals, 63 digits, 65
  // digits, 64 characters with a g among them, and nothing.
  for (const std::string& secret : {upper, hex.substr(1), hex + "0", hex.substr(1) + "g", std::string()}) {
    auto r = c.pair(secret);
    ASSERT_FALSE(r) << secret;
    // The error names the field but does not repeat the secret.
    EXPECT_EQ(r.error().text(), "invalid request: pairing secret") << secret;
  }
  // The first five pairs break the brand: a leading hyphen, nothing, 65 characters, a capital, an
  // underscore. The last three break the architecture, which is also compared by exact case.
  for (auto [brand, arch] : std::initializer_list<std::pair<std::string, std::string>>{
           {"-tolvaran", "x86_64"}, {"", "x86_64"}, {std::string(65, 'a'), "x86_64"}, {"Tolvaran", "x86_64"},
           {"tol_varan", "x86_64"}, {"tolvaran", "i686"}, {"tolvaran", "ARM64"}, {"tolvaran", ""}}) {
    auto url = c.mac_update_url(brand, arch);
    ASSERT_FALSE(url) << brand << " " << arch;
    EXPECT_EQ(url.error().text(), "invalid request: invalid updater brand or architecture");
    EXPECT_FALSE(c.mac_update_version(brand, arch));
  }
  // Checked after the refusals above, so it shows that none of them reached the network.
  EXPECT_TRUE(sink.seen().empty());
}

TEST_F(Exchanges, PairPollsUnsignedAndReadsTheState) {
  const std::string secret(64, 'a');
  // The code comes back normalised, and of the tenant only the name is kept in the answer.
  sink.answer(200, R"({"state":"approved","code":"acde fhjk","tenant":{"name":"Fibre Co","badge":"Gold"}})");
  auto approved = client().pair(secret);
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(*approved, (PairAnswer{PairAnswer::Approved{"ACDEFHJK", "Fibre Co"}}));

  // at() throws if no request arrived, instead of reading past the end.
  const Seen s = sink.seen().at(0);
  EXPECT_EQ(s.path, "/v1/pair");
  EXPECT_EQ(s.body, R"({"protocol_version":1,"secret":")" + secret + "\"}");
  // A poll has no signature, time or device id; the secret in the body is what ties it to a
  // pairing.
  EXPECT_FALSE(s.has("X-Signature"));
  EXPECT_FALSE(s.has("X-Timestamp"));
  EXPECT_FALSE(s.has("X-Device-Id"));

  sink.answer(200, R"({"state":"waiting","code":null,"tenant":null})");
  EXPECT_EQ(client().pair(secret), PairAnswer{PairAnswer::Waiting{}});
  // A repeated key is an error, not a case where the last one wins; otherwise this would read as
  // cancelled.
  sink.answer(200, R"({"state":"waiting","state":"cancelled"})");
  EXPECT_THAT(client().pair(secret).error().text(),
              testing::StartsWith("could not decode the sink's answer: duplicate field `state`"));
  // Statuses go through the same error table as in the other calls, so an empty 403 is enough.
  sink.answer(403, "");
  EXPECT_EQ(client().pair(secret).error().text(), "device revoked by the sink");
}

TEST(PairAnswers, ByTheStateComparedExactly) {
  struct Case {
    wire::PairResponse response;
    std::variant<PairAnswer, std::string> want;
  };
  // Keeps the word as given even when it names no known state, so the error can quote it.
  const auto state = [](std::string_view word) { return json::OpenWord<wire::PairState>(word); };
  const std::string unusable = "could not decode the sink's answer: an approved pairing without a usable code";
  const std::string unknown = "could not decode the sink's answer: a pairing state this agent does not know: ";
  // A code matters only for "approved": a cancelled pairing ignores one, while an approved one
  // without a valid code is refused. The state is compared by case, so "Approved" is unknown. The
  // quoted word is cut to 32 characters, not bytes: three letters, two of them accented, leave
  // room for 29 of the 40 x.
  const Case cases[] = {
      {{state("waiting"), std::nullopt, std::nullopt}, PairAnswer{PairAnswer::Waiting{}}},
      {{state("cancelled"), "ACDEFHJK", std::nullopt}, PairAnswer{PairAnswer::Cancelled{}}},
      {{state("approved"), "ACDE-FHJK", std::nullopt}, PairAnswer{PairAnswer::Approved{"ACDEFHJK", std::nullopt}}},
      {{state("approved"), "ACDEFHJK", wire::Tenant{"Net", "b"}}, PairAnswer{PairAnswer::Approved{"ACDEFHJK", "Net"}}},
      {{state("approved"), std::nullopt, wire::Tenant{"Net", ""}}, unusable},
      {{state("approved"), "ACDEFHJO", std::nullopt}, unusable},
      {{state("approved"), "ACDEFHJKL", std::nullopt}, unusable},
      {{state("Approved"), "ACDEFHJK", std::nullopt}, unknown + "Approved"},
      {{state(""), std::nullopt, std::nullopt}, unknown},
      {{state(std::string(40, 'w')), std::nullopt, std::nullopt}, unknown + std::string(32, 'w')},
      {{state("\u00E9t\u00E9" + std::string(40, 'x')), std::nullopt, std::nullopt},
       unknown + "\u00E9t\u00E9" + std::string(29, 'x')},
  };
  for (const Case& c : cases) {
    auto got = PairAnswer::from_response(c.response);
    if (std::holds_alternative<PairAnswer>(c.want)) {
      ASSERT_TRUE(got) << c.response.state.word() << ": " << got.error().text();
      EXPECT_EQ(*got, std::get<PairAnswer>(c.want)) << c.response.state.word();
    } else {
      ASSERT_FALSE(got) << c.response.state.word();
      // An answer that cannot be used is a Decode error, the same type as for JSON that cannot be
      // read.
      EXPECT_TRUE(got.error().is<WireError::Decode>());
      EXPECT_EQ(got.error().text(), std::get<std::string>(c.want));
    }
  }
}

TEST_F(Exchanges, LeaveIsSignedWithTheDeviceId) {
  const auto id = test_identity();
  sink.answer(200, R"({"left":true})");
  auto left = client().leave(id, device);
  ASSERT_TRUE(left) << left.error().text();
  // The result has two layers: the call succeeded, and the sink said the device has left.
  EXPECT_TRUE(*left);
  const Seen s = sink.seen().at(0);
  EXPECT_EQ(s.path, "/v1/leave");
  EXPECT_EQ(s.body, R"({"reason":"left"})");
  EXPECT_EQ(s.header("X-Device-Id"), device);
  EXPECT_TRUE(verifies(id, s.header("X-Signature"), wire::signing_message("POST", "/v1/leave", 1700000000, s.body)));

  sink.answer(200, "{}");
  // Comparing with false also requires the call to succeed: a missing member means not left and is
  // no error, while the wrong type two lines below is one.
  EXPECT_EQ(client().leave(id, device), false);
  sink.answer(200, R"({"left":"yes"})");
  EXPECT_TRUE(client().leave(id, device).error().is<WireError::Decode>());
  sink.answer(410, R"({"error":"device_removed","reason":"owner"})");
  EXPECT_EQ(client().leave(id, device).error().text(), "device removed by the sink (owner)");
}

TEST_F(Exchanges, VersionQueries) {
  auto c = client();
  auto url = c.mac_update_url("tolvaran", "aarch64");
  ASSERT_TRUE(url);
  // aarch64 is sent as arm64, the one name translated here; arm64 and x86_64 pass unchanged.
  EXPECT_EQ(*url, sink.url() + "/v1/version?platform=linux&arch=arm64&brand=tolvaran&updater=1");
  EXPECT_THAT(*c.mac_update_url("a-1", "arm64"), testing::EndsWith("?platform=linux&arch=arm64&brand=a-1&updater=1"));
  // 64 characters is the longest brand allowed; the refusal test uses 65.
  EXPECT_THAT(*c.mac_update_url(std::string(64, 'z'), "x86_64"), testing::HasSubstr("&arch=x86_64&brand=zzz"));

  sink.answer(200, R"({"latest":"0.2.0","download_url":"https://sink.example/a.tar.gz"})");
  auto v = c.version(build::os, build::arch);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->latest, "0.2.0");
  auto u = c.mac_update_version("tolvaran", "x86_64");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->download_url, "https://sink.example/a.tar.gz");
  const auto seen = sink.seen();
  // The URL calls above sent nothing, so the two version queries are the whole record.
  ASSERT_EQ(seen.size(), 2u);
  // target includes the query string, where path would not show it.
  EXPECT_EQ(seen[0].target, fmt::format("/v1/version?platform=linux&arch={}", build::arch));
  EXPECT_EQ(seen[1].target, "/v1/version?platform=linux&arch=x86_64&brand=tolvaran&updater=1");

  sink.answer(200, R"({"sha256":"ab"})");
  EXPECT_EQ(c.version("linux", "x86_64").error().text(), "could not decode the sink's answer: missing field `latest`");
}

TEST(ExchangeRecords, WrittenRecordsReadBackAsWritten) {
  // The comparison is between texts: the record is written, read and written again, so a member
  // lost on the way changes the second text.
  const wire::EnrolRequest request{1, "ACDEFHJK", "ed25519:AAAA", wire::Platform::of_this_build("12.5"), "0.1.81", "1.3.5"};
  const std::string text = request.to_json();
  auto back = json::read<wire::EnrolRequest>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->to_json(), text);
  EXPECT_EQ(back->platform, request.platform);

  // The platform entry, alone and as one member of an object the report file writes.
  EXPECT_EQ(json::to_string(wire::Platform{"linux", "12.5", "aarch64"}),
            R"({"os":"linux","os_version":"12.5","arch":"aarch64"})");
  json::Writer w;
  // A Platform can be a member of a larger object, and an empty os_version is still written,
  // unlike an absent optional.
  w.begin_object().field("version", 1).field("platform", wire::Platform{"linux", "", "x86_64"}).end_object();
  EXPECT_EQ(w.text(), R"({"version":1,"platform":{"os":"linux","os_version":"","arch":"x86_64"}})");

  wire::EnrolResponse response;
  response.protocol_version = 1;
  response.device_id = std::string(device);
  response.tenant = {"Fibre Co", "Gold"};
  response.dashboard_url = "https://sink.example/d/1";
  response.probe_config = wire::ProbeConfig::default_plan();
  // These limits differ from the defaults of 60, 2000 and 1048576, so a reader that fell back on
  // the defaults would be noticed.
  response.upload = {30, 100, 65536};
  const std::string answer = response.to_json();
  auto read = wire::EnrolResponse::read(answer);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->to_json(), answer);

  EXPECT_EQ((wire::PairRequest{1, std::string(64, 'f')}).to_json(),
            R"({"protocol_version":1,"secret":")" + std::string(64, 'f') + "\"}");
  // A default-built request already carries the reason "left".
  EXPECT_EQ(wire::LeaveRequest{}.to_json(), R"({"reason":"left"})");
}
