/*
 * Plays the network for echo probes on a manual clock, with one socket (`EchoScript`) or a router
 * and anchor pair (`PairScript`). Sends are parsed and noted, then passed to `on_send`, which can
 * fail them. Deliveries wait in one list sorted by time, and waiting moves the clock to the next
 * one due, or by the whole wait. `EchoScript::receive` waits and takes in one call; the pair
 * splits this into `wait`, which moves the clock, and `receive`, which does not.
 */
#include "tolvaran/core/testing/scripted_echo.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tolvaran::testing {

namespace {

// The request as the loop wrote it.
EchoSent read_request(std::span<const std::uint8_t> packet, const platform::IpAddr& to,
                      const clock::ManualSource& clocks) {
  // A packet under 16 bytes is still noted, with identifier, sequence and token left as a new
  // `EchoSent` has them.
  EchoSent s;
  if (packet.size() >= 16) {
    // Identifier and sequence are big-endian in the ICMP header; the token is copied byte for byte
    // from the payload after it.
    s.identifier = static_cast<std::uint16_t>((packet[4] << 8) | packet[5]);
    s.sequence = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
    std::memcpy(&s.token, packet.data() + 8, 8);
  }
  s.to = to;
  s.at = clocks.mono();
  s.wall = clocks.wall();
  return s;
}

// Inserts after the deliveries due at the same time or earlier.
template <class D>
void insert_in_time(std::vector<D>& list, D d) {
  // `upper_bound` keeps equal times in the order they were added: a new delivery at 20 goes after
  // both 20s in 10, 20, 20. The receivers rely on the front being the earliest.
  auto it = std::upper_bound(list.begin(), list.end(), d.at, [](clock::Instant t, const D& x) { return t < x.at; });
  list.insert(it, std::move(d));
}

}  // namespace

class EchoScript::Transport final : public probe::EchoTransport {
 public:
  Transport(EchoScript& script, const platform::IpAddr& target) : script_(script), target_(target) {}
  std::uint16_t identifier() const override { return script_.identifier; }
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> packet) override {
    return script_.send(packet, target_);
  }
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(std::chrono::nanoseconds wait) override {
    return script_.receive(wait);
  }

 private:
  EchoScript& script_;
  platform::IpAddr target_;
};

void EchoScript::deliver(clock::Instant at, probe::Received message) {
  insert_in_time(deliveries_, Delivery{at, std::move(message)});
}

void EchoScript::deliver_error(clock::Instant at, probe::ProbeError error) {
  insert_in_time(deliveries_, Delivery{at, std::unexpected(std::move(error))});
}

probe::EchoOpener EchoScript::opener() {
  return [this](const platform::IpAddr& target, const std::optional<probe::Interface>&)
             -> std::expected<std::unique_ptr<probe::EchoTransport>, probe::ProbeError> {
    // Noted before the failure check, so failed opens are counted too.
    opens_.push_back(clocks_.mono());
    if (!open_failures.empty()) {
      probe::ProbeError e = std::move(open_failures.front());
      open_failures.pop_front();
      return std::unexpected(std::move(e));
    }
    return std::make_unique<Transport>(*this, target);
  };
}

std::expected<void, probe::ProbeError> EchoScript::send(std::span<const std::uint8_t> packet,
                                                        const platform::IpAddr& to) {
  const EchoSent s = read_request(packet, to, clocks_);
  // Noted before `on_send` decides, so a failed send is in the list as well.
  sent_.push_back(s);
  if (on_send) return on_send(s);
  return {};
}

std::expected<std::optional<probe::Received>, probe::ProbeError> EchoScript::receive(std::chrono::nanoseconds wait) {
  const clock::Instant now = clocks_.mono();
  // From 100 ms with a 50 ms wait, a delivery at 150 is taken; one at 151 stays queued and the
  // clock stops at 150.
  if (deliveries_.empty() || deliveries_.front().at > now + wait) {
    clocks_.advance(wait);
    return std::nullopt;
  }
  Delivery d = std::move(deliveries_.front());
  deliveries_.erase(deliveries_.begin());
  // An overdue delivery is handed over without moving the clock, which must not go back.
  if (d.at > now) clocks_.advance(d.at - now);
  if (!d.what) return std::unexpected(std::move(d.what).error());
  // Stamped after the clock has moved, so the wall time includes the wait. A time already set by
  // the test is kept.
  if (kernel_stamps && !d.what->arrived) d.what->arrived = clocks_.wall();
  return std::optional<probe::Received>(std::move(*d.what));
}

