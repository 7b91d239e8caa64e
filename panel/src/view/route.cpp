// The path block: the stops from this computer to the internet, the legs between them with their
// figures and colours, and the newest recent points each leg draws as a small chart with the
// Wi-Fi changes marked on it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/record/vpn.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/text.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

// The sparkline shows three minutes of 5-second points.
constexpr std::size_t spark_points = 36;
constexpr double spark_bucket_s = 5.0;

// Words are compared as the agent writes them; any other word is not that kind.
bool on_wifi(const LiveFile& live) { return live.route && live.route->kind == "wifi"; }

bool tethered(const LiveFile& live) { return live.route && live.route->network_kind == "tether"; }

// A name whose letters and digits spell "wifi" says no more than the Wi-Fi word does.
bool spells_wifi(std::string_view name) {
  std::string letters;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
      letters.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return letters == "wifi";
}

std::string machine_detail(const LiveFile& live) {
  if (!live.route || live.route->iface.empty()) return {};
  const std::string& iface = live.route->iface;
  if (spells_wifi(iface)) return on_wifi(live) ? std::string("Wi-Fi") : iface;
  return on_wifi(live) ? fmt::format("{} \u00B7 Wi-Fi", iface) : iface;
}

// The sighting as the VPN stop's caption takes it: a split tunnel only when its scope says
// "partial" and the agent wrote how many destinations it probed, at least as many as it lists
// tunnelled. The split's caption counts the tunnelled destinations out of that number; without it
// the caption would claim a total of 0, and with a smaller one more tunnelled probes than were
// probed, so such a tunnel is captioned by its interface (and country), as a whole tunnel is.
wire::Vpn sighting_of(const LiveVpn& tunnel) {
  wire::Vpn vpn;
  vpn.iface = tunnel.iface;
  const bool split = tunnel.scope == "partial" && tunnel.probed.has_value() && *tunnel.probed >= tunnel.via.size();
  vpn.scope = split ? vpn::Scope::partial : vpn::Scope::full;
  vpn.via = tunnel.via;
  vpn.probed = tunnel.probed.value_or(0);
  vpn.since = tunnel.since;
  return vpn;
}

// The provider's edge is its own stop only without a VPN, off a phone hotspot, and with edge figures.
bool edge_split(const LiveFile& live) {
  return !live.vpn && !tethered(live) && live.edge && live.edge->count > 0 && live.edge_legs;
}

std::vector<RouteStop> stops_of(const LiveFile& live) {
  std::vector<RouteStop> stops;
  stops.push_back({StopKind::machine, "This machine", machine_detail(live), live.route.has_value()});
  const bool gateway = live.route && live.route->gateway;
  if (tethered(live)) {
    stops.push_back({StopKind::phone, "Phone hotspot", "", gateway});
  } else {
    stops.push_back({StopKind::router, "Router", gateway ? *live.route->gateway : std::string(), gateway});
  }
  if (live.vpn) {
    stops.push_back({StopKind::vpn, vpn::strings().strings.node_vpn_title,
                     vpn::node_detail(sighting_of(*live.vpn), live.vpn->country), true});
  } else if (edge_split(live)) {
    stops.push_back({StopKind::edge, "ISP edge", "", true});
  }
  stops.push_back({StopKind::internet, "Internet", "", live.internet.count > 0});
  return stops;
}

// A leg from its statistics: the median only from samples, the level word of that median.
Hop leg(std::string label, const Stats& stats, std::optional<std::string> series, bool down) {
  Hop hop;
  hop.label = std::move(label);
  if (stats.count > 0) hop.ms = stats.p50;
  hop.loss = stats.loss;
  hop.band = level_shade(hop.ms);
  hop.down = down;
  hop.series = std::move(series);
  return hop;
}

int severity(Shade band) {
  if (band == Shade::bad) return 2;
  if (band == Shade::warn) return 1;
  return 0;
}

