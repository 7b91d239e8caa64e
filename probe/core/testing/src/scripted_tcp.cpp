/*
 * Answers a TCP probe's name lookups and connects from one script, which counts and records them,
 * lets hooks choose the results, and must outlive the transports it hands out.
 */
#include "tolvaran/core/testing/scripted_tcp.hpp"

#include <memory>

namespace tolvaran::testing {

class TcpScript::Transport final : public probe::TcpTransport {
 public:
  explicit Transport(TcpScript& script) : script_(script) {}

  std::optional<platform::SocketAddr> resolve(const std::string& host, std::uint16_t port) override {
    ++script_.resolves_;
    // The hook also gets literal addresses; without one, a literal resolves to itself and a name
    // to one fixed address.
    if (script_.on_resolve) return script_.on_resolve(host, port);
    if (auto literal = platform::IpAddr::parse(host)) return platform::SocketAddr{*literal, port};
    return platform::SocketAddr{platform::IpAddr::v4(192, 0, 2, 80), port};
  }

  std::expected<void, probe::ProbeError> connect(const platform::SocketAddr& to) override {
    // Recorded before the hook, so refused connects are listed too.
    script_.connects_.push_back(to);
    if (script_.on_connect) return script_.on_connect(to);
    return {};
  }

 private:
  TcpScript& script_;
};

std::expected<void, probe::ProbeError> TcpScript::takes(std::chrono::nanoseconds d,
                                                        std::expected<void, probe::ProbeError> result) {
  // Time passes before the result is returned, so a hook ending in takes makes its step look slow
  // to the probe.
  clocks_.advance(d);
  return result;
}

probe::TcpOpener TcpScript::opener() {
  return [this](const clock::Source&) -> std::unique_ptr<probe::TcpTransport> { return std::make_unique<Transport>(*this); };
}

}  // namespace tolvaran::testing
