/*
 * Sends support reports through the real upload code to an HTTPS server on loopback and checks
 * both sides: the result the caller gets and the request the server saw. The fixture enrols a
 * device identity in a temporary state folder, and each test installs an answer that the server's
 * handler runs for the reports it receives. Handler and test share one locked state, which records
 * the request count, headers, body and signature check. A test must enrol before it expects a
 * request, since a report goes out only for a matching enrolment. The last two tests need no
 * server: they check how a sink address is reduced to its base and how it is read from the
 * identity file.
 */
#include "tolvaran/core/support/upload.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_sink.hpp"
#include "support/report_fixture.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/identity.hpp"

using namespace tolvaran;
using namespace std::chrono_literals;
using test_support::support_now;

namespace {

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
// Expected when no answer arrives or the status has no sentence of its own; the next one is for a
// 200 whose body fails as a receipt.
const std::string undelivered = "Could not confirm delivery. Retry the same report or save it for later.";
const std::string unconfirmed = "Could not confirm delivery. Retry the same report.";
const std::string not_enrolled = "This device is not enrolled. Save the report and attach it in your home dashboard.";
const std::string other_device =
    "This report belongs to a different device. Attach it through the matching home dashboard.";
const std::string invalid_sink = "The assigned sink address is invalid.";

// What the loopback sink does with the next report; the state is shared with the handler, so a
// server thread still waking up from a stall never touches a destroyed lock.
struct SinkState {
  // Guards every other field. The handler holds it for the whole request, the call to `answer`
  // included, so an answer must not lock it again.
  std::mutex m;
  std::condition_variable cv;
  // Ends a stalled answer's wait early; the test or the teardown sets it.
  bool released = false;
  std::function<void(const support::Report&, httplib::Response&)> answer;
  // The public half of the enrolled identity, set by `enrol`, against which the handler checks
  // signatures.
  identity::PublicKey key{};
  int requests = 0;
  // Describes the latest request only, as do the headers and body below.
  bool signature_verified = false;
  httplib::Headers headers;
  std::string body;
};

// Whether `header` is the device key's signature over the method, path, timestamp and body.
bool verifies(const identity::PublicKey& key, std::string_view path, const httplib::Request& req) {
  const std::string header = req.get_header_value("X-Signature");
  if (!header.starts_with("ed25519:")) return false;
  auto sig = identity::base64_decode(std::string_view(header).substr(8));
  // libsodium takes the signature as a bare pointer and reads 64 bytes, so the length has to be
  // checked first.
  if (!sig || sig->size() != 64) return false;
  std::int64_t ts = 0;
  // A missing header reads as an empty string, on which `stoll` throws; that counts as not
  // verified, as does a number out of range.
  try {
    ts = std::stoll(req.get_header_value("X-Timestamp"));
  } catch (...) {
    return false;
  }
  // The signed text is rebuilt from what arrived, so a path, timestamp or body that differs from
  // what the device signed fails the check.
  const std::string text = wire::signing_message("POST", path, ts, req.body);
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     key.data()) == 0;
}

