/*
 * Decides which network addresses the instruments of a probe plan may target. vet_on validates the
 * plan, resolves the targets that are not DNS instruments, and puts each address through the test
 * of its leg and then the direct-reach callback; the first refusal fails the whole plan. The
 * internet leg turns away what is_lan_address reports, while the edge leg consults the class
 * table. Accepted addresses are kept in canonical form under the instrument's key, where
 * VettedTargets::address finds them.
 */
#include "tolvaran/core/wire/vetting.hpp"

#include <array>

#include <fmt/format.h>

#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

#include "tolvaran/core/wire/client.hpp"

namespace tolvaran::wire {
namespace {

struct ClassRow {
  std::string_view text;
  bool edge;  // allowed on the edge leg
};

// The numeric value of AddressClass is the index, with no bounds check, so the rows must stay in
// the order of the enum and a new class needs its row at the matching position.
constexpr std::array<ClassRow, 8> class_rows{{
    {"unspecified", false},
    {"loopback", false},
    {"multicast", false},
    {"link-local", false},
    {"unspecified or broadcast", false},
    {"private (RFC 1918)", true},
    {"CGNAT (100.64/10)", true},
    {"unique local (fc00::/7)", true},
}};

const ClassRow& row(AddressClass c) { return class_rows[static_cast<std::size_t>(c)]; }

std::uint32_t v4_number(const std::uint8_t* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

bool in_v4(std::uint32_t n, std::uint32_t net, int bits) {
  const std::uint32_t mask = ~(0xFFFFFFFFu >> bits);
  return (n & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

bool zeros(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Skipped instruments are neither resolved nor tested, and they add no entry to the result.
bool skipped(const InstrumentCfg& i) { return i.kind == bench::Kind::dns || i.kind == bench::Kind::dns_common; }

}  // namespace

// Prefers the first IPv4 address and otherwise gives the first one found. An unknown key and an
// empty list both give nullopt.
std::optional<platform::IpAddr> VettedTargets::address(std::string_view key) const {
  const auto it = addresses.find(key);
  if (it == addresses.end() || it->second.empty()) return std::nullopt;
  for (const platform::IpAddr& a : it->second) {
    if (a.is_v4()) return a;
  }
  return it->second.front();
}

std::string_view class_text(AddressClass c) { return row(c).text; }

bool edge_allows(AddressClass c) { return row(c).edge; }

platform::IpAddr canonical_ip(const platform::IpAddr& a) {
  const std::uint8_t* b = a.data();
  if (a.is_v6() && zeros(b, 10) && b[10] == 0xFF && b[11] == 0xFF) return platform::IpAddr::v4_bytes(b + 12);
  return a;
}

std::optional<AddressClass> address_class(const platform::IpAddr& address) {
  const platform::IpAddr a = canonical_ip(address);
  const std::uint8_t* b = a.data();
  if (a.is_v6()) {
    if (zeros(b, 16)) return AddressClass::unspecified;
    if (zeros(b, 15) && b[15] == 1) return AddressClass::loopback;
    if (b[0] == 0xFF) return AddressClass::multicast;
    if ((b[0] & 0xFE) == 0xFC) return AddressClass::unique_local;
    // Ten bits are fixed here: febf::1 still matches, while fec0::1 has different top bits in its
    // second byte and does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
    return std::nullopt;
  }
  const std::uint32_t n = v4_number(b);
  if (in_v4(n, v4(127, 0, 0, 0), 8)) return AddressClass::loopback;
  if (in_v4(n, v4(10, 0, 0, 0), 8) || in_v4(n, v4(172, 16, 0, 0), 12) || in_v4(n, v4(192, 168, 0, 0), 16))
    return AddressClass::private_rfc1918;
  if (in_v4(n, v4(100, 64, 0, 0), 10)) return AddressClass::cgnat;
  if (in_v4(n, v4(169, 254, 0, 0), 16)) return AddressClass::link_local;
  if (in_v4(n, v4(224, 0, 0, 0), 4)) return AddressClass::multicast;
  if (n == 0 || n == 0xFFFFFFFFu) return AddressClass::unspecified_or_broadcast;
  return std::nullopt;
}

std::optional<std::string_view> vet_internet_address(const platform::IpAddr& a) {
  // `is_lan_address` decides, the class only names the refusal. The two agree (a test walks
  // both); should they ever part, the refusal stands under a plain name.
  if (!is_lan_address(a)) return std::nullopt;
  const auto c = address_class(a);
  return c ? class_text(*c) : std::string_view("local");
}

// An address without a class passes, as do the classes whose row allows the edge leg.
std::optional<std::string_view> vet_edge_address(const platform::IpAddr& a) {
  const auto c = address_class(a);
  if (!c || edge_allows(*c)) return std::nullopt;
  return class_text(*c);
}

std::expected<VettedTargets, std::string> vet_on(const ProbeConfig& plan, const Resolver& resolve,
                                                 const DirectReach& direct) {
  TOLVARAN_TRY(plan.validate());
  VettedTargets out;
  auto vet_list = [&](const std::vector<InstrumentCfg>& list, auto&& leg_test) -> std::expected<void, std::string> {
    for (const InstrumentCfg& i : list) {
      if (skipped(i)) continue;
      // The key and the target came from the sink and the error from the resolver: each is kept
      // to one line, so a refusal is one line wherever it is logged or shown.
      const std::string key = utf8::one_line(i.key);
      const std::string target = utf8::one_line(i.target);
      std::vector<platform::IpAddr> found;
      // A literal address never reaches the resolver, but goes through the same tests as a
      // resolved one.
      if (const auto literal = platform::IpAddr::parse(i.target)) {
        found.push_back(*literal);
      } else {
        auto answer = resolve(i.target);
        if (!answer) return std::unexpected(fmt::format("instrument {}: {} does not resolve: {}", key, target,
                                                          utf8::one_line(answer.error())));
        found = std::move(*answer);
        if (found.empty()) return std::unexpected(fmt::format("instrument {}: {} resolves to nothing", key, target));
      }
      std::vector<platform::IpAddr> kept;
      kept.reserve(found.size());
      for (const platform::IpAddr& a : found) {
        // One refused address is enough to refuse the instrument, even when the others found for
        // the same name would pass.
        if (const auto refused = leg_test(a))
          return std::unexpected(fmt::format("instrument {}: {} resolves to {}, which is {}", key, target, a.text(), *refused));
        const platform::IpAddr canonical = canonical_ip(a);
        if (direct(canonical))
          return std::unexpected(fmt::format("instrument {}: {} resolves to {}, which this machine reaches directly on its own network",
                                             key, target, a.text()));
        kept.push_back(canonical);
      }
      // The raw key is stored, not the one-line copy made for messages, so lookups must use the
      // key as the plan has it. A repeated key replaces the earlier list, and since the edge list
      // runs second, its entry would win.
      out.addresses.insert_or_assign(i.key, std::move(kept));
    }
    return {};
  };
  TOLVARAN_TRY(vet_list(plan.internet, vet_internet_address));
  TOLVARAN_TRY(vet_list(plan.edge, vet_edge_address));
  return out;
}

}  // namespace tolvaran::wire
