// The real QUIC transport (the UDP socket and the ngtcp2 engine) against loopback peers the tests
// start: a silent UDP peer, a closed port and the QUIC test server `gtlsserver` with a
// certificate from an authority made at test time. The attempt's rules are proven on a scripted
// socket and engine in tests/probe/quic_test.cpp.
#include "tolvaran/core/platform/linux/quic_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "support/thread_count.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/quic_engine.hpp"
#include "tolvaran/core/platform/linux/sockaddr.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;
using clock::Mono;
using probe::ProbeError;
using probe::QuicOutcome;
using probe::QuicTiming;
using probe::quic::Answered;
using probe::quic::LossReason;
using probe::quic::Lost;
using probe::quic::Target;

// An absolute path, because posix_spawn does not search PATH.
constexpr const char* server_path = "/usr/sbin/gtlsserver";

// A UDP socket bound to a free loopback port; it never reads, so it never answers.
struct UdpPeer {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reports.
  UdpPeer() {
    sockaddr_storage sa;
    socklen_t len = to_sockaddr(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0}, sa);
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << os_error(errno);
    // getsockname reads the length as the room available, so it is set back to the whole buffer
    // after bind used it for the address size.
    len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len)->port;
  }
  // Closing the descriptor frees the port. closed_port() relies on this: its temporary peer is
  // destroyed once the port number has been copied out.
  UniqueFd fd;
  std::uint16_t port = 0;
};

// A loopback UDP port that nothing is bound to.
std::uint16_t closed_port() { return UdpPeer().port; }

// The QUIC test server on a free loopback port, with the test authority's certificate; stopped
// when dropped.
class QuicServer {
 public:
  // Returns with the server's port taken, or with a recorded test failure after about 5 s. If the
  // program is not installed, it starts nothing and only sets skip(), which a test must check
  // before using port().
  QuicServer(const test_support::TestPki& pki, bool validate_address = false) {
    if (::access(server_path, X_OK) != 0) {
      skip_ = std::string(server_path) + " is not installed (package ngtcp2-server)";
      return;
    }
    port_ = closed_port();
    const std::string port = std::to_string(port_);
    std::vector<std::string> args{server_path, "-q"};
    if (validate_address) args.push_back("-V");
    for (const std::string& a : {std::string("127.0.0.1"), port, pki.key_file.string(), pki.cert_file.string()}) {
      args.push_back(a);
    }
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rv = ::posix_spawn(&pid_, server_path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rv, 0) << "cannot start " << server_path;
    // A failed spawn leaves the pid unspecified. Setting -1 ends the wait below and keeps the
    // destructor from signalling a process that is not ours.
    if (rv != 0) pid_ = -1;
    // Ready once its port is taken.
    const auto until = Mono::now() + 5s;
    while (pid_ > 0 && !port_taken() && Mono::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(port_taken()) << "the QUIC server did not take its port";
  }
  // The check covers a skipped and a failed start alike; kill() with 0 or -1 would signal a whole
  // group of processes. Waiting afterwards reaps the child and ensures its port is free again.
  ~QuicServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would stop and wait for the same process a second time.
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  const std::string& skip() const { return skip_; }
  std::uint16_t port() const { return port_; }

 private:
  // Tries to bind the port itself: "address in use" means that someone holds it, while other
  // errors count as not taken. If the bind succeeds, the socket closes on return and gives the
  // port back.
  bool port_taken() const {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage sa;
    const socklen_t len = to_sockaddr(SocketAddr{IpAddr::v4(127, 0, 0, 1), port_}, sa);
    return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno == EADDRINUSE;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string skip_;
};

QuicTiming timing_of(std::chrono::nanoseconds timeout) {
  QuicTiming t;
  t.timeout = timeout;
  return t;
}

Target loopback(std::uint16_t port, std::string name = "localhost") {
  return Target{std::move(name), port, IpAddr::v4(127, 0, 0, 1)};
}

// On failure this records a test failure and returns null, so the caller still runs on.
probe::quic::TlsRef tls_with(const std::string& anchors) {
  auto tls = probe::quic::platform_tls(anchors);
  EXPECT_TRUE(tls) << tls.error().text;
  return tls ? *tls : nullptr;
}

// A lost handshake is a result, not an error, so r must hold a value. The deadline comes from the
// timing made for each interval; the elapsed time must reach it and may pass it by less than a
// second.
TEST(QuicTransport, ASilentPeerIsSilentAtTheDeadline) {
  const UdpPeer peer;
  const auto tls = tls_with("");
  for (const double interval : {0.25, 0.5, 2.0}) {
    const QuicTiming timing = QuicTiming::for_interval(interval);
    const auto start = Mono::now();
    auto r = probe::quic::handshake(loopback(peer.port), tls, timing, clock::system());
    const auto took = Mono::now() - start;
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, QuicOutcome(Lost{LossReason::silent})) << interval;
    EXPECT_GE(took, timing.timeout) << interval;
    EXPECT_LT(took, timing.timeout + 1s) << interval;
  }
}

// For a port with no socket, the kernel answers on loopback with an ICMP "port unreachable", which
// is why this loss has another reason than that of a silent peer.
TEST(QuicTransport, AClosedPortIsUnreachable) {
  auto r = probe::quic::handshake(loopback(closed_port()), tls_with(""), timing_of(900ms), clock::system());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, QuicOutcome(Lost{LossReason::unreachable}));
}

