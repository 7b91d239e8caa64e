// A scripted network for the echo probe loops (the ICMP probe's one socket, the paired probe's
// two), on a ManualSource: no socket, no real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <vector>

#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/probe/pair.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::testing {

// One echo request the loop handed to a scripted transport.
struct EchoSent {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::uint64_t token = 0;
  platform::IpAddr to;  // the request's destination
  clock::Instant at;    // on the script's clock, when the send was made
  double wall = 0.0;
};

// The transports it opens send into the script and receive what it delivers. A receive moves the
// script's clock: to the next delivery due within its wait, or by the whole wait when none is.
// A delivered message without an arrival time gets the script's wall time at its delivery, as the
// kernel would stamp it. Everything runs on the thread of the loop under test.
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
  // When off, messages come without an arrival time unless they carry one.
  bool kernel_stamps = true;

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
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> packet, const platform::IpAddr& to);
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(std::chrono::nanoseconds wait);

  clock::ManualSource& clocks_;
  std::vector<Delivery> deliveries_;  // in time order, stable
  std::vector<EchoSent> sent_;
  std::vector<clock::Instant> opens_;
};

// The paired probe's two sockets, scripted the same way: each delivery is for one side. A wait
// moves the clock to the first delivery due within it (true), or by the whole wait (false); a
// receive of a side hands out its deliveries that are due, in order.
class PairScript {
 public:
  explicit PairScript(clock::ManualSource& clocks) : clocks_(clocks) {}
  PairScript(const PairScript&) = delete;
  PairScript& operator=(const PairScript&) = delete;

  // Decides each send after it is noted in `sent()`: an error refuses it. May deliver answers,
  // move the clocks or stop the probe. By default every request leaves and nothing answers.
  std::function<std::expected<void, probe::ProbeError>(const EchoSent&)> on_send;
  std::uint16_t router_identifier = 0x4A11;
  std::uint16_t anchor_identifier = 0x4A12;
  std::deque<probe::ProbeError> open_failures;
  bool kernel_stamps = true;

  void deliver(probe::pair::Side side, clock::Instant at, probe::Received message);
  void deliver_error(probe::pair::Side side, clock::Instant at, probe::ProbeError error);

  // Opens transports that follow this script; the script must outlive them.
  probe::PairOpener opener();

  const std::vector<EchoSent>& sent() const { return sent_; }
  const std::vector<clock::Instant>& opens() const { return opens_; }
  clock::ManualSource& clocks() { return clocks_; }

 private:
  class Transport;
  struct Delivery {
    probe::pair::Side side;
    clock::Instant at;
    std::expected<probe::Received, probe::ProbeError> what;
  };
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> packet, const platform::IpAddr& to);
  bool wait(std::chrono::nanoseconds wait);
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(probe::pair::Side side);

  clock::ManualSource& clocks_;
  std::vector<Delivery> deliveries_;  // in time order, stable
  std::vector<EchoSent> sent_;
  std::vector<clock::Instant> opens_;
};

}  // namespace tolvaran::testing
