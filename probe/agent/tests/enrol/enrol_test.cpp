// Enrolling with a loopback sink (HTTPS with a test authority, or plain http on loopback): what is
// sent, what is kept in identity.json and the meta keys, and every refusal.
#include "tolvaran/agent/enrol/enrol.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_deps.hpp"
#include "support/loopback_sink.hpp"
#include "support/raw_sqlite.hpp"
#include "support/signed_requests.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::enrol {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace key = store::meta_key;

// Two different ids let a test tell the device a sink has just enrolled from one it says it held
// before.
constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
constexpr std::string_view held_device = "d_ABCDEFGHJKMNPQRS0123456789";
// The manual clock stands at this second, so it is the moment of enrolling: queued lines measured
// before it are dropped and later ones stay.
constexpr std::int64_t cut = 1'700'000'000;

// Doubled braces are literal ones for fmt. The blanks around the tenant and badge are there to be
// trimmed, and extra lands just before the closing brace, so text given there must begin with a
// comma.
std::string enrol_answer(std::string_view sink, std::string_view extra = "") {
  return fmt::format(
      R"({{"protocol_version":1,"device_id":"{}","tenant":{{"name":" Fibre Co","badge":" Gold "}},)"
      R"("dashboard_url":"{}/d/abc","probe_config":{},"upload":{{"interval_s":30,"max_lines":10,"max_body_bytes":65536}}{}}})",
      device, sink, wire::ProbeConfig::default_plan().to_json(), extra);
}

// A loopback sink that answers every request with the status and body set last.
class ScriptedSink {
 public:
  explicit ScriptedSink(std::unique_ptr<httplib::Server> server) : sink_(std::move(server)) {
    const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the answer is sent, so a test that has its answer also finds the request
      // in seen().
      sink_.record(req);
      // Handlers run on the server's threads while the test may be setting the next answer, so the
      // status and body are read under one lock and belong together.
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    // The pattern matches every path, so the tests check the path from the record and not by a
    // missing route.
    sink_.server().Post(".*", answer);
    sink_.server().Get(".*", answer);
    sink_.start();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  test_support::Sink& sink() { return sink_; }

 private:
  test_support::Sink sink_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
};

class EnrolTest : public test_support::LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
    // Three lines measured before the cut, one after it.
    auto store = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(store);
    // Four lines go into the queue. Those at 600, 300 and 1 seconds before the cut must go when
    // the computer enrols, and the one 5 seconds after it must stay, so queued() is 4 before and 1
    // after.
    for (std::int64_t ts : {cut - 600, cut - 300, cut - 1, cut + 5}) {
      ASSERT_TRUE(store->queue_push(ts, fmt::format(R"({{"type":"test","ts":{}}})", ts)));
    }
  }

  // The client trusts only what the test authority signed as far as these options say, and it
  // takes its time from the manual clock, which makes the signed time predictable.
  wire::ClientOptions options() const { return wire::ClientOptions{.root_ca_pem = pki.ca_pem, .clock = &clocks}; }
  std::string url() { return https.sink().url("https"); }
  // The default code is in lower case with a hyphen, so each successful run also passes through
  // normalising, from acde-fhjk to ACDEFHJK.
  EnrolResult run(std::string_view code = "acde-fhjk") { return enrol(StateDir(dir.path()), url(), code, options()); }

  std::vector<std::string> meta_keys() {
    test_support::RawSqlite db(dir.path() / "history.db");
    std::vector<std::string> keys;
    // Ordering by rowid lists the keys in the order they were first written, which lets the tests
    // check the sequence as well as the set.
    for (const auto& row : db.rows("SELECT key FROM meta ORDER BY rowid")) keys.push_back(row[0]);
    return keys;
  }
  std::optional<std::string> meta(std::string_view name) {
    // The store is opened anew for each question, so the answer comes from the file and not from
    // an object left over from enrolling.
    return store::Store::open(dir.path() / "history.db").value().meta_get(name).value();
  }
  std::int64_t queued() { return store::Store::open(dir.path() / "history.db").value().queue_len().value(); }
  std::optional<identity::Identity> stored_identity() {
    return std::move(identity::Identity::load(StateDir(dir.path())).value());
  }

  // The order of these members matters: the authority writes into pki_dir, and the HTTPS server
  // needs the certificate files the authority made.
  test_support::TempDir dir;
  test_support::TempDir pki_dir{"tolvaran-pki"};
  test_support::TestPki pki{pki_dir.path()};
  clock::ManualSource clocks{static_cast<double>(cut) + 0.75, 0.0};
  ScriptedSink https{std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())};
};

