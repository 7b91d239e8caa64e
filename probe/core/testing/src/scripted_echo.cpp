#include "tolvaran/core/testing/scripted_echo.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tolvaran::testing {

class EchoScript::Transport final : public probe::EchoTransport {
 public:
  explicit Transport(EchoScript& script) : script_(script) {}
  std::uint16_t identifier() const override { return script_.identifier; }
  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> packet) override {
    return script_.send(packet);
  }
  std::expected<std::optional<probe::Received>, probe::ProbeError> receive(std::chrono::nanoseconds wait) override {
    return script_.receive(wait);
  }

 private:
  EchoScript& script_;
};

void EchoScript::deliver(clock::Instant at, probe::Received message) {
  auto it = std::upper_bound(deliveries_.begin(), deliveries_.end(), at,
                             [](clock::Instant t, const Delivery& d) { return t < d.at; });
  deliveries_.insert(it, Delivery{at, std::move(message)});
}

void EchoScript::deliver_error(clock::Instant at, probe::ProbeError error) {
  auto it = std::upper_bound(deliveries_.begin(), deliveries_.end(), at,
                             [](clock::Instant t, const Delivery& d) { return t < d.at; });
  deliveries_.insert(it, Delivery{at, std::unexpected(std::move(error))});
}

probe::EchoOpener EchoScript::opener() {
  return [this](const platform::IpAddr&, const std::optional<probe::Interface>&)
             -> std::expected<std::unique_ptr<probe::EchoTransport>, probe::ProbeError> {
    opens_.push_back(clocks_.mono());
    if (!open_failures.empty()) {
      probe::ProbeError e = std::move(open_failures.front());
      open_failures.pop_front();
      return std::unexpected(std::move(e));
    }
    return std::make_unique<Transport>(*this);
  };
}

std::expected<void, probe::ProbeError> EchoScript::send(std::span<const std::uint8_t> packet) {
  EchoSent s;
  if (packet.size() >= 16) {
    s.identifier = static_cast<std::uint16_t>((packet[4] << 8) | packet[5]);
    s.sequence = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
    std::memcpy(&s.token, packet.data() + 8, 8);
  }
  s.at = clocks_.mono();
  s.wall = clocks_.wall();
  sent_.push_back(s);
  if (on_send) return on_send(s);
  return {};
}

std::expected<std::optional<probe::Received>, probe::ProbeError> EchoScript::receive(std::chrono::nanoseconds wait) {
  const clock::Instant now = clocks_.mono();
  if (deliveries_.empty() || deliveries_.front().at > now + wait) {
    clocks_.advance(wait);
    return std::nullopt;
  }
  Delivery d = std::move(deliveries_.front());
  deliveries_.erase(deliveries_.begin());
  if (d.at > now) clocks_.advance(d.at - now);
  if (!d.what) return std::unexpected(std::move(d.what).error());
  return std::optional<probe::Received>(std::move(*d.what));
}

probe::Received EchoScript::reply(const EchoSent& request, const platform::IpAddr& from) {
  return probe::Received{probe::icmp_unix::Echo{request.identifier, request.sequence, request.token}, from};
}

probe::Received EchoScript::quoted(const EchoSent& request, std::uint8_t type, std::uint16_t identifier,
                                   const platform::IpAddr& destination) {
  probe::icmp_unix::Quoted q;
  q.type = type;
  q.identifier = identifier;
  q.sequence = request.sequence;
  std::memcpy(q.destination.data(), destination.data(), 4);
  return probe::Received{q, std::nullopt};
}

}  // namespace tolvaran::testing
