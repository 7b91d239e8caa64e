/*
 * Turns a host into one socket address within a time limit, and tries a single TCP connection to
 * an address. A literal IP is answered at once; a name goes to a detached thread that writes its
 * result into a shared flight, while the caller waits on that flight until its deadline. At most
 * one lookup is pending per object, so a hung resolver cannot pile up threads.
 */
#include "tolvaran/core/platform/linux/tcp_socket.hpp"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "tolvaran/base/deadline.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/sockaddr.hpp"

namespace tolvaran::platform {

using probe::ProbeError;

// No service is passed to the resolver, so the port is filled in afterwards. The first entry that
// converts wins, in the resolver's order.
std::optional<SocketAddr> lookup_first(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<SocketAddr> first;
  for (const addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
    first = from_sockaddr(a->ai_addr, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  if (first) first->port = port;
  return first;
}

BoundedLookup::BoundedLookup(const clock::Source& clocks, std::chrono::nanoseconds limit, Lookup lookup)
    : clocks_(clocks), limit_(limit), lookup_(std::move(lookup)) {}

std::optional<SocketAddr> BoundedLookup::resolve(const std::string& host, std::uint16_t port) {
  if (auto literal = IpAddr::parse(host)) return SocketAddr{*literal, port};

  // A new thread starts only when there is no flight or the last one is finished; a finished
  // result is not kept as a cache. The flag is read under the flight's lock because the lookup
  // thread writes it there.
  if (!flight_ || [&] {
        std::lock_guard lock(flight_->lock);
        return flight_->done;
      }()) {
    auto flight = std::make_shared<Flight>();
    try {
      // The thread holds its own share of the flight and copies of what it needs: it may outlive
      // this object when the resolver hangs.
      std::thread([flight, lookup = lookup_, host, port] {
        pthread_setname_np(pthread_self(), "tcp-lookup");
        std::optional<SocketAddr> result = lookup(host, port);
        std::lock_guard lock(flight->lock);
        flight->result = result;
        flight->done = true;
        flight->done_cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return std::nullopt;  // no thread for the lookup: a failed lookup
    }
    // Reached only once the thread is running, so a failed start leaves the previous flight and
    // the count as they were.
    flight_ = std::move(flight);
    ++started_;
  }

  const clock::Instant deadline = clocks_.mono() + limit_;
  std::unique_lock lock(flight_->lock);
  while (!flight_->done && clocks_.mono() < deadline) clocks_.wait_until(flight_->done_cv, lock, deadline);
  // On timeout the flight stays in place and its thread goes on.
  if (!flight_->done) return std::nullopt;
  return flight_->result;
}

// Only the outcome is reported; the caller gets no descriptor to own.
std::expected<void, ProbeError> connect_once(const SocketAddr& to, std::chrono::milliseconds timeout) {
  sockaddr_storage sa;
  const socklen_t len = to_sockaddr(to, sa);
  auto fd = connect_until(reinterpret_cast<const sockaddr*>(&sa), len, deadline_in(timeout));
  if (!fd) return std::unexpected(ProbeError::os(fd.error()));
  return {};
}

}  // namespace tolvaran::platform

namespace tolvaran::probe {

std::unique_ptr<TcpTransport> open_tcp_transport(const clock::Source& clocks) {
  return std::make_unique<platform::TcpConnector>(clocks);
}

}  // namespace tolvaran::probe
