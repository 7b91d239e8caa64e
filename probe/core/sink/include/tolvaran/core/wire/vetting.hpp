// The probe targets of a plan checked against the network this computer is on now. A plan that
// passes `ProbeConfig::validate` may still name a host that resolves to a private or loopback
// address, or an address this machine reaches directly on its own network instead of through the
// router: probing it would measure the wrong thing. `vet_on` resolves every target and refuses
// the plan on the first such address; its answer tells the daemon which address each instrument
// probes.
//
// The caller brings the resolver and the direct-reach test. The daemon passes the system's
// resolver and, when it rebuilds its probes for the current route, `RouteReader::on_link`
// (platform/routes.hpp); when the sink sends a new plan, a test that always answers false.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/wire/plan.hpp"

namespace tolvaran::wire {

// The addresses each resolved instrument probes, by instrument key: every icmp, tcp, quic and
// http instrument of the plan has an entry; dns and dns-common instruments (a zone, or the
// system's resolvers) have none.
struct VettedTargets {
  std::map<std::string, std::vector<platform::IpAddr>, std::less<>> addresses;

  // The address a probe of `key` uses: the first IPv4 address of its list, else the first
  // address, else none (an empty list, or no entry).
  std::optional<platform::IpAddr> address(std::string_view key) const;

  friend bool operator==(const VettedTargets&, const VettedTargets&) = default;
};

// The addresses of one host name in the order the resolver gave them, or the resolver's error
// sentence.
using Resolver = std::function<std::expected<std::vector<platform::IpAddr>, std::string>(std::string_view host)>;
// Whether this machine reaches an address directly on its own network, not through the router.
using DirectReach = std::function<bool(const platform::IpAddr&)>;

// The classes of address a probe target may fall in, named in refusals by `class_text`.
enum class AddressClass : std::uint8_t {
  unspecified,               // ::
  loopback,                  // 127.0.0.0/8, ::1
  multicast,                 // 224.0.0.0/4, ff00::/8
  link_local,                // 169.254.0.0/16, fe80::/10
  unspecified_or_broadcast,  // 0.0.0.0, 255.255.255.255
  private_rfc1918,           // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
  cgnat,                     // 100.64.0.0/10
  unique_local,              // fc00::/7
};

// "unspecified", "loopback", "multicast", "link-local", "unspecified or broadcast",
// "private (RFC 1918)", "CGNAT (100.64/10)", "unique local (fc00::/7)".
std::string_view class_text(AddressClass c);

// Whether the edge leg (the provider's network, reached through the router) may probe an
// address of this class: private, CGNAT and unique-local space, yes; the rest never.
bool edge_allows(AddressClass c);

// The class of an address after `canonical_ip`; none for an ordinary address.
std::optional<AddressClass> address_class(const platform::IpAddr& a);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d; every other
// address, IPv4-compatible forms included, unchanged.
platform::IpAddr canonical_ip(const platform::IpAddr& a);

// None when the internet leg may probe the address, else the text of its class. The internet leg
// refuses exactly the addresses `is_lan_address` calls local, as `ProbeConfig::validate` does
// for literal targets: one test decides for both.
std::optional<std::string_view> vet_internet_address(const platform::IpAddr& a);
// None when the edge leg may probe the address, else the text of its class.
std::optional<std::string_view> vet_edge_address(const platform::IpAddr& a);

// Validates the plan (its message is the answer, before any name is resolved), then, internet
// list first and edge list after, resolves each target that is not an address (dns and
// dns-common instruments aside) and vets every address it gives: its class on the target's leg,
// then `direct`. The first refusal ends the call with one sentence:
//   "instrument k: h does not resolve: <resolver's error>"
//   "instrument k: h resolves to nothing"
//   "instrument k: h resolves to 10.1.2.3, which is private (RFC 1918)"
//   "instrument k: h resolves to 203.0.113.5, which this machine reaches directly on its own network"
// The address in a sentence is written as the resolver gave it; `direct` is asked about, and the
// entries hold, each address through `canonical_ip`, in the resolver's order.
std::expected<VettedTargets, std::string> vet_on(const ProbeConfig& plan, const Resolver& resolve,
                                                 const DirectReach& direct);

}  // namespace tolvaran::wire
