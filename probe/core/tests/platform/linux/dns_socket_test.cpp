// The DNS client over the real socket: loopback responders started by the tests, a real
// resolver (dnsmasq) as a peer, and a namespace without routes for a send that cannot leave.
#include "tolvaran/core/platform/linux/dns_socket.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/probe_netns.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/core/testing/scripted_dns.hpp"

// Puts the DNS client on the real UDP transport and judges it at two levels. `udp_exchange` gives
// the raw outcome of one query: a packet, a failed read or a failed setup. `ask` sorts an exchange
// into Replied, Lost or NotSent, and `reply_of` checks a packet against the id and name that were
// asked. The peers range from scripted responders, through a closed port and an unroutable
// address, to a spawned dnsmasq, which needs `started()` and then `ready()` before it is asked
// anything.
extern char** environ;

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using namespace dns_common;
using platform::IpAddr;
using platform::SocketAddr;
using testing::DnsRecord;
using testing::LoopbackDns;

// The address the checks accept as an answer. It is also what dnsmasq is told to return, and the
// destination that has no route in the namespace test.
const IpAddr test_net = IpAddr::v4(192, 0, 2, 1);

TEST(DnsSocket, AnswersFromALoopbackResponder) {
  std::vector<std::size_t> sizes;
  std::mutex lock;
  LoopbackDns server([&](std::span<const std::uint8_t> q) {
    std::lock_guard hold(lock);
    // 12 header bytes, 1+3 and 1+7 for the two labels, 1 for the root and 4 for type and class
    // make the 29 expected below. A single entry also shows that one answered `ask` sends one
    // query.
    sizes.push_back(q.size());
    return std::vector<Bytes>{testing::reply_a(q, test_net)};
  });
  const Outcome got = ask(server.address(), "abc.example", 2s, clock::system(), open_dns_transport);
  ASSERT_TRUE(std::holds_alternative<Replied>(got));
  EXPECT_GE(std::get<Replied>(got).ms, 0.0);
  EXPECT_LT(std::get<Replied>(got).ms, 2000.0);
  std::lock_guard hold(lock);
  // The query of a name of a 3-byte and a 7-byte label, as it arrived.
  EXPECT_EQ(sizes, std::vector<std::size_t>{29});
}

TEST(DnsSocket, EachKindOfReplyFromALoopbackResponder) {
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>(std::span<const std::uint8_t>)> answer;
    // What `ask` makes of the answer, which is looser than `reply` below. A CNAME or an address
    // outside the range still counts as Replied, although `reply_of` refuses it.
    bool replied;
    dns_check::Reply reply;
  };
  const Case cases[] = {
      {"an A record in the test range", [](auto q) { return std::vector<Bytes>{testing::reply_a(q, test_net)}; }, true,
       dns_check::Reply::resolved},
      {"no such name", [](auto q) { return std::vector<Bytes>{testing::reply_to(q, {}, 3)}; }, false,
       dns_check::Reply::refused},
      {"a CNAME first",
       [](auto q) { return std::vector<Bytes>{testing::reply_to(q, {DnsRecord::cname("x.example"), DnsRecord::a(test_net)})}; },
       true, dns_check::Reply::refused},
      {"another id",
       [](auto q) {
         // Flips the lowest bit of the id, so 0x1234 comes back as 0x1235 and the rest of the
         // reply stays valid. The refusal can then only come from the id.
         Bytes r = testing::reply_a(q, test_net);
         r[1] ^= 0x01;
         return std::vector<Bytes>{r};
       },
       false, dns_check::Reply::refused},
      {"an address outside the test range",
       [](auto q) { return std::vector<Bytes>{testing::reply_a(q, IpAddr::v4(203, 0, 113, 9))}; }, true,
       dns_check::Reply::refused},
      {"a garbled packet", [](auto) { return std::vector<Bytes>{Bytes{1, 2, 3}}; }, false, dns_check::Reply::refused},
      {"silence", [](auto) { return std::vector<Bytes>{}; }, false, dns_check::Reply::silent},
  };
  for (const Case& c : cases) {
    LoopbackDns server(c.answer);
    // The silent case spends this wait here and again in the exchange below, so a longer timeout
    // would slow the test twice over.
    const Outcome got = ask(server.address(), "abc.example", 300ms, clock::system(), open_dns_transport);
    EXPECT_EQ(std::holds_alternative<Replied>(got), c.replied) << c.what;
    // A query that got out but brought no usable answer must be Lost. NotSent is kept for queries
    // that could not leave.
    if (!c.replied) {
      EXPECT_TRUE(std::holds_alternative<Lost>(got)) << c.what;
    }

    // `ask` does not reveal the id it used, so the second level needs a query of its own, whose id
    // `reply_of` can compare.
    const std::uint16_t id = fresh_id();
    const Bytes query = build_query(id, "abc.example");
    EXPECT_EQ(dns_check::reply_of(udp_exchange(server.address(), query, 300ms, open_dns_transport), id, "abc.example"), c.reply)
        << c.what;
  }
}