class SupportUpload : public test_support::LoopbackTest {
 protected:
  test_support::TempDir state{"tolvaran-state"};
  test_support::TempDir pki_dir{"tolvaran-pki"};
  // Members are built in the order declared: the folder must exist before the files are written,
  // and the files before the TLS server below loads them.
  test_support::TestPki pki{pki_dir.path()};
  test_support::Sink sink{std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())};
  std::shared_ptr<SinkState> seen = std::make_shared<SinkState>();

  void SetUp() override {
    LoopbackTest::SetUp();
    // The pattern matches every path, so a POST to a wrong one is still counted and shows up as an
    // unverified signature. The handler keeps its own reference to the state, which therefore
    // outlives the fixture if a thread is late.
    sink.server().Post(".*", [s = seen](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(s->m);
      ++s->requests;
      s->headers = req.headers;
      s->body = req.body;
      s->signature_verified = req.path == support::upload_path && verifies(s->key, req.path, req);
      auto report = support::Report::read(req.body);
      // Runs with the lock held. A body that does not read as a report gets no receipt.
      if (report && s->answer) s->answer(*report, res);
    });
    sink.start();
  }
  void TearDown() override {
    {
      // The flag is set and the lock given back before the server is stopped, because a stalled
      // handler needs both to finish.
      std::lock_guard lock(seen->m);
      seen->released = true;
    }
    seen->cv.notify_all();
    sink.stop();
    LoopbackTest::TearDown();
  }

  // An identity in the state directory, enrolled with `sink_url` as `id`.
  void enrol(std::string_view id, const std::string& sink_url) {
    // The identity is loaded if the folder already has one, so a test can call this again to
    // change only the enrolment.
    auto made = identity::Identity::load_or_create(StateDir(state.path()));
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->set_enrolment(std::string(id), sink_url));
    seen->key = made->public_key();
  }
  void enrol() { enrol(device, sink.url("https")); }

  void answer(std::function<void(const support::Report&, httplib::Response&)> fn) {
    // Locked because server threads read the same function. The new answer holds for all later
    // requests until it is replaced.
    std::lock_guard lock(seen->m);
    seen->answer = std::move(fn);
  }
  int requests() {
    std::lock_guard lock(seen->m);
    return seen->requests;
  }

  static support::Report report(std::string_view device_id = device) {
    // Starts from the full fixture report; the default id matches what `enrol()` stores, so only a
    // test that passes another id gets a mismatch.
    support::Report r = test_support::full_support_report();
    r.device_id = std::string(device_id);
    return r;
  }
  support::Result<support::Receipt> send(const support::Report& r) {
    // The test authority is handed over as the root, so the server's certificate verifies. The
    // fixed `support_now` serves as the send time, which makes the timestamp and the report's age
    // independent of the clock.
    return support::send(r, StateDir(state.path()), support_now, support::SendOptions{.root_ca_pem = pki.ca_pem});
  }
};

void receipt(const support::Report& r, httplib::Response& res, std::string expires = "2026-03-14T08:00:00Z") {
  // `kept_days` is a key beyond the two the receipt holds; the accepted cases show that it does no
  // harm.
  res.set_content(R"({"id":")" + r.id + R"(","expires_at":")" + expires + R"(","kept_days":7})", "application/json");
}

}  // namespace

TEST_F(SupportUpload, AReceiptForTheReportIsADeliveryTheSinkCanVerify) {
  enrol();
  answer([](const support::Report& r, httplib::Response& res) { receipt(r, res); });
  const support::Report r = report();
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (support::Receipt{r.id, "2026-03-14T08:00:00Z"}));

  // The server thread writes these fields, so they are read under the lock.
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->requests, 1);
  EXPECT_TRUE(seen->signature_verified);
  EXPECT_EQ(seen->body, r.bytes(support_now).value());  // the pretty form, uncompressed
  const auto header = [&](const std::string& name) {
    auto it = seen->headers.find(name);
    // A marker instead of an empty string, so that an absent header differs from one sent empty.
    return it == seen->headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("X-Timestamp"), std::to_string(support_now));
  EXPECT_EQ(header("X-Device-Id"), device);
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Content-Encoding"), "(none)");
}

