/*
 * Exercises the wire client in two ways: direct calls to its pure rules (signing text, gzip, URL,
 * address, device id, Retry-After and proxy choice), and real requests sent to servers on the
 * loopback interface. In the second kind a test registers handlers on a sink, starts it, points a
 * client at the sink's URL, and then compares the returned result or error text with what the
 * handlers saw. Handlers run on server threads, so counters shared with them are atomic. Where a
 * signature is checked, a manual clock fixes the timestamp so that the signed text can be rebuilt
 * exactly.
 */
#include "tolvaran/core/wire/client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/gunzip.hpp"
#include "support/loopback_sink.hpp"
#include "support/signed_requests.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using namespace std::chrono_literals;
using wire::Client;
using wire::WireError;
using test_support::gunzip;
using test_support::verifies;

namespace {

// Forwards to the shared helper and adds a default fill, so a call with no argument names the same
// fill throughout these tests.
identity::Identity test_identity(std::uint8_t fill = 3) { return test_support::test_identity(fill); }

// ---- pure functions ----

}  // namespace

// Pins the exact bytes that get signed: label, method, path, seconds and the hex digest of the
// body, joined by newlines with none at the end. The method is passed as "post" and must come out
// as "POST", so a caller's letter case cannot change the signature.
TEST(WireSigning, TheSignedTextAndItsHeader) {
  const std::string body = R"({"reason":"left"})";
  const std::string text = wire::signing_message("post", "/v1/leave", 1700000000, body);
  EXPECT_EQ(text, "tolvaran-v1\nPOST\n/v1/leave\n1700000000\n" + wire::sha256_hex(body));
  EXPECT_EQ(wire::SIGNING_LABEL.size(), 11u);

  auto id = test_identity();
  const std::string header = wire::signature_header(id, "POST", "/v1/leave", 1700000000, body);
  // "ed25519:" is 8 characters and a 64-byte signature in padded base64 is 88, which makes 96. 64
  // bytes leave one over after 21 groups of three, hence 86 characters and then "==".
  EXPECT_EQ(header.size(), 96u);
  EXPECT_THAT(header, testing::MatchesRegex("ed25519:[A-Za-z0-9+/]{86}=="));
  EXPECT_TRUE(verifies(id, header, text));
  // One second of difference in the timestamp must be enough to break verification, which proves
  // that the time is part of what is signed.
  EXPECT_FALSE(verifies(id, header, wire::signing_message("POST", "/v1/leave", 1700000001, body)));
  // Whole seconds, cut; a clock before 1970 reads as 0, and the signed text carries 0.
  EXPECT_EQ(wire::unix_seconds(clock::ManualSource(-5.0, 0.0)), 0);
  // Cutting, not rounding: .999999 of a second must not move the stamp on to 1700000001.
  EXPECT_EQ(wire::unix_seconds(clock::ManualSource(1700000000.999999, 0.0)), 1700000000);
  EXPECT_THAT(wire::signing_message("POST", "/x", wire::unix_seconds(clock::ManualSource(-1.0, 0.0)), ""),
              testing::HasSubstr("\n0\n"));
  // The real clock has no fixed value to compare with, so a lower bound is what can be checked.
  EXPECT_GT(wire::unix_seconds(clock::system()), 1700000000);
}

