/*
 * Downloads from a loopback HTTPS server through fetch_bounded and checks the three possible
 * results: a body, no value, or an error. The fixture registers one handler for each kind of
 * answer, starts the server and builds a client that trusts the test authority. Body sizes are
 * taken from the request path, so a test chooses them by the address it asks for. The sink records
 * the requests it answers, which lets a test prove that a path was not visited.
 */
#include "tolvaran/updater/download.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"

namespace tolvaran::updater {
namespace {

using namespace std::chrono_literals;
using test_support::Sink;
using test_support::TempDir;
using test_support::TestPki;

// Tests ask for exactly this many bytes and for one more, so they keep probing the boundary if the
// constant changes.
constexpr std::uint64_t limit = manifest_limit;

// A loopback HTTPS server with a test authority and the answers the downloads meet.
class Download : public test_support::LoopbackTest {
 protected:
  // Handlers and logger are registered before the server starts, so no request can arrive while
  // they are still being set. A failed assertion here keeps the test body from running, so tests
  // may dereference client without a check.
  void SetUp() override {
    LoopbackTest::SetUp();
    auto& s = sink.server();
    s.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    s.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.matches[1]);
      // A chunked answer carries no Content-Length, so the client can notice an excess only by
      // counting the bytes it receives.
      res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& out) {
        // The offset is the number of bytes already written. With a size of 2500 the calls write
        // 1000, 1000 and 500 bytes, and a fourth call ends the body.
        if (offset >= size) {
          out.done();
          return true;
        }
        const std::string piece(std::min<std::size_t>(1000, size - offset), 'y');
        return out.write(piece.data(), piece.size());
      });
    });
    // Announces more than the limit and holds its body back: only a client that refuses on the
    // announced length alone answers before its deadline.
    s.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
      // The wait is twice the client's 1500 ms limit, so a client that waited for the body would
      // report something other than too_large_text.
      res.set_content_provider(limit + 1, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& out) {
        std::this_thread::sleep_for(3s);
        const std::string body(limit + 1, 'z');
        return out.write(body.data(), body.size());
      });
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // The text set beside the 204 must not reach the caller, who gets an optional without a value.
    s.Get("/none", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
      res.set_content("ignored", "text/plain");
    });
    // The target would answer 200 with ten bytes, so a client that followed the redirect would
    // report a success.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sized/10", 302); });
    s.Get("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 299; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) { sink.record(req); });
    sink.start();
    auto made = http_client(ClientOptions{.root_ca_pem = pki.ca_pem, .limit = 1500ms});
    ASSERT_TRUE(made) << made.error().full_text();
    client = *made;
  }

  // The result has two levels: the Outcome tells whether the fetch failed, and the optional inside
  // tells whether the answer had content. Tests check the outer level before they look at the
  // inner one.
  Outcome<std::optional<std::string>> get(const std::string& path) {
    return fetch_bounded(*client, sink.url("https") + path, limit);
  }

  // The order of these members matters, since they are initialised from top to bottom: the
  // directory, the authority that is given its path, then the server that loads the certificate
  // and key. Destruction runs in reverse, so the directory goes last.
  TempDir dir;
  TestPki pki{dir.path()};
  Sink sink{std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())};
  std::shared_ptr<HttpClient> client;
};

TEST_F(Download, BodiesUpToTheLimitAreReturnedWholeAndOneByteMoreFailsAnnouncedOrNot) {
  // The first path announces its length and the second does not; both must end in the same result
  // at the limit and the same error one byte past it.
  for (const std::string kind : {"/sized/", "/chunked/"}) {
    auto exact = get(kind + std::to_string(limit));
    ASSERT_TRUE(exact) << kind << exact.error().full_text();
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ((*exact)->size(), limit) << kind;
    auto over = get(kind + std::to_string(limit + 1));
    ASSERT_FALSE(over) << kind;
    EXPECT_EQ(over.error().full_text(), too_large_text) << kind;
  }
  auto empty = get("/empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST_F(Download, AnAnnouncedLengthPastTheLimitFailsBeforeAnyBodyByte) {
  auto over = get("/announced");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full_text(), too_large_text);
}

TEST_F(Download, StatusesOtherThan200GiveNothingOrNameTheStatus) {
  auto none = get("/none");
  ASSERT_TRUE(none) << none.error().full_text();
  EXPECT_FALSE(none->has_value());
  const std::pair<std::string, std::string> failing[] = {
      {"/moved", "The update server returned 302 Found."},
      {"/odd", "The update server returned 299 <unknown status code>."},
      {"/missing", "The update server returned 404 Not Found."},
  };
  for (const auto& [path, text] : failing) {
    auto got = get(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().full_text(), text);
  }
  // The redirect was not followed.
  for (const auto& seen : sink.seen()) EXPECT_NE(seen.path, "/sized/10");
}

TEST_F(Download, OnlyHttpsIsSpokenAndOnlyToATrustedServer) {
  Sink plain;
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> asked{0};
  plain.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content("x", "text/plain");
  });
  plain.start();
  auto refused = fetch_bounded(*client, plain.url("http") + "/", limit);
  ASSERT_FALSE(refused);
  // A failed fetch could also come from a broken connection; the zero count shows that the handler
  // was never reached.
  EXPECT_EQ(asked.load(), 0);

  // Default options do not name the test authority, so the certificate has no trusted issuer and
  // verification must fail.
  auto untrusting = http_client();
  ASSERT_TRUE(untrusting);
  auto unverified = fetch_bounded(**untrusting, sink.url("https") + "/sized/1", limit);
  ASSERT_FALSE(unverified);
  EXPECT_NE(unverified.error().full_text().find("certificate"), std::string::npos) << unverified.error().full_text();
}

TEST(StatusLine, NamesTheStandardPhraseOrTheUnknownText) {
  EXPECT_EQ(status_line(301), "301 Moved Permanently");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  // A number without a standard phrase still gives a full line, with the fixed text in place of
  // the phrase.
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tolvaran::updater
