/*
 * A wire client talks to an HTTP server on the loopback, so both directions of an ingest upload
 * are checked: the bytes, headers and signature that arrive, and how the answer is read or
 * refused. The fixture's route records each request and replies with what answer_with stored last.
 * A test therefore sets the answer first, calls send, then looks at the result or at sink.seen().
 * The status and answer text are shared between the server's handler and the test under one mutex.
 * The last test needs no server: it writes records to JSON and reads them back.
 */
#include "tolvaran/core/wire/ingest.hpp"

#include <sodium.h>

#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_sink.hpp"
#include "support/signed_requests.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

using namespace tolvaran;
using namespace std::chrono_literals;
using test_support::Seen;
using test_support::verifies;
using test_support::Sink;
using wire::Client;
using wire::IngestResponse;
using wire::WireError;

namespace {

identity::Identity test_identity() { return test_support::test_identity(5); }

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";

// Until a test calls answer_with, the route replies 200 with an empty object, which the client
// reads as a success with default values.
class Ingest : public test_support::LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    // The handler captures this fixture, and the route is registered before start, so the first
    // request already finds it.
    sink.server().Post("/v1/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      sink.record(req);
      // httplib runs handlers on its own threads while the test thread may be storing the next
      // answer. The lock keeps the status and the body from two different answers from being
      // mixed.
      std::lock_guard lock(mutex);
      res.status = status;
      res.set_content(answer, "application/json");
    });
    sink.start();
  }
  // The answer stays in force for later requests until it is replaced, so a loop can set one
  // answer before each send.
  void answer_with(int s, std::string body) {
    std::lock_guard lock(mutex);
    status = s;
    answer = std::move(body);
  }
  // Builds a new client for each call and signs with the fixture's identity. With can_update and
  // hash left empty, their keys are absent from the envelope. The 7 is the config version the
  // envelope must show.
  std::expected<IngestResponse, WireError> send(std::span<const std::string> lines,
                                                std::optional<wire::CanUpdate> can_update = std::nullopt,
                                                std::optional<std::string_view> hash = std::nullopt) {
    // The options hold a pointer to the fixture's clock, not a clock of their own. That is fine
    // here because the client is gone when send returns, before the fixture is.
    const Client c = Client::with_timeout(sink.url(), build::agent_version, build::os, build::arch, 10s,
                                          wire::ClientOptions{.root_ca_pem = {}, .clock = &clocks});
    return c.ingest(id, device, build::agent_version, 7, can_update, hash, lines);
  }

  const identity::Identity id = test_identity();
  // The wall time has a fraction on purpose: the envelope's sent_at and the X-Timestamp header
  // must both show 1700000000, so the time is cut down to whole seconds and not rounded up to
  // 1700000001.
  clock::ManualSource clocks{1700000000.9, 0.0};
  Sink sink;
  std::mutex mutex;
  int status = 200;
  std::string answer = "{}";
};

}  // namespace