// Checks the container bytes as well as the round trip. The expected prefix is built with an
// explicit length of 8 because it holds zero bytes; without the length the string would stop after
// the first three.
TEST(WireGzip, OneMemberWithADefaultHeader) {
  std::string text;
  // A line is 34 bytes, so the input is 34000 bytes and the size check below demands a result
  // under 8500. The timestamps differ from line to line, which keeps the input from being one
  // repeated block.
  for (int i = 0; i < 1000; ++i) text += R"({"type":"minute","ts":)" + std::to_string(1700000000 + 60 * i) + "}\n";
  auto z = wire::gzip(text);
  ASSERT_TRUE(z);
  // A gzip member has a 10-byte header and an 8-byte trailer, so anything of 18 bytes or less
  // could not hold compressed data. The assertion also has to come before the prefix is cut out.
  ASSERT_GT(z->size(), 18u);
  EXPECT_LT(z->size(), text.size() / 4);
  // Magic, deflate, no flags (no name), time 0.
  EXPECT_EQ(z->substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(gunzip(*z), text);
  // Empty input must still produce a complete member that unpacks to nothing, not an error or an
  // empty string.
  auto empty = wire::gzip("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(gunzip(*empty), "");
}

TEST(WireRules, CheckSinkUrl) {
  const std::string must = "the sink URL must start with https:// (or http:// for a development sink on the LAN)";
  auto plain = [](std::string host) {
    return "plain http:// is only allowed to a development sink on this machine or the local network (loopback, "
           "RFC 1918, link-local, IPv6 ULA); " +
           host + " is not one \u2014 use https://";
  };
  // A bool in want means the URL is accepted, true for plain http and false for https; a string is
  // the exact error. The bare literals in the table select the string alternative, because
  // variant's converting constructor does not allow a pointer to become a bool.
  struct Case {
    std::string url;
    std::variant<bool, std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://sink.example", false},
      {"  https://sink.example/api  ", false},
      {"https://", false},
      {"HTTPS://x", must},
      {"Http://192.168.1.2", must},
      {"ftp://sink.example", must},
      {"sink.example", must},
      {"", must},
      {"http://localhost:8080/api", true},
      {"http://LocalHost", true},
      {"http://user:pw@10.1.2.3:8080/", true},
      {"http://a@b@127.0.0.1", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://192.168.0.10?x", true},
      {"http://169.254.3.4#frag", true},
      {"http://[::1]:9000/", true},
      {"http://[fe80::1%25eth0]:8080", true},
      {"http://[fd12:3456::1]", true},
      {"http://[fe80::1", true},
      {"http://172.32.0.1", plain("172.32.0.1")},
      {"http://8.8.8.8/api", plain("8.8.8.8")},
      {"http://100.64.0.1", plain("100.64.0.1")},
      {"http://sink.example", plain("sink.example")},
      {"http://localhost.example", plain("localhost.example")},
      {"http://[2001:db8::1]", plain("2001:db8::1")},
      {"http://", "the sink URL has no host"},
      {"http:///path", "the sink URL has no host"},
      {"http://user@:80", "the sink URL has no host"},
  };
  for (const Case& c : cases) {
    auto got = wire::check_sink_url(c.url);
    if (std::holds_alternative<bool>(c.want)) {
      // The streamed got.error() is evaluated only when the assertion fails, so it is not called
      // on a result that holds a value.
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(*got, std::get<bool>(c.want)) << c.url;
    } else {
      // This has to be an ASSERT: the next line reads error(), which needs a result without a
      // value.
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.url;
    }
  }
}

TEST(WireRules, IsLanAddress) {
  for (const char* yes : {"10.0.0.1", "127.0.0.1", "172.16.5.4", "192.168.1.1", "169.254.0.9", "100.64.0.1",
                          "100.127.255.255", "224.0.0.251", "239.255.255.250", "0.0.0.0", "255.255.255.255",
                          "::ffff:192.168.1.1", "::1", "::", "fc00::1", "fd00::1", "fe80::1", "ff02::1"})
    EXPECT_TRUE(wire::is_lan_address(std::string_view(yes))) << yes;
  for (const char* no : {"8.8.8.8", "100.128.0.1", "100.63.255.255", "172.32.0.1", "0.0.0.1", "240.0.0.1",
                         "255.255.255.254", "::ffff:8.8.8.8", "2001:db8::1", "fec0::1", "not an address"})
    EXPECT_FALSE(wire::is_lan_address(std::string_view(no))) << no;
}

// A valid id is "d_" and 26 characters from a set of 32: the digits and the capitals without I, L,
// O and U. The two accepted ids together use the whole set.
TEST(WireRules, ValidDeviceId) {
  EXPECT_TRUE(wire::valid_device_id("d_0123456789ABCDEFGHJKMNPQRS"));
  EXPECT_TRUE(wire::valid_device_id("d_TVWXYZ00000000000000000000"));
  // The first five fail on their last character alone: a lower-case letter, then the four excluded
  // capitals. The others break the prefix, its separator or the length, with 25 and 27 characters
  // on either side of the right one.
  for (const char* bad : {"d_0123456789ABCDEFGHJKMNPQRs", "d_0123456789ABCDEFGHJKMNPQRI", "d_0123456789ABCDEFGHJKMNPQRL",
                          "d_0123456789ABCDEFGHJKMNPQRO", "d_0123456789ABCDEFGHJKMNPQRU", "x_0123456789ABCDEFGHJKMNPQRS",
                          "D_0123456789ABCDEFGHJKMNPQRS", "d_0123456789ABCDEFGHJKMNPQR", "d_0123456789ABCDEFGHJKMNPQRST",
                          "d-0123456789ABCDEFGHJKMNPQRS", ""})
    EXPECT_FALSE(wire::valid_device_id(bad)) << bad;
}

// The value must be a whole decimal number that fits 64 bits, with spaces or tabs around it and at
// most one plus sign in front. One past the maximum gives no value; it neither wraps to 0 nor
// stops at the limit. The date form of the header gives no value either.
TEST(WireRules, RetryAfter) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
  };
  // In the last case the literal is split after \xA0 because a hex escape takes as many hex digits
  // as follow, and would swallow the "12". Those two bytes are a UTF-8 no-break space, which is
  // not trimmed like a plain space.
  for (const Case& c : {Case{"120", 120}, Case{"  120\t", 120}, Case{"+120", 120}, Case{"0", 0},
                        Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709551616", std::nullopt},
                        Case{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"1.5", std::nullopt}, Case{"", std::nullopt}, Case{"  ", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{"++1", std::nullopt},
                        Case{"12 3", std::nullopt}, Case{"12\x01", std::nullopt}, Case{"\xC2\xA0" "12", std::nullopt}})
    EXPECT_EQ(wire::retry_after_seconds(c.value), c.want) << testing::PrintToString(c.value);
}

// The order shown is ALL_PROXY, all_proxy, then the HTTPS pair, then http_proxy. The general
// variables win over the specific ones, and for no_proxy the upper-case name wins too.
TEST(WireRules, ProxyFromTheEnvironmentInOurOrder) {
  using Env = std::map<std::string, std::string>;
  // Stands in for getenv, returning null for a name that is not in the map. That keeps an unset
  // variable distinct from one set to the empty string, and leaves the real environment out of the
  // test.
  auto choose = [](const Env& env) {
    return curl::choose_proxy([&](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_EQ(choose({}).proxy, "");
  EXPECT_EQ(choose({{"http_proxy", "http://h"}, {"HTTPS_PROXY", "http://s"}}).proxy, "http://s");
  EXPECT_EQ(choose({{"all_proxy", "http://a"}, {"HTTPS_PROXY", "http://s"}}).proxy, "http://a");
  EXPECT_EQ(choose({{"ALL_PROXY", "http://A"}, {"all_proxy", "http://a"}}).proxy, "http://A");
  // A variable that is set but empty is passed over and does not end the search, so the
  // lower-priority https_proxy is used.
  EXPECT_EQ(choose({{"ALL_PROXY", ""}, {"https_proxy", "http://s"}}).proxy, "http://s");
  EXPECT_EQ(choose({{"http_proxy", "http://h"}}).proxy, "http://h");
  auto np = choose({{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}});
  EXPECT_EQ(np.no_proxy, "a.example");
  EXPECT_EQ(choose({{"no_proxy", "b.example"}}).no_proxy, "b.example");
}

// ---- against loopback sinks ----

namespace {

using test_support::TestPki;
using test_support::Seen;
using test_support::Sink;

// Fixture for the tests that send real requests; it adds a factory that fills in the build's
// version, system and architecture.
class WireLoopback : public test_support::LoopbackTest {
 protected:
  // Static so that a lambda without captures can call it, as the test with two authorities does.
  // Tests that expect a request to hang pass a deadline shorter than the default.
  static Client client(const std::string& base, std::chrono::milliseconds timeout = 10s,
                       wire::ClientOptions options = {}) {
    return Client::with_timeout(base, build::agent_version, build::os, build::arch, timeout, std::move(options));
  }
};

}  // namespace

// Sends four posts that differ in identity, device id and compression, then checks what arrived.
// The order of the posts fixes the indexes into the recorded requests: leave, enrol, pair, ingest.
TEST_F(WireLoopback, SignedRequestsCarryTheirHeadersAndVerify) {
  Sink sink;
  sink.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    res.set_content(R"({"left":true})", "application/json");
  });
  sink.start();

  auto id = test_identity();
  // Signatures are dated by the clock given, in whole seconds.
  const clock::ManualSource clocks(1700000123.75, 0.0);
  // The trailing slashes are removed from the base, so joining "/v1/leave" gives "/api/v1/leave"
  // with no doubled slash. The client is given a pointer to the clock, so the clock is declared
  // first and outlives it.
  auto c = client(sink.url() + "/api///", 10s, wire::ClientOptions{.root_ca_pem = {}, .clock = &clocks});
  EXPECT_EQ(c.base(), sink.url() + "/api");
  EXPECT_EQ(c.user_agent(), fmt::format("tolvaran-agent/{} ({}; {})", build::agent_version, build::os, build::arch));

  const std::string body = R"({"reason":"left"})";
  auto leave = c.post("/v1/leave", body, "application/json", false, &id, "d_0123456789ABCDEFGHJKMNPQRS");
  ASSERT_TRUE(leave) << leave.error().text();
  EXPECT_EQ(leave->status, 200);
  EXPECT_EQ(leave->body, R"({"left":true})");
  EXPECT_FALSE(leave->retry_after);

  // Signed but with no device id: nullopt must leave the X-Device-Id header out altogether.
  auto enrol = c.post("/v1/enrol", "{}", "application/json", false, &id, std::nullopt);
  ASSERT_TRUE(enrol);
  // A null identity turns signing off, and the timestamp header goes with the signature.
  auto pair = c.post("/v1/pair", "{}", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(pair);
  auto z = wire::gzip("{\"type\":\"minute\"}\n");
  auto ingest = c.post("/v1/ingest", *z, "application/x-ndjson", true, &id, "d_0123456789ABCDEFGHJKMNPQRS");
  ASSERT_TRUE(ingest);

  auto seen = sink.seen();
  // The elements are indexed right below, so a wrong count has to end the test here.
  ASSERT_EQ(seen.size(), 4u);
  const Seen& l = seen[0];
  EXPECT_EQ(l.method, "POST");
  EXPECT_EQ(l.path, "/api/v1/leave");
  EXPECT_EQ(l.body, body);
  EXPECT_EQ(l.header("Content-Type"), "application/json");
  EXPECT_EQ(l.header("User-Agent"), c.user_agent());
  EXPECT_EQ(l.header("X-Timestamp"), "1700000123");
  EXPECT_EQ(l.header("X-Device-Id"), "d_0123456789ABCDEFGHJKMNPQRS");
  EXPECT_FALSE(l.has("Content-Encoding"));
  const std::string sig = l.header("X-Signature");
  EXPECT_THAT(sig, testing::MatchesRegex("ed25519:[A-Za-z0-9+/]{86}=="));
  // Taking off the 8 characters of "ed25519:" leaves the 88 of base64.
  EXPECT_EQ(sig.size() - 8, 88u);
  // The signed text names the request path, not the sink's own /api prefix.
  EXPECT_TRUE(verifies(id, sig, "tolvaran-v1\nPOST\n/v1/leave\n1700000123\n" + wire::sha256_hex(body)));

  const Seen& e = seen[1];
  EXPECT_TRUE(e.has("X-Signature"));
  EXPECT_TRUE(e.has("X-Timestamp"));
  EXPECT_FALSE(e.has("X-Device-Id"));
  // The text is rebuilt with 1700000123, so this also shows that the .75 was dropped before
  // signing, just as in the header.
  EXPECT_TRUE(verifies(id, e.header("X-Signature"), wire::signing_message("POST", "/v1/enrol", 1700000123, "{}")));

  const Seen& p = seen[2];
  EXPECT_FALSE(p.has("X-Signature"));
  EXPECT_FALSE(p.has("X-Timestamp"));
  EXPECT_FALSE(p.has("X-Device-Id"));

  const Seen& i = seen[3];
  EXPECT_EQ(i.header("Content-Encoding"), "gzip");
  EXPECT_EQ(i.header("Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(i.has("X-Device-Id"));
  // The signature covers the bytes sent: the compressed body. (The server decompresses it.)
  EXPECT_EQ(i.body, "{\"type\":\"minute\"}\n");
  EXPECT_TRUE(verifies(id, i.header("X-Signature"), wire::signing_message("POST", "/v1/ingest", 1700000123, *z)));
}

// Tests the cap from both sides, with a body of exactly ANSWER_CAP bytes and one a single byte
// longer, and then with a body far too large to be buffered by accident.
TEST_F(WireLoopback, AnAnswerIsCappedWhileItIsRead) {
  Sink sink;
  // Written on a server thread and read by the test, hence atomic.
  std::atomic<std::size_t> served{0};
  const std::size_t huge = 64u << 20;
  sink.server().Post("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(wire::ANSWER_CAP, 'x'), "application/octet-stream");
  });
  sink.server().Post("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(wire::ANSWER_CAP + 1, 'x'), "application/octet-stream");
  });
  sink.server().Post("/huge", [&](const httplib::Request&, httplib::Response& res) {
    // The server calls this repeatedly with the current offset and the bytes still to send. A call
    // writes at most 64 KiB, and returning false after a failed write ends the response once the
    // client has gone away.
    res.set_content_provider(huge, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& out) {
                               std::string chunk(std::min<std::size_t>(length, 65536), 'y');
                               if (!out.write(chunk.data(), chunk.size())) return false;
                               // Stores the end position reached, not a sum, so after the first
                               // chunk it reads 65536.
                               served = offset + chunk.size();
                               return true;
                             });
  });
  sink.start();
  auto c = client(sink.url());

  auto exact = c.post("/exact", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), wire::ANSWER_CAP);

  // The cap is spelled out as 1048576 here, so changing ANSWER_CAP means changing this sentence as
  // well.
  const std::string sentence =
      "could not decode the sink's answer: the sink's answer is larger than 1048576 bytes; not read";
  auto over = c.post("/over", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is<WireError::Decode>());
  EXPECT_EQ(over.error().text(), sentence);

  auto big = c.post("/huge", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), sentence);
  sink.stop();
  // Reading stopped at the cap: what the server could push is bounded by socket buffers.
  EXPECT_LT(served.load(), huge / 4);
}

// The cap must apply to the decoded size. If it counted only the bytes received, the second answer
// would pass it and expand to 4194304 bytes in memory.
TEST_F(WireLoopback, GzipAnswersAreDecodedAndCappedAfterDecoding) {
  Sink sink;
  const std::string text = R"({"accepted":3})";
  sink.server().Post("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(*wire::gzip(text), "application/octet-stream");
  });
  sink.server().Post("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(*wire::gzip(std::string(4u << 20, '0')), "application/octet-stream");
  });
  sink.start();
  auto c = client(sink.url());
  auto small = c.post("/small", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->body, text);
  // A few kilobytes on the wire, 4 MiB once decoded: over the cap.
  auto bomb = c.post("/bomb", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().is<WireError::Decode>());
}