TEST_F(EnrolTest, EnrolsKeepsTheEnrolmentAndTheSinksSettingsInOrder) {
  https.answer(200, enrol_answer(url()));
  log::Capture capture;
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Enrolled{std::string(device), url(), "Fibre Co", url() + "/d/abc", 0,
                          wire::ProbeConfig::default_plan().internet.size(), 0}));

  // The request: the normalised code, signed with the key kept in the state directory.
  const auto id = stored_identity();
  ASSERT_TRUE(id);
  const auto seen = https.sink().seen();
  // Exactly one request: a retry or a second call to the sink would show here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/enrol");
  EXPECT_THAT(seen[0].body, HasSubstr(R"("code":"ACDEFHJK")"));
  EXPECT_THAT(seen[0].body, HasSubstr(fmt::format(R"("os":"{}")", build::os)));
  EXPECT_THAT(seen[0].body, HasSubstr(fmt::format(R"("arch":"{}")", build::arch)));
  // The signature is checked over the method, the path, the time and the body as it arrived, so a
  // change to any of them after signing would fail.
  EXPECT_TRUE(test_support::verifies(*id, seen[0].header("X-Signature"),
                                     wire::signing_message("POST", "/v1/enrol", cut, seen[0].body)));

  EXPECT_EQ(id->device_id(), device);
  EXPECT_EQ(id->sink_url(), url());
  EXPECT_EQ(queued(), 1) << "the three lines measured before the cut are dropped";
  EXPECT_TRUE(capture.sink().contains(
      "enrol: 3 queued record(s) measured before enrolling will not be sent; they stay in the local history",
      "tolvaran_agent::enrol"));

  EXPECT_THAT(meta_keys(), ElementsAre(key::upload_from_ts, key::probe_config, key::probe_config_agent,
                                       key::upload_limits, key::tenant, key::badge, key::dashboard_url));
  // The clock reads 1700000000.75, and the stored value is the whole second.
  EXPECT_EQ(meta(key::upload_from_ts), "1700000000");
  EXPECT_EQ(meta(key::probe_config), wire::ProbeConfig::default_plan().to_json());
  EXPECT_EQ(meta(key::probe_config_agent), std::string(build::agent_version));
  EXPECT_EQ(meta(key::upload_limits), R"({"interval_s":30,"max_lines":10,"max_body_bytes":65536})");
  EXPECT_EQ(meta(key::tenant), "Fibre Co") << "the tenant name as the sink's words keep it";
  EXPECT_EQ(meta(key::badge), "Gold");
  EXPECT_EQ(meta(key::dashboard_url), url() + "/d/abc");
}

// Neither a blank badge nor a refused dashboard address stops the enrolment; each only goes
// without its key.
TEST_F(EnrolTest, ABlankBadgeAndADashboardElsewhereAreNotKept) {
  std::string answer = enrol_answer("https://elsewhere.example");
  // The six characters of " Gold " become three blanks, which leave nothing once trimmed.
  answer.replace(answer.find(" Gold "), 6, "   ");
  https.answer(200, answer);
  log::Capture capture;
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dashboard_url, std::nullopt);
  EXPECT_THAT(meta_keys(), ElementsAre(key::upload_from_ts, key::probe_config, key::probe_config_agent,
                                       key::upload_limits, key::tenant));
  EXPECT_TRUE(capture.sink().contains("the sink's dashboard address was refused and not kept: the address is on "
                                      "elsewhere.example, not on the enrolled sink",
                                      "tolvaran_agent::weblaunch"));
}

