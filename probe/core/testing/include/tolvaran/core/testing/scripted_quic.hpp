// A scripted socket and QUIC engine for the QUIC attempt, on a ManualSource: no socket, no
// engine, no real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/probe/quic.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::testing {

// One datagram an attempt sent.
struct QuicSent {
  int attempt = 0;        // 1 for the first attempt
  std::size_t index = 0;  // within the attempt, from 0
  std::string bytes;      // "initial", "retransmit" or "close"
  clock::Instant at;      // on the script's clock
};

// The engines it opens send `first_flight` datagrams at once, and one more each time their
// retransmission timer runs out (`retransmit_after` after their latest send, or after the
// connect before any); they take exactly the datagrams that read `answer`. The sockets it opens
// send into the script and receive what it delivers; a receive moves the script's clock to the
// next delivery due within its wait, or by the whole wait when none is. A new socket starts with
// no deliveries, as a fresh socket would. Everything runs on the thread of the attempt.
class QuicScript {
 public:
  static constexpr std::string_view answer = "answer";

  explicit QuicScript(clock::ManualSource& clocks) : clocks_(clocks) {}
  QuicScript(const QuicScript&) = delete;
  QuicScript& operator=(const QuicScript&) = delete;

  std::uint32_t first_flight = 1;
  // How long opening an engine takes on the script's clock (the connect time comes before it).
  std::chrono::nanoseconds engine_opens_in{0};
  // Longer than every attempt's deadline by default, as the real engine's first timer (three
  // times the initial estimate of 333 ms) is.
  std::chrono::nanoseconds retransmit_after = std::chrono::milliseconds(999);
  // Decides each send after it is noted in `sent()`: an error fails it. May deliver, move the
  // clocks or stop the probe. By default every send succeeds and nothing answers.
  std::function<std::expected<void, probe::ProbeError>(const QuicSent&)> on_send;
  // Each open of a socket (or of an engine) takes the first of these as its error while there
  // are any.
  std::deque<probe::ProbeError> socket_failures;
  std::deque<probe::ProbeError> engine_failures;

  // The socket receives `datagram`, or the error `error`, at `at` (at once when that has passed).
  void deliver(clock::Instant at, std::string datagram);
  void deliver_error(clock::Instant at, probe::ProbeError error);

  // Opens sockets and engines that follow this script; the script must outlive them.
  probe::QuicOpener opener();

  const std::vector<QuicSent>& sent() const { return sent_; }
  // The datagrams of one attempt, in order.
  std::vector<std::string> sent_in(int attempt) const;
  // The timing each engine was opened with.
  const std::vector<probe::QuicTiming>& timings() const { return timings_; }
  int attempts() const { return attempts_; }
  clock::ManualSource& clocks() { return clocks_; }

 private:
  class Socket;
  class Engine;
  struct Delivery {
    clock::Instant at;
    std::expected<std::string, probe::ProbeError> what;
  };
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> datagram);
  std::expected<std::optional<std::vector<std::uint8_t>>, probe::ProbeError> receive(std::chrono::nanoseconds wait);

  clock::ManualSource& clocks_;
  std::vector<Delivery> deliveries_;  // in time order, stable
  std::vector<QuicSent> sent_;
  std::vector<probe::QuicTiming> timings_;
  int attempts_ = 0;
};

}  // namespace tolvaran::testing