// Shares one client between 8 threads without any locking by the callers. Each thread sends 5
// bodies, so 40 good answers are expected.
TEST_F(WireLoopback, OneClientServesManyThreadsAtOnce) {
  Sink sink;
  // Set before the server starts, so that it has a worker for each of the 8 client threads and can
  // handle their requests side by side.
  sink.server().new_task_queue = [] { return new httplib::ThreadPool(8); };
  sink.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The short pause holds requests open long enough to overlap.
    std::this_thread::sleep_for(5ms);
    res.set_content(req.body, "application/json");
  });
  sink.start();
  auto c = client(sink.url());
  auto id = test_identity();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The thread and loop numbers make every body different, for example {"t":3,"i":2}. The
        // handler echoes it, so an answer delivered to the wrong thread would fail the comparison
        // below. Doubled braces are fmt's way of writing a literal one.
        const std::string body = fmt::format("{{\"t\":{},\"i\":{}}}", t, i);
        auto r = c.post("/v1/ingest", body, "application/json", false, &id, "d_0123456789ABCDEFGHJKMNPQRS");
        if (r && r->status == 200 && r->body == body) ++good;
      }
    });
  }
  // The joins must come before the count is read, or requests still running would be missed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// The target of the redirect also answers and counts, with a valid body for both methods. A