probe::Received EchoScript::reply(const EchoSent& request, const platform::IpAddr& from) {
  return probe::Received{probe::icmp_unix::Echo{request.identifier, request.sequence, request.token}, from, std::nullopt};
}

// The identifier is passed separately, so a test can quote one that differs from the request's.
// Four bytes are copied, so the destination must be IPv4.
probe::Received EchoScript::quoted(const EchoSent& request, std::uint8_t type, std::uint16_t identifier,
                                   const platform::IpAddr& destination) {
  probe::icmp_unix::Quoted q;
  q.type = type;
  q.identifier = identifier;
  q.sequence = request.sequence;
  std::memcpy(q.destination.data(), destination.data(), 4);
  return probe::Received{q, std::nullopt, std::nullopt};
}

// ---- the paired probe's two sockets ----

class PairScript::Transport final : public probe::PairTransport {
 public:
  Transport(PairScript& script, const platform::IpAddr& router, const platform::IpAddr& anchor)
      : script_(script), router_(router), anchor_(anchor) {}
  std::uint16_t identifier(probe::pair::Side side) const override {
    return side == probe::pair::Side::router ? script_.router_identifier : script_.anchor_identifier;
  }
  std::expected<void, probe::ProbeError> send(probe::pair::Side side, std::span<const std::uint8_t> packet) override {
    return script_.send(packet, side == probe::pair::Side::router ? router_ : anchor_);
  }
  bool wait(std::chrono::nanoseconds wait) override { return script_.wait(wait); }
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(probe::pair::Side side) override {
    return script_.receive(side);
  }

 private:
  PairScript& script_;
  platform::IpAddr router_;
  platform::IpAddr anchor_;
};

// Both sides share one list, which lets `wait` find the earliest delivery by looking at the front.
void PairScript::deliver(probe::pair::Side side, clock::Instant at, probe::Received message) {
  insert_in_time(deliveries_, Delivery{side, at, std::move(message)});
}

void PairScript::deliver_error(probe::pair::Side side, clock::Instant at, probe::ProbeError error) {
  insert_in_time(deliveries_, Delivery{side, at, std::unexpected(std::move(error))});
}

probe::PairOpener PairScript::opener() {
  return [this](const platform::IpAddr& router, const platform::IpAddr& anchor,
                const std::optional<probe::Interface>&)
             -> std::expected<std::unique_ptr<probe::PairTransport>, probe::ProbeError> {
    opens_.push_back(clocks_.mono());
    if (!open_failures.empty()) {
      probe::ProbeError e = std::move(open_failures.front());
      open_failures.pop_front();
      return std::unexpected(std::move(e));
    }
    return std::make_unique<Transport>(*this, router, anchor);
  };
}

std::expected<void, probe::ProbeError> PairScript::send(std::span<const std::uint8_t> packet,
                                                        const platform::IpAddr& to) {
  const EchoSent s = read_request(packet, to, clocks_);
  sent_.push_back(s);
  if (on_send) return on_send(s);
  return {};
}

// Takes nothing from the list. True means that something is due on one of the sides, not which, so
// the caller has to try `receive` on both.
bool PairScript::wait(std::chrono::nanoseconds wait) {
  const clock::Instant now = clocks_.mono();
  if (deliveries_.empty() || deliveries_.front().at > now + wait) {
    clocks_.advance(wait);
    return false;
  }
  if (deliveries_.front().at > now) clocks_.advance(deliveries_.front().at - now);
  return true;
}

std::expected<std::optional<probe::Received>, probe::ProbeError> PairScript::receive(probe::pair::Side side) {
  const clock::Instant now = clocks_.mono();
  // Skips the other side's deliveries and those not yet due. With the router due at 5 ms and the
  // anchor at 7, a wait from 0 stops at 5: the router's is given, the anchor's is not.
  auto it = std::find_if(deliveries_.begin(), deliveries_.end(),
                         [&](const Delivery& d) { return d.side == side && d.at <= now; });
  if (it == deliveries_.end()) return std::nullopt;
  Delivery d = std::move(*it);
  deliveries_.erase(it);
  if (!d.what) return std::unexpected(std::move(d.what).error());
  // Stamped when it reached its socket, which may be before the loop reads it.
  if (kernel_stamps && !d.what->arrived) {
    // Takes the delay since delivery off the wall time: due at 20 ms and read at 30 ms, it is
    // stamped 0.010 s before now.
    d.what->arrived = clocks_.wall() - std::chrono::duration<double>(now - d.at).count();
  }
  return std::optional<probe::Received>(std::move(*d.what));
}

}  // namespace tolvaran::testing