TEST(DnsSocket, AClosedPortIsAFailedReadAtOnce) {
  const SocketAddr closed = testing::closed_loopback_port();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(udp_exchange(closed, build_query(1, "a.example"), 2s, open_dns_transport), Exchange(ReceiveFailure{}));
  // The kernel's port-unreachable ends the read; the wait is not spent.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(DnsSocket, ReadsNamesWithPointerChainsAsTheyArrive) {
  // A datagram that is a chain of `n` compression pointers, each to the one before, ending at
  // the name "a" at offset 12.
  auto chain = [](int n) {
    // Zeros in place of the DNS header, so the name starts at offset 12 and the first pointer at
    // 15.
    Bytes p(12, 0);
    p.push_back(1);
    p.push_back('a');
    p.push_back(0);
    std::size_t previous = 12;
    for (int i = 0; i < n; ++i) {
      const std::size_t here = p.size();
      // The two top bits mark a compression pointer and the other six are the high part of the
      // offset. They can stay zero because the offsets here fit one byte: the largest, with 17
      // pointers, is 45.
      p.push_back(0xC0);
      p.push_back(static_cast<std::uint8_t>(previous));
      previous = here;
    }
    return p;
  };
  // Both sides of the limit on pointers followed: 16 are read, 17 are given up.
  for (int n : {16, 17}) {
    LoopbackDns server([&](auto) { return std::vector<Bytes>{chain(n)}; });
    const Exchange got = udp_exchange(server.address(), build_query(1, "a.example"), 2s, open_dns_transport);
    // The packet's id is 0 and the query's is 1, yet the packet is handed back. Matching ids is
    // left to the callers of `udp_exchange`.
    ASSERT_TRUE(std::holds_alternative<Bytes>(got)) << n;
    const Bytes& packet = std::get<Bytes>(got);
    // Starts at the last pointer, so the whole chain has to be walked. With 16 pointers the packet
    // is 15 + 32 = 47 bytes and reading starts at 45.
    const auto name = read_name(packet, packet.size() - 2);
    EXPECT_EQ(name.has_value(), n == 16) << n;
    if (name) {
      EXPECT_EQ(name->text, "a");
    }
  }
}

TEST(DnsSocket, ALongerDatagramIsCutTo512Bytes) {
  LoopbackDns server([](auto) { return std::vector<Bytes>{Bytes(700, 0x11)}; });
  // The filler is not a DNS message, which shows that the exchange returns bytes unparsed and that
  // the excess is dropped without failing the read.
  EXPECT_EQ(udp_exchange(server.address(), build_query(1, "a.example"), 2s, open_dns_transport), Exchange(Bytes(512, 0x11)));
}