// followed redirect would therefore show up as an extra request and as a success.
TEST_F(WireLoopback, RedirectsAreNeverFollowed) {
  Sink sink;
  std::atomic<int> requests{0};
  sink.server().Post("/v1/leave", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_redirect("/elsewhere", 302);
  });
  sink.server().Get("/v1/version", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_redirect("/elsewhere", 302);
  });
  sink.server().Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  sink.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"latest":"9.9.9"})", "application/json");
  });
  sink.start();
  auto c = client(sink.url());
  auto id = test_identity();

  // post hands the 302 back as an ordinary answer; answer_error is what turns it into an error.
  auto answer = c.post("/v1/leave", "{}", "application/json", false, &id, "d_0123456789ABCDEFGHJKMNPQRS");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(requests.load(), 1);
  auto err = wire::answer_error(*answer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "sink answered 302: redirect refused: the sink must answer at the signed path");

  // fetch_version judges the status itself and returns the error directly, with a shorter text
  // than the one for signed posts. The count of 2 shows one request for each call.
  auto version = c.fetch_version(sink.url() + "/v1/version?platform=linux&arch=x86_64");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().text(), "sink answered 302: redirect refused");
  EXPECT_EQ(requests.load(), 2);
}

// Holds every POST without answering until released (at the latest when it goes). The state is
// shared with the handler, so a server thread still waking up never touches a destroyed lock.
class StallingPosts {
 public:
  explicit StallingPosts(Sink& sink) : state_(std::make_shared<State>()) {
    // Captures a copy of the shared pointer instead of this, so the handler keeps the lock and
    // flag alive after the object is gone. The handler must be registered before the sink is
    // started.
    sink.server().Post(".*", [state = state_](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(state->m);
      // The predicate covers a release that came before the wait began as well as spurious
      // wake-ups. The 20 s limit frees the server thread even if nobody releases it.
      state->cv.wait_for(lock, 20s, [&] { return state->released; });
      res.set_content("{}", "application/json");
    });
  }
  // In the tests this object is declared after the sink, so it is destroyed first and lets held
  // handlers go before the sink is torn down.
  ~StallingPosts() { release(); }
  void release() {
    {
      // The flag is changed under the lock; otherwise a handler could test it, miss the
      // notification and then sleep until its own limit.
      std::lock_guard lock(state_->m);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// The handler would hold the answer for up to 20 s, so ending near 2 s can only be the client's
// own deadline.
TEST_F(WireLoopback, AStalledSinkEndsAtTheDeadline) {
  Sink sink;
  StallingPosts stall(sink);
  sink.start();
  auto c = client(sink.url(), 2s);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.post("/v1/ingest", "x", "application/x-ndjson", false, nullptr, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  stall.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<WireError::NetworkFailure>());
  EXPECT_THAT(r.error().text(), testing::StartsWith("network: "));
  // The lower bound rules out an early failure for some other reason, with 100 ms left for timer
  // slack.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

// libcurl takes a timeout of 0 to mean no limit at all. Passing such a deadline straight through
// would leave the request waiting on the stalled handler, far past the 3 s allowed here.
TEST_F(WireLoopback, AZeroOrNegativeDeadlineStillEndsTheRequest) {
  Sink sink;
  StallingPosts stall(sink);
  sink.start();
  for (auto deadline : {0ms, -5ms}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client(sink.url(), deadline).post("/v1/ingest", "x", "application/x-ndjson", false, nullptr, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << deadline.count();
    EXPECT_TRUE(r.error().is<WireError::NetworkFailure>());
    EXPECT_LT(took, 3s) << deadline.count();
  }
  stall.release();
}

// Starting and then stopping a sink gives a port that was just in use and now has no listener. The
// URL is copied before the stop.
TEST_F(WireLoopback, NothingListeningIsANetworkFailure) {
  Sink sink;
  sink.start();
  const std::string url = sink.url();
  sink.stop();
  auto r = client(url, 2s).post("/v1/pair", "{}", "application/json", false, nullptr, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), testing::StartsWith("network: "));
}

// Covers 429, 503 and 200. The field is filled from the header alone, and a dated value leaves it
// empty without failing the request.
TEST_F(WireLoopback, RetryAfterIsReadWhateverTheStatus) {
  Sink sink;
  sink.server().Post("/limited", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", " 5 ");
  });
  sink.server().Post("/dated", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
  });
  sink.server().Post("/ok", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "0");
    res.set_content("{}", "application/json");
  });
  sink.start();
  auto c = client(sink.url());
  auto limited = c.post("/limited", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->retry_after, 5u);
  EXPECT_EQ(wire::answer_error(*limited)->text(), "rate limited, retry after 5 s");
  auto dated = c.post("/dated", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(dated);
  EXPECT_FALSE(dated->retry_after);
  auto ok = c.post("/ok", "", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(ok);
  // 0 is a real value here and must stay distinct from a missing header.
  EXPECT_EQ(ok->retry_after, 0u);
}

// A line break inside the value would end the X-Device-Id line and make "X-Evil: 1" a header of
// its own. The check covers unsigned requests too, since no identity is given, and the error names
// the header without repeating its value.
TEST_F(WireLoopback, AHeaderValueThatCouldForgeHeadersIsNeverSent) {
  Sink sink;
  std::atomic<int> requests{0};
  sink.server().Post(".*", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  sink.start();
  auto r = client(sink.url()).post("/v1/leave", "{}", "application/json", false, nullptr,
                                   "d_X\r\nX-Evil: 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network: the X-Device-Id header holds a character that cannot be sent");
  EXPECT_EQ(requests.load(), 0);
}

// One handler plays several sinks, chosen by the kind parameter in the query, and fetch_version
// must turn each answer into a version or an exact error.
TEST_F(WireLoopback, VersionAnswers) {
  Sink sink;
  sink.server().Get("/v1/version", [&](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    const std::string kind = req.get_param_value("kind");
    if (kind == "ok") res.set_content(R"({"latest":"0.2.0","sha256":null})", "application/json");
    else if (kind == "empty") res.status = 204;
    else if (kind == "big") res.set_content(std::string(65537, ' '), "application/json");
    else if (kind == "missing") res.set_content(R"({"sha256":"x"})", "application/json");
    else if (kind == "none") {
      res.status = 404;
      res.set_content(R"({"error":"no_release"})", "application/json");
    } else if (kind == "limited") {
      res.status = 429;
      res.set_header("Retry-After", "7");
    }
  });
  sink.start();
  auto c = client(sink.url());
  auto url = [&](const std::string& kind) { return sink.url() + "/v1/version?kind=" + kind; };

  auto ok = c.fetch_version(url("ok"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->latest, "0.2.0");
  // A JSON null for sha256 is accepted and reads as no value, whereas a missing latest is an
  // error.
  EXPECT_FALSE(ok->sha256);
  EXPECT_EQ(c.fetch_version(url("empty")).error().text(), "could not decode the sink's answer: unexpected version response");
  EXPECT_EQ(c.fetch_version(url("big")).error().text(),
            "could not decode the sink's answer: the version answer is over 64 KiB; not read");
  EXPECT_EQ(c.fetch_version(url("missing")).error().text(), "could not decode the sink's answer: missing field `latest`");
  auto none = c.fetch_version(url("none"));
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is<WireError::SinkAnswered>());
  // The text comes from the "error" field of the JSON body, not from the status.
  EXPECT_EQ(none.error().get<WireError::SinkAnswered>()->text, "no_release");
  // This query never reads Retry-After.
  EXPECT_EQ(c.fetch_version(url("limited")).error().text(), "rate limited, retry after 60 s");

  // The first recorded request is the "ok" one. It carries the usual User-Agent but no signature
  // or device id, because a version query is given no identity.
  const Seen s = sink.seen().at(0);
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.header("User-Agent"), c.user_agent());
  EXPECT_FALSE(s.has("X-Signature"));
  EXPECT_FALSE(s.has("X-Device-Id"));
}

// Two sinks answer with different bodies, so the body shows which way a request went.
TEST_F(WireLoopback, TheProxyComesFromTheEnvironmentInOurOrder) {
  Sink proxy;
  proxy.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxy.record(req);
    res.set_content(R"({"via":"proxy"})", "application/json");
  });
  proxy.start();
  Sink direct;
  direct.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    direct.record(req);
    res.set_content(R"({"via":"direct"})", "application/json");
  });
  direct.start();

  // libcurl itself would take the lower-case http_proxy first; our order takes ALL_PROXY.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The client is made after the variables are set, here and below, so it sees the settings under
  // test.
  setenv("ALL_PROXY", proxy.url().c_str(), 1);
  auto via = client(direct.url()).post("/v1/pair", "{}", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(via->body, R"({"via":"proxy"})");
  ASSERT_EQ(proxy.seen().size(), 1u);
  // A plain http request through a proxy carries the full URL in its request line, and that is how
  // the proxy learns the destination.
  EXPECT_EQ(proxy.seen()[0].target, direct.url() + "/v1/pair");

  // ALL_PROXY is still set at this point, so a direct answer proves that the exemption takes
  // precedence over it.
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto exempt = client(direct.url()).post("/v1/pair", "{}", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(exempt) << exempt.error().text();
  EXPECT_EQ(exempt->body, R"({"via":"direct"})");
}

// Falling back to another route would send the request somewhere the settings did not ask for, so
// a refused option must end it with an error that names the setting.
TEST_F(WireLoopback, AProxySettingLibcurlRefusesFailsTheRequestWithASentence) {
  Sink sink;
  sink.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    res.set_content("{}", "application/json");
  });
  sink.start();
  // libcurl refuses a text option longer than 8000000 bytes and would then keep its own choice.
  const std::string too_long = "http://" + std::string(8'000'001, 'p');
  const struct {
    const char* variable;
    const char* sentence;
  } cases[] = {{"ALL_PROXY", "libcurl refused the proxy: "},
               {"NO_PROXY", "libcurl refused the hosts reached without a proxy: "}};
  for (const auto& c : cases) {
    setenv(c.variable, too_long.c_str(), 1);
    auto sent = client(sink.url()).post("/v1/pair", "{}", "application/json", false, nullptr, std::nullopt);
    // Cleared before the assertions because a failing ASSERT leaves the test at once. It also
    // makes the second round run with NO_PROXY alone.
    unsetenv(c.variable);
    ASSERT_FALSE(sent) << c.variable;
    EXPECT_THAT(sent.error().text(), testing::HasSubstr(c.sentence)) << c.variable;
  }
  EXPECT_TRUE(sink.seen().empty());
}

