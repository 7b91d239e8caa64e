// The HTTP probe's real exchange against a loopback HTTPS server whose certificate comes from a
// test authority handed in as the only trusted root.
#include <httplib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/core/probe/http.hpp"

namespace tolvaran {
namespace {

namespace http = probe::http;

// Serves HTTPS on loopback with a certificate from a throwaway authority, for the tests that drive
// `http::fetch` and the session steps below it. Members are built in order: the directory, the
// keys written into it, then the server that loads them. `/ok` answers 204 and notes the caller's
// User-Agent, while `/moved` redirects to it.
struct HttpsServer {
  test_support::TempDir dir;
  test_support::TestPki pki{dir.path()};
  test_support::Sink sink{std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())};
  std::string user_agent;

  HttpsServer() {
    sink.server().Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      res.status = 204;
    });
    sink.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/ok");
    });
    // Started last, so both routes exist before the first request can arrive.
    sink.start();
  }

  http::Target target(const std::string& path, const std::string& host = "localhost") const {
    return http::Target{host, path, static_cast<std::uint16_t>(sink.port()), *platform::IpAddr::parse("127.0.0.1")};
  }
};

TEST(HttpSession, NoContentIsAReplyAndARedirectALoss) {
  HttpsServer server;
  const auto tls = http::platform_tls(server.pki.ca_pem);
  ASSERT_TRUE(tls) << tls.error().text;

  const auto ok = http::fetch(server.target("/ok"), *tls, "tolvaran-agent/test (linux)");
  ASSERT_TRUE(ok);
  EXPECT_GT(ok->tls, 0.0);
  EXPECT_DOUBLE_EQ(ok->total, ok->connect + ok->tls + ok->server);
  EXPECT_EQ(server.user_agent, "tolvaran-agent/test (linux)");

  // The redirect leads to `/ok`, so following it would succeed. A failure here shows it is not
  // followed.
  EXPECT_FALSE(http::fetch(server.target("/moved"), *tls, "ua"));
}

TEST(HttpSession, TheCertificateIsCheckedAgainstTheGivenRootAndTheName) {
  HttpsServer server;
  // The system's roots do not know the test authority.
  const auto system = http::platform_tls();
  ASSERT_TRUE(system) << system.error().text;
  EXPECT_FALSE(http::fetch(server.target("/ok"), *system, "ua"));

  const auto tls = http::platform_tls(server.pki.ca_pem);
  ASSERT_TRUE(tls);
  // The certificate names localhost and 127.0.0.1, not this.
  EXPECT_FALSE(http::fetch(server.target("/ok", "example.com"), *tls, "ua"));
  // Opening and connecting work with a malformed name because only the address is needed so far.
  // The name is first rejected in the TLS step.
  auto session = http::open_session(server.target("/ok", "bad name!"), *tls, "ua");
  ASSERT_TRUE(session->connect());
  EXPECT_EQ(session->tls(), std::unexpected(http::SessionError{"invalid dns name"}));
  EXPECT_EQ(http::open_session(server.target("/ok"), *tls, "ua")->send(),
            std::unexpected(http::SessionError{"not connected"}));

  EXPECT_FALSE(http::platform_tls("not a certificate"));
}

}  // namespace
}  // namespace tolvaran
