// The sighting over the real kernel's answers, in a namespace made by the test: a veth line with
// a gateway and a tun device holding a default route of lower metric. Route lookups send nothing.
#include <gtest/gtest.h>

#include "support/probe_netns.hpp"
#include "tolvaran/core/platform/linux/routes.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"
#include "tolvaran/core/wire/vetting.hpp"

namespace tolvaran::platform {
namespace {

using vpn::TunnelType;

void veth_line_and_tun(testing::Failures& f) {
  testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
  testing::ip(f, {"link", "set", "veth0", "up"});
  testing::ip(f, {"link", "set", "veth1", "up"});
  testing::ip(f, {"route", "add", "default", "via", "192.0.2.1", "dev", "veth0", "metric", "100"});
  testing::ip(f, {"tuntap", "add", "dev", "tun0", "mode", "tun"});
  testing::ip(f, {"link", "set", "tun0", "up"});
  testing::ip(f, {"addr", "add", "10.9.0.2/24", "dev", "tun0"});
  // The lower metric wins among default routes, so 5 on tun0 beats 100 on veth0 for any target
  // outside the two local networks.
  testing::ip(f, {"route", "add", "default", "dev", "tun0", "metric", "5"});
}

std::vector<vpn::ProbeEgress> read_probes(RouteReader& reader) {
  std::vector<vpn::ProbeEgress> probes;
  for (const char* target : {"198.51.100.1", "198.51.100.2", "203.0.113.5"})
    probes.push_back(vpn::ProbeEgress{target, reader.egress(*IpAddr::parse(target))});
  return probes;
}

TEST(VpnSightingNetns, ATunDefaultCarriesEveryProbeUntilItGoes) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    veth_line_and_tun(f);
    LinuxRouteReader reader;
    auto route = reader.default_route();
    // The line is still veth0 although tun0's default has the lower metric, while the lookups
    // below leave by tun0. sight() is given both sides of that difference.
    f.check(route && route->iface == "veth0", "the line is not veth0");

    auto probes = read_probes(reader);
    auto s = vpn::sight(route, probes);
    f.check(s.has_value(), "no sighting with a tun default");
    if (s) {
      f.check(s->iface == "tun0", "sighted on " + s->iface);
      f.check(s->tunnel_type == TunnelType::tun, "tun0 is not of type tun");
      f.check(s->probed == 3 && s->via.size() == 3, "not every probe through tun0");
      f.check(s->wire(0).scope == vpn::Scope::full, "a full tunnel reads as partial");
    }
    f.check(!vpn::router_reached_directly(route, probes), "the router counts as reached directly through tun0");

    // Naming the device and metric removes the tunnel's default alone; the one through veth0 stays
    // and takes over.
    testing::ip(f, {"route", "del", "default", "dev", "tun0", "metric", "5"});
    // The earlier route and probes describe the state with the tunnel, so both are read again
    // before judging.
    route = reader.default_route();
    probes = read_probes(reader);
    f.check(!vpn::sight(route, probes).has_value(), "a sighting without the tun default");
    f.check(vpn::router_reached_directly(route, probes), "the router not reached directly by veth0");
  });
}

TEST(VpnSightingNetns, TheOnLinkTestRefusesATargetOnTheLinesOwnNetwork) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    veth_line_and_tun(f);
    LinuxRouteReader reader;
    wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
    plan.internet.resize(3);  // the three literal targets; no name to resolve
    wire::InstrumentCfg edge;
    edge.key = "edge-a";
    edge.kind = bench::Kind::icmp;
    // This address falls in veth0's own /24. That route is more specific than either default, so
    // the kernel reaches it without a gateway and tun0's low metric does not matter.
    edge.target = "192.0.2.50";
    plan.edge.push_back(edge);
    // Fails for every name, so the plan can pass only if its literal addresses are vetted without
    // a resolver.
    auto no_names = [](std::string_view host) -> std::expected<std::vector<IpAddr>, std::string> {
      return std::unexpected("no resolver here for " + std::string(host));
    };
    auto on_link = [&](const IpAddr& a) { return reader.on_link(a); };
    auto vetted = wire::vet_on(plan, no_names, on_link);
    f.check(!vetted && vetted.error() ==
                           "instrument edge-a: 192.0.2.50 resolves to 192.0.2.50, which this machine reaches directly "
                           "on its own network",
            "the on-link edge target passed: " + (vetted ? std::string("vetted") : vetted.error()));
    // With the edge instrument gone the same plan passes, which shows that the refusal came from
    // that target alone.
    plan.edge.clear();
    vetted = wire::vet_on(plan, no_names, on_link);
    f.check(vetted && vetted->address("icmp-anchor") == IpAddr::parse("1.1.1.1"),
            "the routed targets were refused: " + (vetted ? std::string("vetted") : vetted.error()));
  });
}

}  // namespace
}  // namespace tolvaran::platform