TEST(QuicTransport, TheServersFirstAnswerIsTimedAndAProbeRecordsIt) {
  // Declared before the authority and the server so that it is destroyed last: the server is
  // started with key and certificate files from this folder.
  test_support::TempDir dir;
  const test_support::TestPki pki(dir.path());
  QuicServer server(pki);
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  const auto tls = tls_with(pki.ca_pem);

  auto r = probe::quic::handshake(loopback(server.port()), tls, timing_of(900ms), clock::system());
  ASSERT_TRUE(r) << r.error().text;
  const auto* answered = std::get_if<Answered>(&*r);
  ASSERT_TRUE(answered) << "no answer";
  EXPECT_GT(answered->ms, 0.0);
  EXPECT_LT(answered->ms, 900.0);

  auto series = probe::make_series();
  // The same server is now measured by a running probe, which repeats the handshake every 0.25 s;
  // two samples within 5 s show that it goes on after the first.
  auto h = probe::spawn_quic("edge", loopback(server.port()), series, probe::make_phase(), 0.25, pki.ca_pem);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->description(), "127.0.0.1:" + std::to_string(server.port()));
  const auto until = Mono::now() + 5s;
  while (series->size() < 2 && Mono::now() < until) std::this_thread::sleep_for(20ms);
  // Stopped before the samples are read, so the series is no longer growing.
  h->stop();
  const auto s = series->samples();
  ASSERT_GE(s.size(), 2u);
  for (const auto& x : s) {
    ASSERT_TRUE(x.rtt) << "a loss against the loopback server";
    EXPECT_LT(*x.rtt, 900.0);
  }
}

TEST(QuicTransport, AServerAskingForAddressValidationAnswersWithARetry) {
  test_support::TempDir dir;
  const test_support::TestPki pki(dir.path());
  QuicServer server(pki, true);
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  auto r = probe::quic::handshake(loopback(server.port()), tls_with(pki.ca_pem), timing_of(900ms), clock::system());
  ASSERT_TRUE(r) << r.error().text;
  // Only the kind of outcome is checked: an answer that asks for validation must count as an
  // answer, not as a loss.
  EXPECT_TRUE(std::holds_alternative<Answered>(*r));
}

// Drives a real engine over a real socket on past the first answer, until its TLS handshake
// completes, the engine refuses a datagram, or 3 s pass.
struct Driven {
  // Three endings are possible: completed, an error, or neither when the time ran out. Callers
  // must tell the last two apart.
  bool completed = false;
  std::optional<ProbeError> error;
};
// Each turn sends all the engine has to say, waits briefly for one datagram, feeds it in, and then
// serves a timer that is due. The probe's own handshake call ends at the first answer, so checking
// the certificate needs this longer run.
Driven drive_handshake(const Target& target, const probe::quic::TlsRef& tls) {
  auto socket = UdpSocket::open(target.socket());
  EXPECT_TRUE(socket);
  if (!socket) return {};
  auto engine = NgtcpEngine::open(target, socket->local(), tls, timing_of(3s), Mono::now());
  EXPECT_TRUE(engine);
  if (!engine) return {};
  std::array<std::uint8_t, probe::quic_datagram_max> out;
  const auto until = Mono::now() + 3s;
  while (Mono::now() < until) {
    // One flight may need several datagrams, so writing repeats until the engine returns 0 bytes.
    for (;;) {
      auto n = (*engine)->write(out, Mono::now());
      if (!n) return {false, n.error()};
      if (*n == 0) break;
      (void)socket->send(std::span(out).first(*n));
    }
    // The short wait lets the timer and the deadline be looked at even when nothing arrives. The
    // result is tested twice below: once for a socket error, once for no datagram.
    auto got = socket->receive(20ms);
    if (got && *got) {
      (*engine)->read(**got, Mono::now());
      if ((*engine)->handshake_completed()) return {true, {}};
      if ((*engine)->read_error()) return {false, (*engine)->read_error()};
    }
    // Checked whether or not a datagram came, so that lost packets can be dealt with; the next
    // turn writes again.
    const auto timer = (*engine)->next_timer();
    if (timer && *timer <= Mono::now()) (void)(*engine)->handle_timer(Mono::now());
  }
  return {};
}

