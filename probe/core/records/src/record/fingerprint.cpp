/*
 * Gives a network a salted hash as its identity and judges from the gateway address whether it is
 * a phone's hotspot, private or public. The hash covers gateway, MAC, interface and kind. The
 * judging matches the address against two tables of IPv4 ranges, which are parsed once and then
 * shared. `in_range` makes the same match for a range given as text.
 */
#include "tolvaran/core/record/fingerprint.hpp"

#include <array>

#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::fingerprint {
namespace {

struct TetherRange {
  std::string_view range;
  std::string_view platform;
  std::string_view label;
};

// Outside parties' hotspots and their usual ranges, searched in this order.
constexpr std::array<TetherRange, 4> tether_ranges{{
    {"172.20.10.0/28", "ios", "iPhone"},
    {"192.168.43.0/24", "android", "Phone"},
    {"192.168.42.0/24", "android", "Phone"},
    {"192.168.137.0/24", "windows", "Hotspot"},
}};

constexpr std::array<std::string_view, 6> private_v4{
    "10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"};

std::uint32_t host_order(const platform::IpAddr& a) {
  const std::uint8_t* b = a.data();
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

}  // namespace

// Each part is closed with a zero byte, so that "ab" then "c" does not hash like "a" then "bc".
// The MAC is lowered because its case carries no meaning. Changing the order, the separators or
// the lowering gives every network a new fingerprint, and those saved earlier stop matching.
std::string fingerprint(std::string_view salt, std::string_view gateway, std::string_view mac, std::string_view iface,
                        std::string_view kind) {
  std::string bytes;
  bytes.reserve(salt.size() + gateway.size() + mac.size() + iface.size() + kind.size() + 5);
  auto part = [&](std::string_view p) {
    bytes.append(p);
    bytes.push_back('\0');
  };
  part(salt);
  part(gateway);
  std::string lower(mac);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  part(lower);
  part(iface);
  part(kind);
  return crypto::sha256_hex(bytes);
}

// A missing gateway and a missing or unusable MAC go in as empty text, so a fingerprint is still
// made from what remains.
std::string fingerprint(std::span<const std::uint8_t, 16> salt, const platform::Route& route,
                        const std::optional<std::string>& mac) {
  // The salt is raw bytes and may hold zeros, so its length is passed along.
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  const std::string gateway = route.gateway ? route.gateway->text() : std::string();
  const std::string_view mac_text = mac && platform::usable_mac(*mac) ? std::string_view(*mac) : std::string_view();
  return fingerprint(salt_bytes, gateway, mac_text, route.device, platform::word(route.kind));
}

bool in_range(const platform::IpAddr& address, std::string_view range) {
  const std::size_t slash = range.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view bits_text = range.substr(slash + 1);
  if (bits_text.empty()) return false;
  unsigned bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long run of digits cannot overflow `bits`.
    if (bits > 32) return false;
  }
  const auto net = platform::IpAddr::parse(range.substr(0, slash));
  if (!net || !net->is_v4() || !address.is_v4()) return false;
  if (bits == 0) return true;
  // 32 bits is a case of its own because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return (host_order(address) & mask) == (host_order(*net) & mask);
}

namespace {

// A range of the tables above, read once: its network and mask in host order. A row that does
// not read matches nothing, as `in_range` would have it.
struct V4Range {
  bool valid = false;
  std::uint32_t net = 0;
  std::uint32_t mask = 0;

  bool holds(const platform::IpAddr& address) const {
    return valid && address.is_v4() && (host_order(address) & mask) == net;
  }
};

// Follows the same reading rules as `in_range`; a change to one belongs in the other, or the
// tables and the text form disagree.
V4Range read_range(std::string_view range) {
  V4Range out;
  const std::size_t slash = range.find('/');
  if (slash == std::string_view::npos) return out;
  const std::string_view bits_text = range.substr(slash + 1);
  if (bits_text.empty()) return out;
  unsigned bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return out;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
    if (bits > 32) return out;
  }
  const auto net = platform::IpAddr::parse(range.substr(0, slash));
  if (!net || !net->is_v4()) return out;
  out.valid = true;
  out.mask = bits == 0 ? 0u : bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  out.net = host_order(*net) & out.mask;
  return out;
}

// The tether and private ranges, read on first use (the route is judged every tick).
struct ReadRanges {
  std::array<V4Range, tether_ranges.size()> tether;
  std::array<V4Range, private_v4.size()> private_;
};
const ReadRanges& read_ranges() {
  // Built once, on the first call, and safe to reach from several threads at that moment. Each
  // entry keeps the index of its table row, which `tether_of` uses to find the platform and label.
  static const ReadRanges ranges = [] {
    ReadRanges r;
    for (std::size_t i = 0; i < tether_ranges.size(); ++i) r.tether[i] = read_range(tether_ranges[i].range);
    for (std::size_t i = 0; i < private_v4.size(); ++i) r.private_[i] = read_range(private_v4[i]);
    return r;
  }();
  return ranges;
}

std::optional<Tether> tether_of(const platform::IpAddr& ip) {
  if (!ip.is_v4()) return std::nullopt;
  const ReadRanges& ranges = read_ranges();
  for (std::size_t i = 0; i < tether_ranges.size(); ++i) {
    if (ranges.tether[i].holds(ip)) return Tether{std::string(tether_ranges[i].platform), std::string(tether_ranges[i].label)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Tether> tether_from_gateway(std::string_view gateway) {
  const auto ip = platform::IpAddr::parse(gateway);
  if (!ip) return std::nullopt;
  return tether_of(*ip);
}

// A gateway that does not parse, an empty one included, counts as private. The tether test comes
// before the private ranges, which would otherwise claim every hotspot.
wire::NetworkKind network_kind(std::string_view gateway) {
  using wire::NetworkKind;
  const auto ip = platform::IpAddr::parse(gateway);
  if (!ip) return NetworkKind::private_;
  if (tether_of(*ip)) return NetworkKind::tether;
  if (ip->is_v6()) {
    // The private IPv6 blocks are ::1, fc00::/7 and fe80::/10. The masks keep just the prefix
    // bits: a first byte of 0xFD becomes 0xFC and matches.
    const std::uint8_t* b = ip->data();
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    const bool unique_local = (b[0] & 0xFE) == 0xFC;
    const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    return loopback || unique_local || link_local ? NetworkKind::private_ : NetworkKind::public_;
  }
  for (const V4Range& range : read_ranges().private_) {
    if (range.holds(*ip)) return NetworkKind::private_;
  }
  return NetworkKind::public_;
}

}  // namespace tolvaran::fingerprint