TEST_F(EnrolTest, ASinkHoldingTheKeyGivesThatEnrolmentBack) {
  // A tenant name is put in place beforehand, so the test can show that taking an enrolment back
  // does not overwrite it.
  ASSERT_TRUE(store::Store::open(dir.path() / "history.db").value().meta_set(key::tenant, "Old Co"));
  https.answer(409, fmt::format(R"({{"error":"key_enrolled","device_id":"{}"}})", held_device));
  log::Capture capture;
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  // The 409 answer has no tenant name, so the result shows the sink's host and port instead.
  const std::string host = fmt::format("127.0.0.1:{}", https.sink().port());
  // No plan came with the answer either, so the counts are those of the built-in default plan.
  EXPECT_EQ(*r, (Enrolled{std::string(held_device), url(), host, std::nullopt, 0,
                          wire::ProbeConfig::default_plan().internet.size(),
                          wire::ProbeConfig::default_plan().edge.size()}));
  EXPECT_TRUE(capture.sink().contains(fmt::format("enrol: {} already holds this computer's key as {}; taking that "
                                                  "enrolment back",
                                                  url(), held_device),
                                      "tolvaran_agent::enrol"));
  EXPECT_EQ(stored_identity()->device_id(), held_device);
  // The tenant comes first because this test wrote it before enrolling. The only key the run
  // itself adds is the starting time for uploads.
  EXPECT_THAT(meta_keys(), ElementsAre(key::tenant, key::upload_from_ts)) << "no plan, tenant or badge written";
  EXPECT_EQ(meta(key::tenant), "Old Co");
  // The cut applies here as well: the three earlier lines are dropped just as in a new enrolment.
  EXPECT_EQ(queued(), 1);
}

TEST_F(EnrolTest, RefusalsOfTheSinkLeaveTheComputerUnenrolled) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The first case is the same 409 as in the test above but without a device id, so there is no
  // enrolment to take back and it is an error.
  const Case cases[] = {
      {409, R"({"error":"key_enrolled"})", EnrolError(EnrolError::DeviceExists{}).text()},
      {404, R"({"error":"code_invalid"})", EnrolError(EnrolError::CodeRefused{}).text()},
      {400, R"({"error":"invalid_request"})", "invalid_request"},
      {503, R"({"error":"overloaded"})", "sink unavailable (503), retry later"},
  };
  // All cases share one state directory, which works only because a refusal changes nothing: each
  // round finds the queue and the meta keys as the last one did.
  for (const Case& c : cases) {
    https.answer(c.status, c.body);
    auto r = run();
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().text(), StartsWith(c.want)) << c.body;
    // An identity is on disk by now, since the request was signed with its key, but it is not tied
    // to a sink.
    EXPECT_FALSE(stored_identity()->enrolled());
    EXPECT_TRUE(meta_keys().empty());
    EXPECT_EQ(queued(), 4);
  }
  // A code that does not normalise is refused before anything is sent.
  const std::size_t sent = https.sink().seen().size();
  auto bad = run("ACDE-FHJO");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("enrolment code: 'O' is not a code character"));
  EXPECT_EQ(https.sink().seen().size(), sent);
}

TEST_F(EnrolTest, AnUnreachableSinkNamesItsHostAndPort) {
  // The address and port are taken while the sink still runs. Once it stops nobody listens there,
  // so connecting fails.
  const std::string gone = url();
  const int port = https.sink().port();
  https.sink().stop();
  auto r = enrol(StateDir(dir.path()), gone, "ACDEFHJK", options());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EnrolError::Unreachable>());
  EXPECT_THAT(r.error().text(), StartsWith(fmt::format("could not reach 127.0.0.1:{}: ", port)));
  EXPECT_FALSE(stored_identity()->enrolled());
}

