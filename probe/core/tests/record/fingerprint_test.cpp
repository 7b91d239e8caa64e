// The network fingerprint against digests made by the shell's own tools, and the network kind
// with the hotspot ranges.
#include "tolvaran/core/record/fingerprint.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tolvaran::fingerprint {
namespace {

using platform::IfaceKind;
using platform::IpAddr;
using platform::Route;
using wire::NetworkKind;

constexpr std::string_view salt_text = "0123456789abcdef";  // 16 bytes, no zero byte among them

std::array<std::uint8_t, 16> salt_bytes() {
  std::array<std::uint8_t, 16> s{};
  for (std::size_t i = 0; i < 16; ++i) s[i] = static_cast<std::uint8_t>(salt_text[i]);
  return s;
}

// printf '%s\0' 0123456789abcdef 192.168.1.1 0a:1b:2c:3d:4e:5f wlan0 wifi | sha256sum
constexpr std::string_view with_mac = "b0d2c5e99fd879ec665f6420eec92d9f8fd3265b7f5315d02d1902dc692317ba";
// printf '%s\0' 0123456789abcdef 192.168.1.1 '' wlan0 wifi | sha256sum
constexpr std::string_view without_mac = "3337ba7dfd7825fce98cfcec55ef73c3534d30ee17a5f789d93e22b64709d8d7";

TEST(NetworkFingerprint, EveryPartEndsInAZeroByteAndOnlyTheMacIsLowerCased) {
  EXPECT_EQ(fingerprint(salt_text, "192.168.1.1", "0a:1b:2c:3d:4e:5f", "wlan0", "wifi"), with_mac);
  EXPECT_EQ(fingerprint(salt_text, "192.168.1.1", "0A:1B:2C:3D:4E:5F", "wlan0", "wifi"), with_mac);
  // An unknown MAC: two zero bytes in a row after the gateway.
  EXPECT_EQ(fingerprint(salt_text, "192.168.1.1", "", "wlan0", "wifi"), without_mac);
  // The other parts are hashed as given; a different salt names the same network differently.
  EXPECT_NE(fingerprint(salt_text, "192.168.1.1", "", "WLAN0", "wifi"), without_mac);
  EXPECT_NE(fingerprint("fedcba9876543210", "192.168.1.1", "", "wlan0", "wifi"), without_mac);
  // The zero bytes keep the parts apart: moving a byte across a border changes the name.
  EXPECT_NE(fingerprint(salt_text, "192.168.1.1", "", "wlan", "0wifi"),
            fingerprint(salt_text, "192.168.1.1", "", "wlan0", "wifi"));
}

TEST(NetworkFingerprint, OfTheDefaultRoute) {
  const auto salt = salt_bytes();
  // `device` is the copy that counts; `iface` and `index` take no part.
  Route route{"ignored", "wlan0", 3, IfaceKind::wifi, IpAddr::parse("192.168.1.1")};
  EXPECT_EQ(fingerprint(salt, route, std::string("0A:1B:2C:3D:4E:5F")), with_mac);
  EXPECT_EQ(fingerprint(salt, route, std::nullopt), without_mac);
  // A MAC the platform cannot use counts as none.
  EXPECT_EQ(fingerprint(salt, route, std::string("00:00:00:00:00:00")), without_mac);
  EXPECT_EQ(fingerprint(salt, route, std::string("FF:FF:FF:FF:FF:FF")), without_mac);
  // The kind word and the gateway text are parts.
  route.kind = IfaceKind::ethernet;
  EXPECT_EQ(fingerprint(salt, route, std::nullopt), fingerprint(salt_text, "192.168.1.1", "", "wlan0", "ethernet"));
  route.gateway.reset();
  EXPECT_EQ(fingerprint(salt, route, std::nullopt), fingerprint(salt_text, "", "", "wlan0", "ethernet"));
}

TEST(NetworkKindOf, HotspotsPrivateAndPublicGateways) {
  struct Case {
    const char* gateway;
    NetworkKind kind;
  } cases[] = {
      {"172.20.10.1", NetworkKind::tether},      {"172.20.10.15", NetworkKind::tether},
      {"172.20.10.17", NetworkKind::private_},   {"192.168.43.1", NetworkKind::tether},
      {"192.168.42.129", NetworkKind::tether},   {"192.168.137.1", NetworkKind::tether},
      {"192.168.1.1", NetworkKind::private_},    {"10.0.0.1", NetworkKind::private_},
      {"127.0.0.1", NetworkKind::private_},      {"172.31.255.254", NetworkKind::private_},
      {"172.32.0.1", NetworkKind::public_},      {"169.254.1.1", NetworkKind::private_},
      {"100.64.0.1", NetworkKind::private_},     {"100.127.255.254", NetworkKind::private_},
      {"100.128.0.1", NetworkKind::public_},     {"100.63.255.255", NetworkKind::public_},
      {"203.0.113.1", NetworkKind::public_},     {"fe80::1", NetworkKind::private_},
      {"febf::1", NetworkKind::private_},        {"fec0::1", NetworkKind::public_},
      {"fd00::1", NetworkKind::private_},        {"fc00::1", NetworkKind::private_},
      {"::1", NetworkKind::private_},            {"2a00::1", NetworkKind::public_},
      {"::ffff:172.20.10.1", NetworkKind::public_},  // an IPv6 address is never a hotspot
      {"", NetworkKind::private_},               {"router.local", NetworkKind::private_},
      {"192.168.1.1 ", NetworkKind::private_},
  };
  for (const Case& c : cases) EXPECT_EQ(network_kind(c.gateway), c.kind) << '"' << c.gateway << '"';
}

TEST(NetworkKindOf, TetherNamesThePlatformAndItsLabel) {
  EXPECT_EQ(tether_from_gateway("172.20.10.1"), (Tether{"ios", "iPhone"}));
  EXPECT_EQ(tether_from_gateway("192.168.43.1"), (Tether{"android", "Phone"}));
  EXPECT_EQ(tether_from_gateway("192.168.42.1"), (Tether{"android", "Phone"}));
  EXPECT_EQ(tether_from_gateway("192.168.137.1"), (Tether{"windows", "Hotspot"}));
  EXPECT_EQ(tether_from_gateway("172.20.10.16"), std::nullopt);
  EXPECT_EQ(tether_from_gateway("fe80::1"), std::nullopt);
  EXPECT_EQ(tether_from_gateway("not an address"), std::nullopt);
}

TEST(NetworkKindOf, RangesThatDoNotReadHoldNothing) {
  const IpAddr a = *IpAddr::parse("192.0.2.77");
  EXPECT_TRUE(in_range(a, "0.0.0.0/0"));
  EXPECT_TRUE(in_range(*IpAddr::parse("255.255.255.255"), "10.0.0.0/0"));
  EXPECT_TRUE(in_range(a, "192.0.2.77/32"));
  EXPECT_FALSE(in_range(a, "192.0.2.76/32"));
  EXPECT_TRUE(in_range(a, "192.0.2.64/26"));
  EXPECT_FALSE(in_range(a, "192.0.2.128/25"));
  for (const char* bad : {"192.0.2.0/33", "192.0.2.0", "192.0.2.0/", "192.0.2.0/-1", "192.0.2.0/+8", "192.0.2.0/ 8",
                          "192.0.2/24", "::/0", "/0"}) {
    EXPECT_FALSE(in_range(a, bad)) << bad;
  }
  EXPECT_FALSE(in_range(*IpAddr::parse("::"), "0.0.0.0/0"));
}

}  // namespace
}  // namespace tolvaran::fingerprint