// The same server is called with and without its authority among the roots, so the roots given are
// what decides between success and failure.
TEST_F(WireLoopback, TlsIsVerifiedAgainstTheRootsGiven) {
  // Declared before the key files and the sink that use it, so the directory is removed last.
  const test_support::TempDir dir("tolvaran-pki");
  TestPki pki(dir.path());
  Sink sink(std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str()));
  // An SSL server that could not load its certificate or key is not valid; stopping here keeps
  // that from looking like a client failure later.
  ASSERT_TRUE(sink.server().is_valid());
  sink.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    res.set_content(R"({"left":true})", "application/json");
  });
  sink.start();

  auto id = test_identity();
  auto trusted = client(sink.url("https"), 10s, wire::ClientOptions{.root_ca_pem = pki.ca_pem});
  auto ok = trusted.post("/v1/leave", "{}", "application/json", false, &id, "d_0123456789ABCDEFGHJKMNPQRS");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);

  // The system's public roots do not know the test authority.
  auto untrusted = client(sink.url("https")).post("/v1/leave", "{}", "application/json", false, &id, std::nullopt);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is<WireError::NetworkFailure>());
  EXPECT_THAT(untrusted.error().text(), testing::HasSubstr("certificate"));
  // The one request is the accepted one. The refused connection ended in the handshake, before any
  // HTTP was sent.
  EXPECT_EQ(sink.seen().size(), 1u);
  sink.stop();
}

