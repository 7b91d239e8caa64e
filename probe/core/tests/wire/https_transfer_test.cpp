// The speed check's real transfer against loopback services on port 443 (uploads and first
// requests go nowhere else), each in a network namespace the test makes: the well-behaved
// stand-in for the speed-test service (cpp-httplib, in a process of its own), and a raw TLS
// peer that misbehaves on purpose. The test authority goes in through the transfer's
// constructor. Also the HTTP probe's thread against a loopback HTTPS server.
#include <httplib.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_sink.hpp"
#include "support/probe_netns.hpp"
#include "support/speed_service.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "support/thread_count.hpp"
#include "tolvaran/core/wire/https_transfer.hpp"
#include "tolvaran/core/platform/linux/tls_stream.hpp"
#include "tolvaran/core/probe/reach.hpp"

namespace tolvaran {
namespace {

using namespace std::chrono_literals;
using probe::content::Failure;
using probe::content::HttpTransfer;
using probe::content::TransferError;
using testing::Failures;

constexpr const char* user_agent = "tolvaran-agent/test (linux; x86_64)";

// Requests go straight to the loopback service.
void clear_proxy() {
  // Environment names are case-sensitive, so both spellings are cleared; a proxy left in the
  // environment would take the requests away from the loopback service.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    ::unsetenv(name);
  }
}

// Gives text for a success as well, because the message passed to f.check is built before the
// check is known to hold or fail.
template <class T>
std::string told(const std::expected<T, TransferError>& r) {
  return r ? std::string("no error") : r.error().text;
}

// The word for a success, "no error", is none of the words the tests expect. A comparison such as
// word(cut) == "reset" therefore also fails when the transfer wrongly succeeds, and needs no
// separate test for an error.
template <class T>
std::string word(const std::expected<T, TransferError>& r) {
  return r ? std::string("no error") : Failure::of(r.error()).word();
}

TEST(HttpsTransfer, AgainstTheLoopbackService) {
  test_support::TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    clear_proxy();
    test_support::SpeedService service(pki);
    // Ends the body at the first failure, since without a service every later check would fail for
    // the same cause.
    if (!service.ok()) return f.check(false, "the loopback service did not start");
    auto transfer = std::make_shared<HttpTransfer>(user_agent, pki.ca_pem);

    const auto down = transfer->download("https://localhost/__down?bytes=1000000", 5s);
    f.check(down && down->bytes == 1'000'000 && down->took > 0ns, "a download counts its body: " + told(down));
    // An answer other than success arrives as an error that still carries its status, and the word
    // is built from that: 404 becomes "http-404".
    const auto missing = transfer->download("https://localhost/nothing", 5s);
    f.check(!missing && missing.error().status == probe::content::HttpStatus{404} && word(missing) == "http-404",
            "a download answered 404 is http-404: " + told(missing));
    // Broken off after 1 MB of 8: libcurl's partial answer, hence "reset"; the process lives on.
    const auto cut = transfer->download("https://localhost/__down?bytes=8000000&cut=1000000", 5s);
    f.check(word(cut) == "reset", "a download cut mid-body is reset: " + told(cut));

    const auto up = transfer->upload("https://localhost/__up", 2'000'000, 5s);
    f.check(up && up->bytes == 2'000'000 && up->to_send > 0ns, "an upload is sent and answered: " + told(up));
    // The word itself is just "http-429"; the "up:" in front is put on here by the test.
    const auto refused = transfer->upload("https://localhost/up429", 300'000, 5s);
    f.check(!refused && refused.error().text == "answered 429" && "up:" + word(refused) == "up:http-429",
            "an upload answered 429 is up:http-429: " + told(refused));

    // Reaching the limit of 4096 bytes counts as a success with a shortened text, not as an error,
    // so the page must hold a value.
    const auto page = transfer->fetch_text("https://localhost/long", 5s, 4096);
    f.check(page && *page == std::string(4096, 'a'), "a fetch keeps only the first 4096 bytes: " + told(page));
    const auto reached = probe::reach::check(*transfer, "localhost");
    f.check(reached.second == probe::reach::Verdict::open && reached.first &&
                reached.first->ip == "127.0.0.1",
            "the trace page proves the service open");

    // The sum is compared without a tolerance, so the total has to be derived from the three
    // phases and not timed on its own. The DNS time is kept apart and is not part of the total.
    const auto phases = transfer->first_request("localhost", "/__down?bytes=1024");
    f.check(phases && phases->tls > 0.0 && phases->total == phases->connect + phases->tls + phases->server &&
                phases->dns_ms >= 0.0,
            "the first request is timed by phase");

    // A whole check, small: four 1 MB downloads, three rounds of two 300 kB uploads.
    probe::content::Sizing sizing;
    sizing.down_max = 1'000'000;
    sizing.up_max = 300'000;
    // Starts at 0 and is handed to the check, which moves it on as it runs; 3 is the value it must
    // leave behind.
    std::atomic<std::uint8_t> phase{0};
    const auto check = probe::content::content_test_with(transfer, "localhost", sizing, [] { return clock::wall_now(); }, phase);
    f.check(check.ok && check.down_mbps && check.up_mbps && !check.failure, "a check against the service succeeds: " +
                                                                               check.failure.value_or("no failure"));
    // 4 x 1,000,000 down and 6 x 300,000 up make 5,800,000. The equality is exact, so the trace
    // page and the first request must add nothing to the count.
    f.check(check.bytes == 4'000'000u + 6u * 300'000u, "the check counts every byte: " + std::to_string(check.bytes));
    f.check(check.trace && check.trace->ip == "127.0.0.1" && check.trace->country == "DE", "the check reads the trace");
    f.check(check.phases.has_value() && phase.load() == 3, "the check has its phases and ends at load phase 3");

    // The system's roots do not know the test authority: a TLS failure, word "other".
    HttpTransfer untrusting(user_agent);
    const auto unknown = untrusting.download("https://localhost/__down?bytes=10", 5s);
    f.check(!unknown && unknown.error().curl && unknown.error().curl->cause == wire::CurlCause::tls &&
                word(unknown) == "other",
            "a download from an unknown authority fails its TLS check: " + told(unknown));
    const auto unknown_up = untrusting.upload("https://localhost/__up", 10, 5s);
    f.check(word(unknown_up) == "other", "an upload to an unknown authority fails its TLS check: " + told(unknown_up));

    // No resolver answers in this namespace.
    f.check(probe::reach::check(*transfer, "speed.invalid").second == probe::reach::Verdict::unresolved,
            "a host that does not resolve is unresolved");
  });
}

// A TLS server on port 443 of every loopback address (a dual-stack socket) that serves one
// connection at a time by the request's path:
//   /silent   reads the body, then closes without a word
//   /cut      reads 100 kB of the body, then closes
//   /stall    reads nothing for a second, then closes
//   /garbage  reads the body, answers "HELLO"
//   else      reads the body, answers 200
class RawPeer {
 public:
  // Each early return leaves ok_ false and no thread running. The destructor copes with whichever
  // part was built: it joins only a joinable thread and frees only credentials that are not null.
  explicit RawPeer(const test_support::TestPki& pki) {
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0) {
      // Keeps the destructor from freeing credentials that were never allocated. When the key pair
      // fails to load below, the pointer stays set, so they are freed there.
      credentials_ = nullptr;
      return;
    }
    if (gnutls_certificate_set_x509_key_file(credentials_, pki.cert_file.c_str(), pki.key_file.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      return;
    }
    listener_ = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int zero = 0, one = 1;
    ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(443);
    sa.sin6_addr = in6addr_any;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.get(), 8) != 0) {
      return;
    }
    // Set before the thread starts, which comes last: by then the socket is listening, so a client
    // that connects before the first accept waits in the backlog instead of being refused.
    ok_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the thread may be inside serve(), which uses credentials_, so it is told to
  // stop and joined before they are freed. The join lasts until the connection being served is
  // done.
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  }
  // When this is false no thread serves port 443, and a test should give up.
  bool ok() const { return ok_; }
  // Whether the last connection came over IPv6 proper (not an IPv4 address mapped into it).
  bool last_was_v6() const { return last_v6_; }

 private:
  // Polls for at most 50 ms at a time so that an idle peer soon sees stop_; a plain blocking
  // accept would leave the destructor waiting for a client that never comes.
  void loop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      // Owns the connection for this turn of the loop, so the socket is closed only after serve()
      // has returned.
      UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
      if (!fd) continue;
      last_v6_ = !IN6_IS_ADDR_V4MAPPED(&from.sin6_addr);
      serve(fd.get());
    }
  }

  // Handles one connection from handshake to answer on the peer's single thread; the next client
  // waits in the backlog until this returns.
  void serve(int fd) {
    // Limits of 2 s, so that a client that goes quiet does not hold the only thread, and with it
    // the destructor's join.
    platform::tls::set_io_limits(fd, 2s, 2s);
    auto stream = platform::tls::Stream::server(credentials_, fd);
    if (!stream) return;
    std::string got;
    if (stream->handshake() == 0) got = read_head(*stream);
    // For "POST /cut HTTP/1.1" dropping five characters leaves "/cut HTTP/1.1". The version stays
    // on the end, which is why the paths below are matched with starts_with.
    const std::string path = got.substr(0, got.find('\r')).substr(5);
    // The name is matched in exactly this spelling, and 16 is its length with the colon and space.
    // Without the header the length is 0 and no body is waited for.
    const auto length_at = got.find("Content-Length: ");
    std::uint64_t length = length_at == std::string::npos ? 0 : std::strtoull(got.c_str() + length_at + 16, nullptr, 10);
    const std::size_t head_end = got.find("\r\n\r\n");
    // read_head() may already have taken the start of the body. With the blank line at offset 196
    // and 500 bytes read, 500 - 196 - 4 = 300 body bytes are counted here and not waited for
    // again.
    std::uint64_t body_seen = head_end == std::string::npos ? 0 : got.size() - head_end - 4;
    if (path.starts_with("/stall")) {
      // Must outlast the 900 ms that the stall check allows; an earlier close would end the upload
      // before its deadline could be shown to do so.
      std::this_thread::sleep_for(1s);
    } else {
      // For a /cut body of 20,000,000 bytes this is 100,000; a shorter body is read whole.
      const std::uint64_t want = path.starts_with("/cut") ? std::min<std::uint64_t>(length, 100'000) : length;
      char chunk[16384];
      // Ends when enough has arrived or when a read gives 0 or less. The last read can go past the
      // wanted amount by part of a chunk, so /cut stops at roughly 100 kB, not exactly there.
      for (long n = 0; body_seen < want && (n = stream->read(chunk, sizeof chunk)) > 0;) body_seen += static_cast<std::uint64_t>(n);
      std::string answer;
      if (path.starts_with("/garbage")) answer = "HELLO\r\n";
      else if (!path.starts_with("/silent") && !path.starts_with("/cut"))
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // With no answer, stream->close() is skipped as well, and the connection ends when loop()
      // drops its descriptor. The upload to /silent must report that as unexpected_eof.
      if (!answer.empty()) {
        stream->write_all(answer.data(), answer.size());
        stream->close();
      }
    }
  }

  // Returns whatever came up to a close or error, and possibly body bytes after the blank line.
  // The size is tested before each read, so the result can exceed 16384 by almost one chunk.
  static std::string read_head(platform::tls::Stream& stream) {
    std::string got;
    char chunk[4096];
    long n = 0;
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 16384 && (n = stream.read(chunk, sizeof chunk)) > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  gnutls_certificate_credentials_t credentials_ = nullptr;
  UniqueFd listener_;
  // Atomic because the destructor sets it on the test's thread while loop() reads it on its own;
  // last_v6_ crosses the same two threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<bool> last_v6_{false};
  // A plain bool is enough: it is written before the thread starts and the thread does not touch
  // it.
  bool ok_ = false;
  std::thread thread_;
};

TEST(HttpsUpload, AServerThatMisbehaves) {
  test_support::TempDir dir;
  const test_support::TestPki pki(dir.path());
  TOLVARAN_IN_NETNS([&](Failures& f) {
    clear_proxy();
    RawPeer peer(pki);
    if (!peer.ok()) return f.check(false, "the raw TLS peer did not start");
    HttpTransfer transfer(user_agent, pki.ca_pem);

    // The peer behaving well comes first, so that the failures below can be put down to the path
    // asked for and not to the certificate or the connection.
    const auto fine = transfer.upload("https://localhost/fine", 600'000, 5s);
    f.check(fine && fine->bytes == 600'000, "an upload to the raw peer is answered: " + told(fine));

    const auto silent = transfer.upload("https://localhost/silent", 600'000, 5s);
    // The whole body was taken, so the error comes from waiting for the answer; it still maps to
    // the same word as a break in mid-body.
    f.check(!silent && silent.error().text == "closed before an answer" &&
                silent.error().kind == TransferError::Kind::unexpected_eof && "up:" + word(silent) == "up:reset",
            "a server that closes without answering: " + told(silent));

    // The peer stops reading 100 kB into a 20 MB body: the writes fail, and nothing else does.
    const auto cut = transfer.upload("https://localhost/cut", 20'000'000, 5s);
    f.check(word(cut) == "reset", "a server that closes mid-body resets the upload: " + told(cut));

    const auto garbage = transfer.upload("https://localhost/garbage", 10, 5s);
    f.check(!garbage && garbage.error().text == "not a status line", "an answer that is no status line: " + told(garbage));

    // Nobody reads: the deadline ends the body, between pieces or in a blocked write alike.
    const auto start = clock::Mono::now();
    // 50 MB is meant to be far more than the socket buffers take, so writing must block while the
    // peer sleeps. The end has to come after 500 ms but within 900 ms, before the peer closes at 1
    // s.
    const auto stalled = transfer.upload("https://localhost/stall", 50'000'000, 500ms);
    const auto took = clock::Mono::now() - start;
    f.check(!stalled && stalled.error().text == "upload deadline" && word(stalled) == "timeout" && took < 900ms,
            "a stalled upload ends at its deadline: " + told(stalled));

    // A host that resolves only to IPv6 addresses is connected over IPv6.
    const auto tls = probe::http::platform_tls(pki.ca_pem);
    // The last argument stands in for the name lookup and gives ::1 alone, while the URL keeps the
    // name localhost. The peer may still be sleeping from the stalled upload; this connection then
    // waits in the backlog, well within its 5 s.
    auto v6 = probe::content::RealUpload::make("https://localhost/fine", *tls, user_agent, 5s, [](const std::string&) {
      return probe::dns::LookupResult(std::vector<platform::IpAddr>{*platform::IpAddr::parse("::1")});
    });
    f.check(v6.has_value(), "an upload session is made");
    if (v6) {
      const auto sent = probe::content::timed_upload(**v6, 1000, clock::system());
      f.check(sent.has_value() && peer.last_was_v6(), "an IPv6-only host is reached over IPv6: " + told(sent));
    }
    // Making the session succeeds even though the lookup gives no address; the error appears at
    // open().
    auto nowhere = probe::content::RealUpload::make("https://localhost/", *tls, user_agent, 5s, [](const std::string&) {
      return probe::dns::LookupResult(std::vector<platform::IpAddr>{});
    });
    const auto no_address = (*nowhere)->open();
    f.check(!no_address && no_address.error().text == "no address" && word(no_address) == "lookup",
            "a host without addresses: " + told(no_address));
    // After the failed open() there is no connection, and send() must answer with an error of its
    // own.
    f.check((*nowhere)->send(1).error().text == "not connected", "nothing is sent before the session opens");
  });
}

TEST(HttpProbeThread, StartsNamedAtTheProbeIntervalAndStops) {
  test_support::TempDir dir;
  const test_support::TestPki pki(dir.path());
  test_support::Sink sink{std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())};
  sink.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  sink.start();
  const probe::http::Target target{"localhost", "/ok", static_cast<std::uint16_t>(sink.port()),
                                   *platform::IpAddr::parse("127.0.0.1")};

  auto series = probe::make_series();
  const auto phases = probe::http::PhaseSeries::make();
  // Asks for a turn each second, but the interval checked below is 60: the probe raises shorter
  // ones. That also leaves time for a single turn while the test runs, hence exactly one sample.
  auto h = probe::spawn_http("edge", target, user_agent, 1.0, series, probe::make_phase(), phases, pki.ca_pem);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->description(), "https://localhost:" + std::to_string(sink.port()) + "/ok");
  EXPECT_EQ(h->control().interval(), 60.0);
  EXPECT_EQ(test_support::named_threads_reach("http-edge", 1), 1);
  // The wait watches first_byte, but the lines after it read the series and the connect times. The
  // probe must therefore have recorded those by the time first_byte grows.
  const auto until = clock::Mono::now() + 5s;
  while (phases.first_byte->size() < 1 && clock::Mono::now() < until) std::this_thread::sleep_for(10ms);
  const auto samples = series->samples();
  ASSERT_EQ(samples.size(), 1u);
  // The handler's 204 has no body, and still counts as an answered turn with a round-trip time.
  EXPECT_TRUE(samples[0].rtt) << "the first turn is a loss against the loopback server";
  EXPECT_EQ(phases.connect->size(), 1u);
  h->stop();
  // stop() is not taken to wait for the thread, so its end is polled for, with 5 s as the limit.
  const auto gone = clock::Mono::now() + 5s;
  while (test_support::thread_count("http-edge") > 0 && clock::Mono::now() < gone) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test_support::thread_count("http-edge"), 0);

  // A configuration that cannot be made starts nothing.
  auto bad = probe::spawn_http("bad", target, user_agent, 60.0, probe::make_series(), probe::make_phase(), phases,
                               "not a certificate");
  EXPECT_FALSE(bad);
  EXPECT_EQ(test_support::thread_count("http-bad"), 0);
}

}  // namespace
}  // namespace tolvaran
