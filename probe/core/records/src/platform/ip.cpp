/*
 * Turns address text or raw bytes into an address value and back. Both families share one buffer
 * in network byte order, and the family tag tells how many of its bytes count, so the builders set
 * tag and bytes together.
 */
#include "tolvaran/core/platform/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tolvaran::platform {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return v4_bytes(bytes);
}

IpAddr IpAddr::v4_bytes(const std::uint8_t* bytes) {
  IpAddr ip;
  ip.family_ = Family::v4;
  std::memcpy(ip.bytes_.data(), bytes, 4);
  return ip;
}

IpAddr IpAddr::v6_bytes(const std::uint8_t* bytes) {
  IpAddr ip;
  ip.family_ = Family::v6;
  std::memcpy(ip.bytes_.data(), bytes, 16);
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton stops at the first NUL, so text with one inside would pass on its front part alone.
  // The longest written IPv6 form has 45 characters.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return v4_bytes(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return v6_bytes(buf);
  return std::nullopt;
}

// The bytes are copied as they lie, with no swap for the host's order. An IPv6 address gives 0,
// the same as 0.0.0.0.
std::uint32_t IpAddr::v4_network_order() const {
  if (!is_v4()) return 0;
  std::uint32_t v;
  std::memcpy(&v, bytes_.data(), 4);
  return v;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

json::Result<IpAddr> IpAddr::from_json(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "an IP address"));
  auto ip = parse(v.as_string());
  if (!ip) return std::unexpected(json::invalid_value(v, "an IP address"));
  return *ip;
}

}  // namespace tolvaran::platform