TEST_F(WireLoopback, RootsLibcurlRefusesStopTheRequestBeforeItIsSent) {
  const test_support::TempDir dir("tolvaran-pki");
  TestPki pki(dir.path());
  Sink sink(std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str()));
  std::atomic<int> requests{0};
  sink.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  sink.start();

  // libcurl takes no option text or blob past 8000000 bytes. A request whose roots were refused
  // is not sent at all, neither without roots nor with the library's own.
  std::string too_long = pki.ca_pem;
  while (too_long.size() <= 8000000) too_long += pki.ca_pem;
  auto c = client(sink.url("https"), 10s, wire::ClientOptions{.root_ca_pem = too_long});
  // The second round uses the same client, to show that a refusal is not forgotten after the first
  // request.
  for (int i = 0; i < 2; ++i) {
    auto r = c.post("/v1/leave", "{}", "application/json", false, nullptr, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<WireError::NetworkFailure>());
    // The part after the second colon is libcurl's own text for a bad function argument.
    EXPECT_EQ(r.error().text(), "network: libcurl refused the root certificates: A libcurl function was given a bad argument");
  }
  // The version query goes through the same check, so it cannot be a way around the refused roots.
  auto version = c.fetch_version(sink.url("https") + "/v1/version");
  ASSERT_FALSE(version);
  EXPECT_THAT(version.error().text(), testing::HasSubstr("libcurl refused the root certificates"));
  EXPECT_EQ(requests.load(), 0);

  // The same sink with roots libcurl takes answers.
  auto fine = client(sink.url("https"), 10s, wire::ClientOptions{.root_ca_pem = pki.ca_pem})
                  .post("/v1/leave", "{}", "application/json", false, nullptr, std::nullopt);
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(requests.load(), 1);
}