TEST(DnsSocket, ASendThatCannotLeaveIsASetupFailure) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    // Only lo is up in the namespace: there is no route to the resolver.
    const Exchange got = udp_exchange(SocketAddr{test_net, 53}, build_query(1, "a.example"), 2s, open_dns_transport);
    const auto* setup = std::get_if<SetupFailure>(&got);
    f.check(setup != nullptr, "no route gives a setup failure");
    if (setup) f.check(setup->error == ProbeError::os(ENETUNREACH), "the failure is " + setup->error.text);
    // The same failure seen through `ask` must be NotSent, so that a local routing problem is not
    // counted as a lost reply.
    const Outcome o = ask(SocketAddr{test_net, 53}, "a.example", 2s, clock::system(), open_dns_transport);
    f.check(std::holds_alternative<NotSent>(o), "no route is not sent");
  });
}

// ---- a real resolver as the peer ----

class Dnsmasq {
 public:
  static constexpr const char* path = "/usr/sbin/dnsmasq";

  // Spawns the resolver and returns without waiting for it to listen. A failed spawn is not thrown
  // but shows as `started()` being false.
  Dnsmasq() {
    const SocketAddr free = testing::closed_loopback_port();
    address_ = free;
    // The process id in the name keeps test processes running side by side from sharing a pid
    // file.
    pid_file_ = std::filesystem::temp_directory_path() / ("tolvaran-dnsmasq-" + std::to_string(::getpid()) + ".pid");
    const std::string port = "--port=" + std::to_string(free.port);
    const std::string pid = "--pid-file=" + pid_file_.string();
    // Staying in the foreground keeps `pid_` the process that serves, so the destructor signals
    // and reaps the right one. The next three options shut out the machine's own resolvers, hosts
    // and configuration, and the last answers every name with `test_net`.
    std::vector<std::string> args{path,
                                  "--keep-in-foreground",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--conf-file=/dev/null",
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces",
                                  port,
                                  pid,
                                  "--address=/#/192.0.2.1"};
    // The pointers lead into the strings of `args`, which must stay alive and unchanged until the
    // spawn. The list has to end in a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // `posix_spawn` returns its error, and after a failure the pid it leaves is unspecified, hence
    // the reset to -1.
    if (::posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Dnsmasq() {
    // The guard matters: `kill` with -1 would signal every process this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The overload with an error code does not throw when the file is absent, as a destructor
    // requires.
    std::error_code ignored;
    std::filesystem::remove(pid_file_, ignored);
  }

  bool started() const { return pid_ > 0; }
  SocketAddr address() const { return address_; }

  // Waits until it answers, up to 5 s.
  bool ready() {
    for (int i = 0; i < 100; ++i) {
      const Outcome o = ask(address_, "ready.example", 50ms, clock::system(), open_dns_transport);
      if (std::holds_alternative<Replied>(o)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      // Until dnsmasq has bound its port, `ask` fails at once on the closed port, so this sleep is
      // what paces the tries.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  SocketAddr address_;
  std::filesystem::path pid_file_;
};

TEST(DnsSocket, ARealResolverAnswersEveryBuiltInName) {
  if (::access(Dnsmasq::path, X_OK) != 0) GTEST_SKIP() << Dnsmasq::path << " is not installed (dnsmasq-base)";
  Dnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.started());
  ASSERT_TRUE(dnsmasq.ready());
  for (const std::string& name : names()) {
    const Outcome got = ask(dnsmasq.address(), name, 2s, clock::system(), open_dns_transport);
    EXPECT_TRUE(std::holds_alternative<Replied>(got)) << name;

    const std::uint16_t id = fresh_id();
    const Bytes query = build_query(id, name);
    EXPECT_EQ(dns_check::reply_of(udp_exchange(dnsmasq.address(), query, 2s, open_dns_transport), id, name),
              dns_check::Reply::resolved)
        << name;
  }
}

}  // namespace
}  // namespace tolvaran::probe