TEST_F(SupportUpload, EachStatusHasItsSentence) {
  enrol();
  struct Case {
    int status;
    std::string sentence;
  };
  // Only 200 can confirm a delivery: 201 carries a valid receipt here and still counts as
  // undelivered.
  const std::vector<Case> cases{
      {400, "The sink could not accept this report. Save it and contact support."},
      {413, "The sink could not accept this report. Save it and contact support."},
      {401, "The sink refused this device's enrollment. Save the report and attach it in your home dashboard."},
      {403, "The sink refused this device's enrollment. Save the report and attach it in your home dashboard."},
      {404, "This sink does not support reports yet. Save the report for now."},
      {409, "This report ID was already used. Prepare a new report."},
      {429, "Too many reports. Keep this report and try again later."},
      {201, undelivered},
      {302, undelivered},
      {402, undelivered},
      {503, undelivered},
  };
  int sent = 0;
  // Eleven statuses, each sent with a normal and an oversized body, make 22 requests; `sent`
  // follows the server's running count, so a retry would show at once.
  for (const Case& c : cases) {
    // A body past the client's cap keeps the status's sentence.
    for (const bool oversized : {false, true}) {
      answer([&c, oversized](const support::Report& r, httplib::Response& res) {
        // Gives the client somewhere to go; without it the check that no redirect is followed
        // would prove nothing.
        if (c.status == 302) res.set_header("Location", "/elsewhere");
        receipt(r, res);  // a receipt in the body changes nothing
        // Replaces the receipt with a body one byte over the cap.
        if (oversized) res.set_content(std::string(wire::ANSWER_CAP + 1, ' '), "application/json");
        res.status = c.status;
      });
      auto got = send(report());
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().text(), c.sentence) << c.status << (oversized ? " oversized" : "");
      EXPECT_EQ(requests(), ++sent) << "one request, and no redirect followed, for " << c.status;
    }
  }
}

TEST_F(SupportUpload, AReceiptThatDoesNotConfirmThisReportIsUnconfirmed) {
  enrol();
  using Answer = std::function<void(const support::Report&, httplib::Response&)>;
  struct Case {
    std::string name;
    Answer answer;
    bool confirmed;
  };
  // These answers leave the status at its default of 200, so the body alone decides. Limits are
  // tested on both sides: 16384 bytes pass and 16385 fail, an expiry of 64 bytes passes and one of
  // 65 fails.
  const std::vector<Case> cases{
      {"another id",
       [](const support::Report&, httplib::Response& res) {
         res.set_content(R"({"id":"sr_ffffffffffffffffffffffffffffffff","expires_at":"x"})", "application/json");
       },
       false},
      {"16385 bytes",
       [](const support::Report& r, httplib::Response& res) {
         std::string body = R"({"id":")" + r.id + R"(","expires_at":"x"})";
         // Trailing spaces keep the JSON valid, so size is the only reason for refusal.
         body.resize(16385, ' ');
         res.set_content(body, "application/json");
       },
       false},
      {"16384 bytes",
       [](const support::Report& r, httplib::Response& res) {
         std::string body = R"({"id":")" + r.id + R"(","expires_at":"x"})";
         body.resize(16384, ' ');
         res.set_content(body, "application/json");
       },
       true},
      {"over the client's cap",
       [](const support::Report&, httplib::Response& res) {
         // With a 200, an answer over the client's cap gives the unconfirmed sentence; with other
         // statuses it keeps the status's own.
         res.set_content(std::string(wire::ANSWER_CAP + 1, ' '), "application/json");
       },
       false},
      {"expires_at of 65 bytes",
       [](const support::Report& r, httplib::Response& res) { receipt(r, res, std::string(65, '9')); }, false},
      {"expires_at of 64 bytes",
       [](const support::Report& r, httplib::Response& res) { receipt(r, res, std::string(64, '9')); }, true},
      {"a key twice",
       [](const support::Report& r, httplib::Response& res) {
         // Both copies hold the right id, so it is the repetition itself that is refused.
         res.set_content(R"({"id":")" + r.id + R"(","id":")" + r.id + R"(","expires_at":"x"})", "application/json");
       },
       false},
      {"expires_at missing",
       [](const support::Report& r, httplib::Response& res) {
         res.set_content(R"({"id":")" + r.id + R"("})", "application/json");
       },
       false},
      {"expires_at a number",
       [](const support::Report& r, httplib::Response& res) {
         res.set_content(R"({"id":")" + r.id + R"(","expires_at":7})", "application/json");
       },
       false},
      {"text after it",
       [](const support::Report& r, httplib::Response& res) {
         receipt(r, res);
         // The first value is a complete receipt; the second object after it is what spoils the
         // answer.
         res.body += "\n{}";
       },
       false},
      {"not JSON", [](const support::Report&, httplib::Response& res) { res.set_content("ok", "text/plain"); }, false},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    auto got = send(report());
    EXPECT_EQ(got.has_value(), c.confirmed) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().text(), unconfirmed) << c.name;
    }
  }
}

