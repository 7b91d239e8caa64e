// A scripted network for the echo probe loop, on a ManualSource: no socket, no real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <vector>

#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/testing/manual_source.hpp"

namespace tolvaran::testing {

// One echo request the loop handed to a scripted transport.
struct EchoSent {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::uint64_t token = 0;
  clock::Instant at;  // on the script's clock, when the send was made
  double wall = 0.0;
};

// The transports it opens send into the script and receive what it delivers. A receive moves the
// script's clock: to the next delivery due within its wait, or by the whole wait when none is.
// Everything runs on the thread of the loop under test.
class EchoScript {
 public:
  explicit EchoScript(clock::ManualSource& clocks) : clocks_(clocks) {}
  EchoScript(const EchoScript&) = delete;
  EchoScript& operator=(const EchoScript&) = delete;

  // Decides each send after it is noted in `sent()`: an error refuses it. May deliver answers,
  // move the clocks or stop the probe. By default every request leaves and nothing answers.
  std::function<std::expected<void, probe::ProbeError>(const EchoSent&)> on_send;
  // The identifier the transports put on the wire.
  std::uint16_t identifier = 0x4A11;
  // Each open takes the first of these as its error while there are any.
  std::deque<probe::ProbeError> open_failures;

  // The loop receives `message`, or the read error `error`, at `at` on the script's clock (at
  // once when that has passed); deliveries due at one time come in the order given.
  void deliver(clock::Instant at, probe::Received message);
  void deliver_error(clock::Instant at, probe::ProbeError error);

  // Opens transports that follow this script; the script must outlive them.
  probe::EchoOpener opener();

  const std::vector<EchoSent>& sent() const { return sent_; }
  // The times of every open, failed ones included.
  const std::vector<clock::Instant>& opens() const { return opens_; }
  clock::ManualSource& clocks() { return clocks_; }

  // An echo reply to `request` from `from`, carrying its token.
  static probe::Received reply(const EchoSent& request, const platform::IpAddr& from);
  // An ICMP error message of `type` (3 or 11) quoting a request with `identifier` and the
  // request's sequence number, sent to `destination`.
  static probe::Received quoted(const EchoSent& request, std::uint8_t type, std::uint16_t identifier,
                                const platform::IpAddr& destination);

 private:
  class Transport;
  struct Delivery {
    clock::Instant at;
    std::expected<probe::Received, probe::ProbeError> what;
  };
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> packet);
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(std::chrono::nanoseconds wait);

  clock::ManualSource& clocks_;
  std::vector<Delivery> deliveries_;  // in time order, stable
  std::vector<EchoSent> sent_;
  std::vector<clock::Instant> opens_;
};

}  // namespace tolvaran::testing