// The server and its certificate stay the same while the client's trust and expected name vary.
// Each refusal changes just one of the two from the first case, which completes.
TEST(QuicTransport, TheServerCertificateIsCheckedAgainstTheTrustAndTheName) {
  test_support::TempDir dir;
  const test_support::TestPki pki(dir.path());
  QuicServer server(pki);
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  struct Case {
    const char* name;
    std::string anchors;
    std::string server_name;
    bool completes;
  };
  const Case cases[] = {
      {"the test authority, the certificate's name", pki.ca_pem, "localhost", true},
      {"the test authority, the certificate's address", pki.ca_pem, "127.0.0.1", true},
      {"the system's trust alone", "", "localhost", false},
      {"another name", pki.ca_pem, "other.example", false},
  };
  for (const Case& c : cases) {
    const Driven d = drive_handshake(loopback(server.port(), c.server_name), tls_with(c.anchors));
    EXPECT_EQ(d.completed, c.completes) << c.name << (d.error ? ": " + d.error->text : "");
    if (!c.completes) {
      // Without this, a server that had died would pass the refusal cases by mere silence.
      EXPECT_TRUE(d.error) << c.name << ": the handshake neither completed nor failed";
    }
  }
}

TEST(QuicTransport, SetUpErrorsAreSentences) {
  auto bad = probe::quic::platform_tls("not a certificate");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "the extra trust anchors hold no certificate");
  // The bad anchors must be reported by the spawn itself, with the same sentence, and not as
  // losses in the series. Nothing needs to listen on the port.
  auto spawned = probe::spawn_quic("bad", loopback(443), probe::make_series(), probe::make_phase(), 0.25,
                                   "not a certificate");
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text, "the extra trust anchors hold no certificate");

  // The peer is bound but silent, so a name wrongly accepted would end as a loss after 50 ms,
  // which is a value, and the assertion would catch it.
  const UdpPeer peer;
  for (const char* name : {"", "a b", "a..b", "-"}) {
    auto r = probe::quic::handshake(loopback(peer.port, name), tls_with(""), timing_of(50ms), clock::system());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, std::string("the server name \"") + name + "\" is neither a DNS name nor an address");
  }
  auto no_tls = probe::quic::handshake(loopback(peer.port), nullptr, timing_of(50ms), clock::system());
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().text, "the QUIC probe has no TLS configuration");
}

// A closed port is enough, since only the threads matter here and not the outcomes. The count is
// taken before the first spawn as the baseline.
TEST(QuicProbeThreads, StartingAndStopping100LeavesTheThreadCountAsItWas) {
  const std::uint16_t port = closed_port();
  const int before = test_support::thread_count();
  std::vector<probe::ProbeHandle> handles;
  for (int i = 0; i < 100; ++i) {
    auto h = probe::spawn_quic("q" + std::to_string(i), loopback(port), probe::make_series(), probe::make_phase(), 0.25);
    ASSERT_TRUE(h) << h.error().text;
    handles.push_back(std::move(*h));
  }
  EXPECT_EQ(test_support::named_threads_reach("quic-q", 100), 100);
  // All probes are told to stop before the first handle is stopped in turn, so their endings
  // overlap instead of adding up a hundred times.
  for (auto& h : handles) h.control().stop();
  for (auto& h : handles) h.stop();
  // At most the old count, not exactly it, because a thread left from earlier may end in the
  // meantime. The check by name then shows that none of the probes' own threads remain.
  EXPECT_LE(test_support::thread_count_settles(before), before);
  EXPECT_EQ(test_support::thread_count("quic-q"), 0);
}

}  // namespace
}  // namespace tolvaran::platform