TEST_F(SupportUpload, ASinkThatNeverAnswersEndsAfterFifteenSeconds) {
  enrol();
  answer([s = seen](const support::Report& r, httplib::Response& res) {
    // Called with the state's lock held.
    std::unique_lock lock(s->m, std::adopt_lock);
    // Twenty seconds outlast the fifteen the client is expected to wait, so the client gives up
    // first.
    s->cv.wait_for(lock, 20s, [&] { return s->released; });
    // Gives up ownership without unlocking: the handler's own lock still unlocks the mutex when it
    // returns, and a second unlock would be undefined behaviour.
    lock.release();
    receipt(r, res);
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = send(report());
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(seen->m);
    // Lets the handler finish now instead of sitting out the rest of its twenty seconds.
    seen->released = true;
  }
  seen->cv.notify_all();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), undelivered);
  // One second of slack on either side of fifteen. The single request shows that the timeout is
  // not followed by a retry.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 16s);
  EXPECT_EQ(requests(), 1);
}

TEST_F(SupportUpload, NothingIsSentWithoutTheEnrolmentOfThisReport) {
  // The server counts a POST to any path, and the count must still be zero after every step, so
  // one stray request fails all later steps too.
  const auto no_request = [&](const support::Report& r, const std::string& sentence) {
    auto got = send(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), sentence);
    EXPECT_EQ(requests(), 0);
  };
  // No identity at all, then one with no enrolment.
  no_request(report(), not_enrolled);
  // Creates the identity without enrolling it, which must give the same sentence as having none.
  ASSERT_TRUE(identity::Identity::load_or_create(StateDir(state.path())));
  no_request(report(), not_enrolled);

  enrol();
  no_request(report(""), other_device);
  no_request(report("d_ABC123"), other_device);

  // The report is checked against the send time before anything goes out.
  support::Report old = report();
  // One second past seven days (7 × 86400 = 604800). The device id matches, so age is what gets it
  // refused.
  old.created_at = support_now - 604801;
  no_request(old, "The report is invalid, too old or contains unsupported fields.");

  // Two empty ids are equal but still do not count as the same device.
  enrol("", sink.url("https"));
  no_request(report(""), other_device);

  // The enrolment is stored with this path; the address is refused only when a report is sent.
  enrol(device, sink.url("https") + "/api");
  no_request(report(), invalid_sink);

  // The page shows the sentence alone; a terminal shows the reader's words, which name the file.
  test_support::put_file(state.path() / "identity.json", "{");
  // An unfinished JSON object: a file that exists but cannot be read differs from a missing one,
  // which gives the not-enrolled sentence.
  no_request(report(), "Cannot read this device's enrollment.");
  auto unread = send(report());
  ASSERT_FALSE(unread);
  EXPECT_THAT(unread.error().detail, ::testing::EndsWith(": " + (state.path() / "identity.json").string()));
}

TEST_F(SupportUpload, TrailingSlashesOfTheSinkAddressAreDropped) {
  enrol(device, sink.url("https") + "//");
  answer([](const support::Report& r, httplib::Response& res) { receipt(r, res); });
  auto got = send(report());
  ASSERT_TRUE(got) << got.error().text();
  // The handler also compares the path, so a slash left over in front of it would make this false.
  std::lock_guard lock(seen->m);
  EXPECT_TRUE(seen->signature_verified);
}

