// The Linux side of the TCP probe: the system resolver, bounded in time, and one TCP connect with
// a time-out.
//
// Included only by its own source and by tests; the probe reaches it through
// `probe::open_tcp_transport`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr
#include "tolvaran/core/probe/tcp.hpp"

namespace tolvaran::platform {

// The first address the system resolver gives for `host` and `port` (stream sockets); none when
// the lookup fails. Blocks for as long as the resolver takes.
std::optional<SocketAddr> lookup_first(const std::string& host, std::uint16_t port);

// Name lookups that wait at most `limit` each, with at most one lookup in flight. A lookup runs
// on a thread of its own (the system resolver cannot be interrupted); one that has not answered
// within the limit is a failed lookup, and it stays in flight: the next `resolve` waits for that
// same lookup again instead of starting another, so a hung resolver holds at most one thread.
// Address literals need no lookup. One instance serves one target.
class BoundedLookup {
 public:
  using Lookup = std::function<std::optional<SocketAddr>(const std::string& host, std::uint16_t port)>;

  BoundedLookup(const clock::Source& clocks, std::chrono::nanoseconds limit, Lookup lookup = lookup_first);

  std::optional<SocketAddr> resolve(const std::string& host, std::uint16_t port);
  // Lookups started so far.
  int started() const { return started_; }

 private:
  struct Flight {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<SocketAddr> result;
  };

  const clock::Source& clocks_;
  std::chrono::nanoseconds limit_;
  Lookup lookup_;
  std::shared_ptr<Flight> flight_;
  int started_ = 0;
};

// One TCP connect to `to` that gives up after `timeout` (ETIMEDOUT); a connection made is closed
// at once.
std::expected<void, probe::ProbeError> connect_once(const SocketAddr& to, std::chrono::milliseconds timeout);

class TcpConnector final : public probe::TcpTransport {
 public:
  explicit TcpConnector(const clock::Source& clocks) : lookup_(clocks, probe::tcp::lookup_limit) {}
  std::optional<SocketAddr> resolve(const std::string& host, std::uint16_t port) override {
    return lookup_.resolve(host, port);
  }
  std::expected<void, probe::ProbeError> connect(const SocketAddr& to) override {
    return connect_once(to, probe::tcp::connect_timeout);
  }

 private:
  BoundedLookup lookup_;
};

}  // namespace tolvaran::platform