TEST_F(EnrolTest, AnEnrolledComputerSendsNothing) {
  {
    // The block ends the identity's life before run() loads it again from the directory.
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->set_enrolment(std::string(device), "https://first.example"));
  }
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EnrolError::AlreadyEnrolled>());
  EXPECT_EQ(r.error().text(), fmt::format("this computer is already enrolled as {} with https://first.example (to "
                                          "enrol it with another, leave that one first: tolvaran-agent unenrol)",
                                          device));
  // The refusal comes before any traffic, so the sink at url() sees no request even though it is
  // running.
  EXPECT_TRUE(https.sink().seen().empty());
  EXPECT_TRUE(meta_keys().empty());
}

TEST_F(EnrolTest, SinkAddressesTheRuleRefusesAreNotAsked) {
  // The code is a valid one, so the address alone can be the cause: plain http to a host that is
  // not loopback. The worker test below shows plain http on loopback being accepted.
  auto r = enrol(StateDir(dir.path()), "http://sink.example", "ACDEFHJK", options());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EnrolError::Entry>());
  EXPECT_THAT(r.error().text(), HasSubstr("https://"));
  EXPECT_FALSE(stored_identity()->enrolled());
}

// The daemon's sink client: the connector's roots and the build's words reach every request.
TEST_F(EnrolTest, TheConnectorsClientTrustsTheRootsItWasGiven) {
  https.answer(200, R"({"latest":"0.2.0"})");
  agent::ClientConnector connector(options());
  // The two slashes at the end are removed, so base() equals the plain address and paths can be
  // added to it.
  const agent::SinkRef sink = connector.connect(url() + "//");
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->base(), url());
  auto answer = sink->version(build::os, build::arch);
  // The sink's certificate comes from the test authority, so an answer shows that the connector
  // passed its roots on to the client.
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->latest, "0.2.0");
  const auto seen = https.sink().seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].header("User-Agent"), HasSubstr(build::agent_version));
}

// The "enrol" worker on a real thread, against a plain-http development sink on loopback.
TEST_F(EnrolTest, TheEnrolWorkerAnswersOnceAfterAPlainHttpWarning) {
  ScriptedSink plain{std::make_unique<httplib::Server>()};
  const std::string sink = plain.sink().url();
  // The answer has to name this sink's own address, because a dashboard elsewhere would be
  // refused.
  plain.answer(200, enrol_answer(sink));
  log::Capture capture;
  agent::SinkJobs jobs;
  // The list of roots is empty because no certificate is involved over plain http.
  auto rx = jobs.enrol(EnrolJob{StateDir(dir.path()), sink, "ACDEFHJK", wire::ClientOptions{.root_ca_pem = {}, .clock = &clocks}});
  auto look = rx.try_receive();
  // 3000 rounds of 5 ms give the worker up to 15 s. Each look is kept, so the one that carries the
  // answer is still at hand after the loop.
  for (int i = 0; i < 3000 && look.status == agent::Receiver<EnrolResult>::Status::pending; ++i) {
    std::this_thread::sleep_for(5ms);
    look = rx.try_receive();
  }
  // A worker that is still pending after the loop fails here, before the answer is read.
  ASSERT_EQ(look.status, agent::Receiver<EnrolResult>::Status::answer);
  ASSERT_TRUE(*look.answer) << look.answer->error().text();
  EXPECT_EQ((*look.answer)->device_id, device);
  EXPECT_TRUE(capture.sink().contains(
      fmt::format("sink {} is plain http: requests are signed but NOT encrypted (development only)", sink),
      "tolvaran_agent::enrol"));
  EXPECT_EQ(stored_identity()->sink_url(), sink);
}

}  // namespace
}  // namespace tolvaran::enrol
