/*
 * Plays the network and the protocol engine for a QUIC probe from one script, so a test decides
 * what arrives and when. The opener hands out sockets and engines that refer back to the script:
 * sends are recorded there, and a receive takes the earliest queued delivery or spends its wait on
 * the script's clock. Opening a socket starts a new attempt and empties the delivery queue, so
 * deliveries have to be queued after that, for instance from on_send. The script must outlive the
 * sockets and engines it gives out.
 */
#include "tolvaran/core/testing/scripted_quic.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tolvaran::testing {

class QuicScript::Socket final : public probe::QuicSocket {
 public:
  explicit Socket(QuicScript& script) : script_(script) {}
  platform::SocketAddr local() const override { return {platform::IpAddr::v4(192, 0, 2, 2), 50000}; }
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> datagram) override {
    return script_.send(datagram);
  }
  std::expected<std::optional<std::vector<std::uint8_t>>, probe::ProbeError> receive(
      std::chrono::nanoseconds wait) override {
    return script_.receive(wait);
  }

 private:
  QuicScript& script_;
};

class QuicScript::Engine final : public probe::QuicEngine {
 public:
  // The timer counts from now until the first write moves it, even while the first flight is still
  // queued.
  Engine(QuicScript& script, clock::Instant now) : script_(script), last_send_(now) {
    for (std::uint32_t i = 0; i < script.first_flight; ++i) queued_.push_back("initial");
  }

  std::expected<std::size_t, probe::ProbeError> write(std::span<std::uint8_t> out, clock::Instant now) override {
    // Zero bytes tell the caller that nothing is waiting to be sent.
    if (queued_.empty()) return 0;
    const std::string d = queued_.front();
    queued_.pop_front();
    // The caller's buffer must hold the longest queued text, "retransmit" with its 10 bytes, as
    // the size of out is not looked at.
    std::memcpy(out.data(), d.data(), d.size());
    last_send_ = now;
    return d.size();
  }
  bool read(std::span<const std::uint8_t> datagram, clock::Instant) override {
    // Only a datagram equal to the answer in length and in its bytes gives true; others change
    // nothing in the engine.
    return std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()) == answer;
  }
  std::optional<clock::Instant> next_timer() const override { return last_send_ + script_.retransmit_after; }
  std::expected<void, probe::ProbeError> handle_timer(clock::Instant now) override {
    // Only write moves last_send_, so the timer stays due until the queued datagram is written; a
    // second call before that queues a second one.
    if (now >= last_send_ + script_.retransmit_after) queued_.push_back("retransmit");
    return {};
  }
  std::size_t close(std::span<std::uint8_t> out, clock::Instant) override {
    std::memcpy(out.data(), "close", 5);
    return 5;
  }

 private:
  QuicScript& script_;
  clock::Instant last_send_;
  std::deque<std::string> queued_;
};

void QuicScript::deliver(clock::Instant at, std::string datagram) {
  // The queue stays sorted by time, and upper_bound puts a new entry behind those of the same
  // instant, so equal times arrive in the order they were queued.
  auto it = std::upper_bound(deliveries_.begin(), deliveries_.end(), at,
                             [](clock::Instant t, const Delivery& d) { return t < d.at; });
  deliveries_.insert(it, Delivery{at, std::move(datagram)});
}

void QuicScript::deliver_error(clock::Instant at, probe::ProbeError error) {
  auto it = std::upper_bound(deliveries_.begin(), deliveries_.end(), at,
                             [](clock::Instant t, const Delivery& d) { return t < d.at; });
  // An error waits in the same queue as the datagrams and so keeps its place among them.
  deliveries_.insert(it, Delivery{at, std::unexpected(std::move(error))});
}

probe::QuicOpener QuicScript::opener() {
  probe::QuicOpener open;
  open.socket = [this](const platform::SocketAddr&)
      -> std::expected<std::unique_ptr<probe::QuicSocket>, probe::ProbeError> {
    // Counted before the failure check, so an attempt whose socket does not open uses up a number
    // too.
    ++attempts_;
    deliveries_.clear();
    // Each opening uses up one scripted failure, first in first out; once they are gone, openings
    // succeed.
    if (!socket_failures.empty()) {
      probe::ProbeError e = std::move(socket_failures.front());
      socket_failures.pop_front();
      return std::unexpected(std::move(e));
    }
    return std::make_unique<Socket>(*this);
  };
  open.engine = [this](const probe::quic::Target&, const platform::SocketAddr&, const probe::quic::TlsRef&,
                       const probe::QuicTiming& timing,
                       clock::Instant now) -> std::expected<std::unique_ptr<probe::QuicEngine>, probe::ProbeError> {
    timings_.push_back(timing);
    // The engine below still gets the now from before this step. With 30 ms to open and a
    // retransmit after 100 ms, a caller that passed the current time has 70 ms left on the first
    // timer.
    clocks_.advance(engine_opens_in);
    if (!engine_failures.empty()) {
      probe::ProbeError e = std::move(engine_failures.front());
      engine_failures.pop_front();
      return std::unexpected(std::move(e));
    }
    return std::make_unique<Engine>(*this, now);
  };
  return open;
}

std::vector<std::string> QuicScript::sent_in(int attempt) const {
  std::vector<std::string> out;
  for (const QuicSent& s : sent_) {
    if (s.attempt == attempt) out.push_back(s.bytes);
  }
  return out;
}

std::expected<void, probe::ProbeError> QuicScript::send(std::span<const std::uint8_t> datagram) {
  QuicSent s;
  s.attempt = attempts_;
  // Counts what this attempt has sent so far, so the index starts again at 0 with each attempt.
  s.index = static_cast<std::size_t>(std::count_if(sent_.begin(), sent_.end(),
                                                   [&](const QuicSent& x) { return x.attempt == attempts_; }));
  s.bytes.assign(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  s.at = clocks_.mono();
  // Recorded before the hook runs, so a send that on_send refuses still shows up in sent_in.
  sent_.push_back(s);
  if (on_send) return on_send(s);
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, probe::ProbeError> QuicScript::receive(
    std::chrono::nanoseconds wait) {
  const clock::Instant now = clocks_.mono();
  // The end of the wait is included: at 100 ms with a wait of 50 ms, a delivery at 150 ms arrives,
  // while one at 151 ms stays queued and the clock moves to 150 ms.
  if (deliveries_.empty() || deliveries_.front().at > now + wait) {
    clocks_.advance(wait);
    return std::nullopt;
  }
  Delivery d = std::move(deliveries_.front());
  deliveries_.erase(deliveries_.begin());
  // A delivery already due is handed over at once; the clock is not turned back to its time.
  if (d.at > now) clocks_.advance(d.at - now);
  if (!d.what) return std::unexpected(std::move(d.what).error());
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(d.what->begin(), d.what->end()));
}

}  // namespace tolvaran::testing