TEST_F(Ingest, TheBodyIsTheEnvelopeThenEachLineGzippedAndSigned) {
  const std::vector<std::string> lines = {R"({"type":"minute","ts":1699999940})", R"({"type":"event","kind":"outage"})"};
  answer_with(200, R"({"accepted":2})");
  auto r = send(lines);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->accepted, 2u);

  const Seen s = sink.seen().at(0);
  // Compared as exact text, so the order of the keys is part of what is checked. The doubled
  // braces are fmt's escape for a single brace.
  const std::string envelope = fmt::format(
      R"({{"type":"envelope","protocol_version":1,"device_id":"{}","agent_version":"0.1.81","spec_version":"1.3.5",)"
      R"("probe_config_version":7,"sent_at":1700000000}})",
      device);
  // What the sink gunzips: the envelope and each line, each ended by a line feed.
  EXPECT_EQ(s.body, envelope + "\n" + lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(s.header("Content-Encoding"), "gzip");
  EXPECT_EQ(s.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(s.header("X-Device-Id"), device);
  EXPECT_EQ(s.header("X-Timestamp"), "1700000000");
  // The signature covers the compressed bytes as sent (the compression is deterministic), not
  // the text inside them.
  const std::string sent = *wire::gzip(s.body);
  EXPECT_TRUE(verifies(id, s.header("X-Signature"), wire::signing_message("POST", "/v1/ingest", 1700000000, sent)));
  EXPECT_FALSE(verifies(id, s.header("X-Signature"), wire::signing_message("POST", "/v1/ingest", 1700000000, s.body)));
}

// Without any record lines the body is the envelope and its line feed alone. The two optional keys
// follow sent_at, so adding them leaves the earlier part of the text unchanged.
TEST_F(Ingest, TheEnvelopeCarriesTheOptionalKeysLast) {
  ASSERT_TRUE(send({}, wire::CanUpdate::notify, "0123abcd"));
  const Seen s = sink.seen().at(0);
  EXPECT_EQ(s.body, fmt::format(R"({{"type":"envelope","protocol_version":1,"device_id":"{}","agent_version":"0.1.81",)"
                                R"("spec_version":"1.3.5","probe_config_version":7,"sent_at":1700000000,)"
                                R"("can_update":"notify","dashboard_token_hash":"0123abcd"}})"
                                "\n",
                                device));
  // The line feed ends the envelope even when no line follows it; it is not merely a separator
  // between lines.
  EXPECT_EQ(wire::ingest_body("{}", {}), "{}\n");
}

TEST_F(Ingest, AnswersAreReadStrictly) {
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  plan.version = 9;
  // The keys "upload" and "later" have no counterpart in the expected value below, and the two
  // still compare equal: keys the reader does not use are passed over, not refused.
  const std::string full = fmt::format(
      R"({{"protocol_version":1,"accepted":3,"duplicates":1,"rejected":[{{"line":2,"error":"bad ts"}}],)"
      R"("probe_config":{},"agent":{{"latest":"0.2.0"}},"install":{{"mode":"now","requested_at":1700000000}},)"
      R"("sink_url":"https://other.example","dashboard_link":"renew",)"
      R"("now_on":{{"network":"ab12","words":"Home"}},"badge":"Gold","upload":{{"interval_s":5}},"later":true}})",
      plan.to_json());
  answer_with(200, full);
  auto r = send({});
  ASSERT_TRUE(r) << r.error().text();
  IngestResponse want;
  want.protocol_version = 1;
  want.accepted = 3;
  want.duplicates = 1;
  want.rejected = {{2, "bad ts"}};
  want.probe_config = plan;
  // Just "latest" was sent, so the other four parts must stay empty.
  want.agent = wire::AgentVersion{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  want.install = wire::InstallDirective{wire::InstallMode::now, 1700000000};
  want.sink_url = "https://other.example";
  want.dashboard_link = wire::DashboardLink::renew;
  // The answer has no second part for now_on, which reads as an empty string and not as an error.
  want.now_on = wire::NowOn{"ab12", "", "Home"};
  want.badge = "Gold";
  EXPECT_EQ(*r, want);

  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // What follows this prefix is matched by its beginning, so a decoder may add more detail, such
  // as a position, after the quoted words.
  const std::string decode = "could not decode the sink's answer: ";
  // Null is accepted for the optional objects and texts but refused for a count. A 201 is a
  // success like a 200. An answer with protocol_version 2 turns into a request to update, even
  // though its JSON is sound. For 413 the status decides alone: an HTML body gives the same error
  // as a JSON one.
  const Case cases[] = {
      {"empty object", 200, "{}", ""},
      {"nulls", 200, R"({"probe_config":null,"agent":null,"install":null,"sink_url":null,"now_on":null,"badge":null})", ""},
      {"white space after", 200, "{} \n", ""},
      {"protocol 2", 200, R"({"protocol_version":2,"accepted":1})",
       "update required: the provider no longer accepts protocol v1 (minimum v2)"},
      {"created", 201, R"({"accepted":1})", ""},
      {"negative count", 200, R"({"accepted":-1})", decode + "invalid value: integer `-1`, expected u64"},
      {"count twice", 200, R"({"accepted":1,"accepted":2})", decode + "duplicate field `accepted`"},
      {"null count", 200, R"({"accepted":null})", decode + "invalid type: null, expected u64"},
      {"null document", 200, "null", decode + "invalid type: null, expected struct IngestResponse"},
      {"empty body", 200, "", decode + "EOF while parsing a value"},
      {"trailing text", 200, "{}x", decode + "trailing characters"},
      {"rejected without error", 200, R"({"rejected":[{"line":1}]})", decode + "missing field `error`"},
      {"rejected line as text", 200, R"({"rejected":[{"line":"1","error":"x"}]})", decode + "invalid type: string \"1\""},
      {"plan of the wrong shape", 200, R"({"probe_config":5})", decode + "invalid type: integer `5`"},
      {"plan without internet", 200, R"({"probe_config":{"version":1}})", decode + "missing field `internet`"},
      {"install without mode", 200, R"({"install":{"requested_at":1}})", decode + "missing field `mode`"},
      {"too large", 413, "<html>too big</html>", "batch too large"},
      {"too large with code", 413, R"({"error":"too_large"})", "batch too large"},
      {"removed", 410, R"({"error":"device_removed"})", "device removed by the sink"},
  };
  for (const Case& c : cases) {
    answer_with(c.status, c.body);
    auto got = send({});
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      // An assertion that stops the test is needed here, since reading error() of a successful
      // result on the next line would be undefined.
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().text(), testing::StartsWith(c.error)) << c.name;
    }
  }
  // The table compares texts; this checks the kind of the error as well, and that an empty body is
  // enough for it.
  answer_with(413, "");
  EXPECT_TRUE(send({}).error().is<WireError::BatchTooLarge>());
}

