// A scripted network for the TCP probe loop, on a ManualSource: no socket, no resolver, no real
// time.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/probe/tcp.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::testing {

// The transports it opens resolve and connect as the script says. Everything runs on the thread
// of the loop under test.
class TcpScript {
 public:
  explicit TcpScript(clock::ManualSource& clocks) : clocks_(clocks) {}
  TcpScript(const TcpScript&) = delete;
  TcpScript& operator=(const TcpScript&) = delete;

  // What a resolve gives. By default an address literal is itself and a name is 192.0.2.80.
  std::function<std::optional<platform::SocketAddr>(const std::string& host, std::uint16_t port)> on_resolve;
  // Decides each connect, after it is noted in `connects()`. By default it succeeds at once.
  std::function<std::expected<void, probe::ProbeError>(const platform::SocketAddr& to)> on_connect;

  // A connect that takes `d` on the script's clock and then gives `result`.
  std::expected<void, probe::ProbeError> takes(std::chrono::nanoseconds d,
                                               std::expected<void, probe::ProbeError> result = {});

  // Opens transports that follow this script; the script must outlive them.
  probe::TcpOpener opener();

  const std::vector<platform::SocketAddr>& connects() const { return connects_; }
  int resolves() const { return resolves_; }
  clock::ManualSource& clocks() { return clocks_; }

 private:
  class Transport;

  clock::ManualSource& clocks_;
  std::vector<platform::SocketAddr> connects_;
  int resolves_ = 0;
};

}  // namespace tolvaran::testing