// The shade a loss band flags: "warn" or "bad"; "ok" and any word the panel does not know flag
// nothing.
std::optional<Shade> flagged(std::string_view band) {
  if (band == "warn") return Shade::warn;
  if (band == "bad") return Shade::bad;
  return std::nullopt;
}

Hop local_leg(const LiveFile& live, std::string label) {
  Hop hop = leg(std::move(label), live.local, "local", live.state == StateWord::local_down);
  const auto& loss = live.local_loss;
  if (!loss || hop.band == Shade::none) return hop;
  const std::optional<Shade> loss_band = flagged(loss->band);
  if (!loss_band) return hop;
  hop.title = utf8::fill(local_loss_words().local_loss.title, "{loss}", fmt::format("{:.1f}%", loss->loss * 100.0));
  if (severity(*loss_band) > severity(hop.band)) hop.band = *loss_band;
  return hop;
}

Shade tunnel_shade(std::optional<double> ms, bool down, const std::optional<vpn::Baseline>& baseline) {
  const vpn::TunnelBand band = vpn::tunnel_band(ms, down, baseline);
  if (band == vpn::TunnelBand::down) return Shade::bad;
  if (!ms) return Shade::none;
  switch (band) {
    case vpn::TunnelBand::amber: return Shade::warn;
    case vpn::TunnelBand::red: return Shade::bad;
    default: return Shade::vpn;
  }
}

std::vector<Hop> hops_of(const LiveFile& live, const std::optional<vpn::Baseline>& baseline) {
  const OpenStateWord& state = live.state;
  const bool wan_down = state == StateWord::wan_down;
  std::vector<Hop> hops;
  if (live.vpn) {
    const vpn::Strings& words = vpn::strings().strings;
    hops.push_back(local_leg(live, words.leg_local));
    Hop tunnel = leg(words.leg_tunnel, live.wan, "tunnel", state == StateWord::tunnel_down);
    tunnel.band = tunnel_shade(tunnel.ms, tunnel.down, baseline);
    hops.push_back(std::move(tunnel));
    Hop exit;
    exit.label = words.leg_exit;
    exit.band = Shade::exit;
    hops.push_back(std::move(exit));
  } else {
    hops.push_back(local_leg(live, on_wifi(live) ? "Wi-Fi" : "Local"));
    if (tethered(live)) {
      hops.push_back(leg("Past phone", live.wan, "wan", wan_down));
    } else if (edge_split(live)) {
      hops.push_back(leg("ISP", live.edge_legs->isp, "isp", false));
      hops.push_back(leg("WAN", live.edge_legs->beyond, "beyond", wan_down));
    } else {
      hops.push_back(leg("Past router", live.wan, "wan", wan_down));
    }
  }
  if (live.tray.internet_blocked) {
    const auto last =
        std::ranges::find_if(hops.rbegin(), hops.rend(), [](const Hop& h) { return h.band != Shade::exit; });
    if (last != hops.rend()) last->title = "Blocked on this machine";
  }
  return hops;
}

}  // namespace

Path path_of(const LiveFile& live, const std::optional<vpn::Baseline>& baseline) {
  return {stops_of(live), hops_of(live, baseline)};
}

Spark spark_of(const std::vector<RecentPoint>& points, const std::vector<ViewEvent>& recent_events) {
  Spark spark;
  const std::size_t first = points.size() > spark_points ? points.size() - spark_points : 0;
  spark.points.assign(points.begin() + static_cast<std::ptrdiff_t>(first), points.end());
  if (spark.points.empty()) return spark;
  // The newest point's bucket runs five seconds past its time.
  spark.marks = wifi_marks(recent_events, spark.points.front().t, spark.points.back().t + spark_bucket_s);
  std::ranges::stable_sort(spark.marks, {}, &ViewEvent::ts);
  return spark;
}

}  // namespace tolvaran::panel::view