TEST(SupportSinkBase, AHostAndPortOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> base;
  };
  // An empty `base` means the address is refused. Any run of trailing slashes is dropped and a
  // port is kept, while a path, user, query, fragment, backslash or space is an error.
  const std::vector<Case> cases{
      {"https://sink.example", "https://sink.example"},
      {"https://sink.example:8443///", "https://sink.example:8443"},
      {"http://192.168.1.2:8080/", "http://192.168.1.2:8080"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"https://sink.example/api", std::nullopt},
      {"https://user@sink.example", std::nullopt},
      {"https://sink.example?x=1", std::nullopt},
      {"https://sink.example#top", std::nullopt},
      {"https://sink.example\\x", std::nullopt},
      {"https://sink .example", std::nullopt},
      {"https://sink.example\xC2\xA0", std::nullopt},  // U+00A0, a no-break space
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"http://sink.example", std::nullopt},  // plain http only on the local network
      {"ftp://sink.example", std::nullopt},
      {"sink.example", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = support::sink_base(c.url);
    if (c.base) {
      // Stops the test here, since the next line reads the value.
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.base);
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(), invalid_sink);
    }
  }
}

TEST(SupportDestination, TheEnrolledSinkWithoutItsSlashesOrNone) {
  namespace fs = std::filesystem;
  test_support::TempDir dir{"tolvaran-destination"};
  const fs::path file = dir.path() / "identity.json";
  struct Case {
    std::string contents;  // empty: no file
    std::optional<std::string> destination;
  };
  // Padded to exactly `size` bytes with spaces after the object.
  const auto sized = [](std::string text, std::size_t size) {
    // The object is far shorter than either size used, so this only adds spaces and the JSON stays
    // valid.
    text.resize(size, ' ');
    return text;
  };
  const std::string enrolled = R"({"device_id":"d_1","sink_url":"https://sink.example:8443/"})";
  // Here a file that cannot be used gives no destination rather than an error. The device id is
  // not needed, as the second case shows, and the size limit lies between 16384 and 16385 bytes.
  const Case cases[] = {
      {enrolled, "https://sink.example:8443"},
      {R"({"sink_url":"https://sink.example//"})", "https://sink.example"},
      {sized(enrolled, 16384), "https://sink.example:8443"},
      {sized(enrolled, 16385), std::nullopt},
      {R"({"sink_url":"https://sink.example/tenant"})", std::nullopt},
      {R"({"sink_url":"ftp://sink.example"})", std::nullopt},
      {R"({"sink_url":null})", std::nullopt},
      {R"({"device_id":"d_1"})", std::nullopt},
      {R"(["https://sink.example"])", std::nullopt},
      {"{\"sink_url\":\"https://sink.example\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Padded contents run to 16 KB, so the trace shows 80 characters and adds the size, which is
    // all that tells the two padded cases apart.
    SCOPED_TRACE(c.contents.substr(0, 80) + " (" + std::to_string(c.contents.size()) + " bytes)");
    // Clears the previous case's file, so that the empty case really runs without one.
    fs::remove(file);
    if (!c.contents.empty()) test_support::put_file(file, c.contents);
    EXPECT_EQ(support::destination(StateDir(dir.path())), c.destination);
  }

  // The one state file read through a link; a folder in its place is none.
  test_support::TempDir elsewhere{"tolvaran-identity"};
  test_support::put_file(elsewhere.path() / "identity.json", enrolled);
  fs::remove(file);
  // The target lies outside the state folder, so the expected address can only come from following
  // the link.
  fs::create_symlink(elsewhere.path() / "identity.json", file);
  EXPECT_EQ(support::destination(StateDir(dir.path())), "https://sink.example:8443");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(support::destination(StateDir(dir.path())), std::nullopt);
}