TEST_F(Ingest, ABrokenPlanIsDroppedWithAWarningAndTheRestStands) {
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  // Just under the lowest value the plan's check allows, 200. to_json writes it out regardless,
  // which lets the test produce a plan the reader must reject.
  plan.probe_interval_ms = 100;
  answer_with(200, fmt::format(R"({{"accepted":4,"probe_config":{},"badge":"Gold"}})", plan.to_json()));
  // Has to exist before send, because the warning is logged while the answer is being read.
  log::Capture capture;
  auto r = send({});
  ASSERT_TRUE(r) << r.error().text();
  // A plan that parses but breaks a range costs the answer its plan alone; the count and the badge
  // are still delivered. A plan of the wrong shape, by contrast, fails the whole answer.
  EXPECT_FALSE(r->probe_config);
  EXPECT_EQ(r->accepted, 4u);
  EXPECT_EQ(r->badge, "Gold");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].target, "tolvaran_core::wire");
  EXPECT_EQ(records[0].message,
            "sink sent an invalid probe config, keeping the current one: probe_interval_ms 100 outside 200..=2000");
}

TEST_F(Ingest, ASinkTextOfSeveralLinesIsLoggedOnOne) {
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  // The key holds a line feed followed by text shaped like a log record. Logged as it stands, it
  // would look like a second record of its own.
  plan.internet[1].key = "tcp\n1700000000 ERROR tolvaran_agent::daemon: forged";
  plan.internet[1].target = "a\nb";
  answer_with(200, fmt::format(R"({{"accepted":1,"probe_config":{}}})", plan.to_json()));
  log::Capture capture;
  auto r = send({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->probe_config);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  // The two texts are flattened in different ways: the line feed in the key becomes a space, while
  // the one in the quoted target is shown as a backslash and an n.
  EXPECT_EQ(records[0].message,
            "sink sent an invalid probe config, keeping the current one: instrument tcp 1700000000 ERROR "
            "tolvaran_agent::daemon: forged: target \"a\\nb\" is not a host name or an address");
}

TEST(IngestRecords, WrittenRecordsReadBackAsWritten) {
  wire::Envelope e;
  e.protocol_version = 1;
  e.device_id = std::string(device);
  e.agent_version = "0.1.81";
  e.spec_version = "1.3.5";
  e.probe_config_version = 12;
  // A negative time must survive the round trip, so the field has to be read as a signed number.
  e.sent_at = -5;
  // The pass without the optional keys comes first, because the values set in the second pass stay
  // in the envelope.
  for (bool optional_keys : {false, true}) {
    if (optional_keys) {
      e.can_update = wire::CanUpdate::off;
      e.dashboard_token_hash = "ff00";
    }
    const std::string text = e.to_json();
    auto back = json::read<wire::Envelope>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
    // Comparing the text as well as the value shows that writing what was read gives the same
    // bytes again.
    EXPECT_EQ(back->to_json(), text);
  }

  IngestResponse r;
  r.accepted = 1;
  r.rejected = {{7, "no"}};
  r.probe_config = wire::ProbeConfig::default_plan();
  // An install directive without a requested_at must come back without one, not with a zero.
  r.install = wire::InstallDirective{wire::InstallMode::auto_, std::nullopt};
  r.now_on = wire::NowOn{"ab", "private", "Home"};
  const std::string text = r.to_json();
  // Numbers left at their defaults are still written, as the zeros for protocol_version and
  // duplicates show.
  EXPECT_TRUE(text.starts_with(R"({"protocol_version":0,"accepted":1,"duplicates":0,"rejected":[{"line":7,"error":"no"}],)"
                               R"("probe_config":{"version":0,)"))
      << text;
  auto back = IngestResponse::read(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->to_json(), text);
}
