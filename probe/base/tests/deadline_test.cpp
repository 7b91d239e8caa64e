/*
 * Checks deadlines and the waits built on them, using real sockets and the real monotonic clock.
 * deadline_in turns a duration into an instant, which wait_ready and connect_until take as their
 * limit. Socket pairs give the waits something to become ready, and loopback listeners give the
 * connects a port that accepts or refuses. The 30 s limits are only a backstop, as those calls
 * should end long before.
 */
#include "tolvaran/base/deadline.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tolvaran/base/fd.hpp"

namespace {

using namespace std::chrono_literals;
using tolvaran::UniqueFd;
using tolvaran::clock::Mono;

struct Pair {
  UniqueFd a, b;
};

Pair socket_pair() {
  int fds[2];
  // EXPECT is used here because a gtest ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A loopback listener on a port the system picks.
struct Listener {
  UniqueFd fd;
  sockaddr_in address{};
};

Listener listen_loopback(bool listening) {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  l.address.sin_family = AF_INET;
  l.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), sizeof l.address), 0);
  socklen_t length = sizeof l.address;
  // The port was left at zero for bind, so the chosen one has to be read back into address before
  // a caller can connect to it.
  EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), &length), 0);
  if (listening) {
    EXPECT_EQ(::listen(l.fd.get(), 4), 0);
  }
  return l;
}

}  // namespace

TEST(DeadlineIn, SaturatesAndTreatsANegativeWaitAsNow) {
  const auto before = Mono::now();
  // Adding the longest duration to the present would overflow the clock's count, so the result is
  // held at the largest instant.
  EXPECT_EQ(tolvaran::deadline_in(std::chrono::nanoseconds::max()), tolvaran::clock::Instant::max());
  const auto now = tolvaran::deadline_in(-5s);
  EXPECT_GE(now, before);
  EXPECT_LE(now, Mono::now());
  EXPECT_GE(tolvaran::deadline_in(10s) - before, 10s);
}

TEST(WaitReady, ReadyAtOnceEvenWithADeadlinePast) {
  Pair p = socket_pair();
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  // The byte is already waiting, so a deadline one second in the past must still report it rather
  // than a timeout.
  auto revents = tolvaran::wait_ready(p.a.get(), POLLIN, Mono::now() - 1s);
  ASSERT_TRUE(revents);
  EXPECT_TRUE(*revents & POLLIN);
}

TEST(WaitReady, NothingBeforeTheDeadlineGivesZeroNoEarlierThanIt) {
  Pair p = socket_pair();
  const auto start = Mono::now();
  auto revents = tolvaran::wait_ready(p.a.get(), POLLIN, start + 50ms);
  // Running out of time is a success with no events set, which keeps it apart from a failed wait.
  ASSERT_TRUE(revents);
  EXPECT_EQ(*revents, 0);
  EXPECT_GE(Mono::now() - start, 50ms);
}

TEST(WaitReady, WakesWhenOneOfSeveralBecomesReady) {
  Pair first = socket_pair();
  Pair second = socket_pair();
  // Declared after the pairs, so it is joined before they are destroyed and never writes to a
  // descriptor that has gone.
  std::jthread writer([&] {
    std::this_thread::sleep_for(20ms);
    (void)::write(second.b.get(), "x", 1);
  });
  pollfd fds[2] = {{first.a.get(), POLLIN, 0}, {second.a.get(), POLLIN, 0}};
  auto ready = tolvaran::wait_ready(fds, Mono::now() + 30s);
  ASSERT_TRUE(ready);
  // The overload for several descriptors gives the number that are ready; which ones is read from
  // revents.
  EXPECT_EQ(*ready, 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);
}

TEST(WaitReady, ABadDescriptorIsReportedNotWaitedOn) {
  // poll marks a closed descriptor POLLNVAL rather than failing.
  auto revents = tolvaran::wait_ready(1 << 20, POLLIN, Mono::now() + 30s);
  ASSERT_TRUE(revents);
  EXPECT_TRUE(*revents & POLLNVAL);
}

TEST(ConnectUntil, ConnectsToAListenerAndGivesTheRefusalOfAClosedPort) {
  Listener open = listen_loopback(true);
  auto fd = tolvaran::connect_until(reinterpret_cast<const sockaddr*>(&open.address), sizeof open.address,
                                    Mono::now() + 30s);
  ASSERT_TRUE(fd) << tolvaran::os_error(fd.error());
  EXPECT_TRUE(*fd);

  // Bound but not listening: the connection is refused.
  Listener closed = listen_loopback(false);
  // Keeping the socket bound holds the port, so no other listener can take it and accept the
  // connection.
  auto refused = tolvaran::connect_until(reinterpret_cast<const sockaddr*>(&closed.address),
                                         sizeof closed.address, Mono::now() + 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ECONNREFUSED);
}
