// An IPv4 or IPv6 address as a plain value: the gateways, egress answers and probe targets of
// the platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::platform {

class IpAddr {
 public:
  enum class Family : std::uint8_t { v4, v6 };

  IpAddr() = default;
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // From 4 bytes in network order.
  static IpAddr v4_bytes(const std::uint8_t* bytes);
  // From 16 bytes in network order.
  static IpAddr v6_bytes(const std::uint8_t* bytes);
  // Dotted-decimal IPv4 or textual IPv6 (no zone, no brackets); nothing for anything else.
  static std::optional<IpAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::v4; }
  bool is_v6() const { return family_ == Family::v6; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return is_v4() ? 4 : 16; }
  // The IPv4 address in network order (0 for IPv6).
  std::uint32_t v4_network_order() const;

  // 192.0.2.1, 2001:db8::1
  std::string text() const;

  // In JSON an address is its text; a string that `parse` refuses (a host name, a zone suffix)
  // is "invalid value: …, expected an IP address".
  static json::Result<IpAddr> from_json(const json::Value& v);
  void write_json(json::Writer& w) const { w.string(text()); }

  // Same family and same address.
  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  Family family_ = Family::v4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tolvaran::platform

namespace tolvaran {
using platform::IpAddr;
}  // namespace tolvaran