// Given roots reach libcurl as a file of their own per distinct set: two authorities in one
// process each trust only their own sink, whichever was given first, and a set given again
// (a second client) is the same file.
TEST_F(WireLoopback, EachSetOfGivenRootsTrustsOnlyItsOwnAuthority) {
  const test_support::TempDir first_dir("tolvaran-pki"), second_dir("tolvaran-pki");
  TestPki first_pki(first_dir.path()), second_pki(second_dir.path());
  Sink first(std::make_unique<httplib::SSLServer>(first_pki.cert_file.c_str(), first_pki.key_file.c_str()));
  Sink second(std::make_unique<httplib::SSLServer>(second_pki.cert_file.c_str(), second_pki.key_file.c_str()));
  for (Sink* sink : {&first, &second}) {
    sink->server().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    sink->start();
  }
  // Makes a new client for each call, so nothing carries over from one call to the next inside a
  // client object.
  const auto post = [](const Sink& sink, const std::string& roots) {
    return client(sink.url("https"), 10s, wire::ClientOptions{.root_ca_pem = roots})
        .post("/v1/leave", "{}", "application/json", false, nullptr, std::nullopt);
  };
  // Round 0 introduces both sets; round 1 repeats the calls when both have already been used, with
  // the crossed requests of round 0 in between.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto own_first = post(first, first_pki.ca_pem);
    EXPECT_TRUE(own_first) << own_first.error().text();
    const auto own_second = post(second, second_pki.ca_pem);
    EXPECT_TRUE(own_second) << own_second.error().text();
    const auto crossed = post(second, first_pki.ca_pem);
    ASSERT_FALSE(crossed);
    EXPECT_THAT(crossed.error().text(), testing::HasSubstr("certificate"));
    EXPECT_FALSE(post(first, second_pki.ca_pem));
  }
}

// Answers one request on a loopback socket with an empty 200 and gives the request's head and
// body exactly as they arrived (the HTTP server above drops header lines with empty values).
class RawSink {
 public:
  RawSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure the constructor returns with no thread started and port_ still 0, which is why
    // the later joins test joinable first.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A client that stops sending partway would otherwise block recv for good; after 5 s the
      // read fails and the loop ends with what has arrived.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      for (;;) {
        // TCP may split the request anywhere, so completeness is worked out again after each read:
        // the head up to its blank line, 4 bytes for that line, then as many as Content-Length
        // gives. With a length of 0 the request is complete once the blank line is in.
        auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = got.find("Content-Length: ");
          // "Content-Length: " is 16 characters, and stoul stops at the carriage return after the
          // digits. With no such header the body counts as empty.
          std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + want) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_ = got;
      // The array includes a terminating zero, which the send leaves off by using one byte less
      // than its size.
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // If no client ever connected, the thread is still inside accept; on Linux, shutting down the
  // listening socket wakes it with an error. The descriptor is closed only after the join, so its
  // number cannot be reused while the thread may still be using it.
  ~RawSink() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request, once the answer has been sent.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Needs the raw bytes, because an empty header value and a missing one must be told apart.
TEST_F(WireLoopback, AnEmptyBodyAndAnEmptyDeviceIdAreSentAsGiven) {
  RawSink sink;
  auto id = test_identity();
  const clock::ManualSource clocks(1700000000.0, 0.0);
  auto c = client(sink.url(), 5s, wire::ClientOptions{.root_ca_pem = {}, .clock = &clocks});
  // A default-made view has no data pointer at all; the body is still the empty one.
  auto r = c.post("/v1/leave", std::string_view{}, "application/json", false, &id, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  const std::string request = sink.request();
  EXPECT_THAT(request, testing::StartsWith("POST /v1/leave HTTP/1.1\r\n"));
  EXPECT_THAT(request, testing::HasSubstr("\r\nContent-Length: 0\r\n"));
  // Nothing may follow the colon. libcurl drops a custom header written as a name and a bare
  // colon, so sending an empty value takes deliberate handling in the client.
  EXPECT_THAT(request, testing::HasSubstr("\r\nX-Device-Id:\r\n"));
  EXPECT_THAT(request, testing::EndsWith("\r\n\r\n"));
  // Ed25519 signatures are deterministic, so signing the same text again gives the same header and
  // the two can be compared as strings. This relies on the fixed clock above.
  const std::string sig = wire::signature_header(id, "POST", "/v1/leave", 1700000000, "");
  EXPECT_THAT(request, testing::HasSubstr("\r\nX-Signature: " + sig + "\r\n"));
}
