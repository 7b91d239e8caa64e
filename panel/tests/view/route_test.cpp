// The path block: stops, legs with their bands and titles, and the sparkline with its marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_snapshot.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/record/vpn.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::fresh;
using fixture::now;
using fixture::stats;
using fixture::with_vpn;

// Checks the stops, hops and sparkline of the path block. path_of takes a snapshot and an optional
// baseline for the tunnel; kinds and labels flatten its Path into plain words, so that a whole
// path compares as one list. A hop is the leg between two neighbouring stops, so four stops have
// three hops, and the tests pick both by position. spark_of works on points and events alone. The
// last test goes through summarize to show what an old snapshot keeps and what it loses.
std::vector<std::string> kinds(const Path& path) {
  std::vector<std::string> out;
  for (const RouteStop& s : path.route) out.emplace_back(stop_kind_words.word(s.kind));
  return out;
}

std::vector<std::string> labels(const Path& path) {
  std::vector<std::string> out;
  for (const Hop& h : path.hops) out.push_back(h.label);
  return out;
}

// A snapshot with every leg measured, the provider's edge included.
LiveFile measured() {
  LiveFile f = fresh();
  f.local = stats(60, 3.0);
  f.wan = stats(60, 15.0);
  f.edge = stats(60, 9.0);
  // The first leg shows as ISP and the second as WAN. While the path is split, the 15.0 in wan
  // isn't shown; the WAN hop has the 12.0 from here.
  f.edge_legs = LiveEdgeLegs{stats(60, 6.0), stats(60, 12.0)};
  return f;
}

TEST(Route, TheMachinesDetailNamesTheInterface) {
  struct Case {
    std::string iface;
    const char* kind;
    std::string detail;
  };
  // "Wi-Fi" is added to the name only when the route's kind is wifi and the name doesn't already
  // say it. "wifi0" isn't close enough to count, so it gets the addition. An empty name gives an
  // empty detail even on Wi-Fi, yet the machine still counts as known.
  for (const Case& c : {Case{"en0", "wifi", "en0 \u00B7 Wi-Fi"},
                        Case{"en0", "ethernet", "en0"},
                        Case{"Wi-Fi", "wifi", "Wi-Fi"},
                        Case{"wi_fi", "ethernet", "wi_fi"},
                        Case{"wifi0", "wifi", "wifi0 \u00B7 Wi-Fi"},
                        Case{"", "wifi", ""}}) {
    LiveFile f = fresh();
    f.route->iface = c.iface;
    f.route->kind = c.kind;
    // front() refers into a temporary Path, so the stop is copied here before that Path is gone.
    const RouteStop machine = path_of(f, std::nullopt).route.front();
    EXPECT_EQ(machine.detail, c.detail) << c.iface;
    EXPECT_TRUE(machine.known);
  }
}

TEST(Route, StopsAndLegsOfEachKindOfPath) {
  const vpn::Strings& words = vpn::strings().strings;
  // The edge figures stay filled in, so the single leg past the phone comes from the kind of
  // network and not from missing figures.
  LiveFile hotspot = measured();
  hotspot.route->network_kind = "tether";
  LiveFile no_edge = measured();
  // Only edge is emptied; edge_legs keeps its figures. An edge without samples is therefore enough
  // to drop the stop and merge both legs into "Past router".
  no_edge.edge = stats(0, std::nullopt);
  LiveFile wired = measured();
  wired.route->kind = "ethernet";
  struct Case {
    std::string name;
    LiveFile live;
    std::vector<std::string> kinds;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases{
      {"the provider's edge", measured(), {"machine", "router", "edge", "internet"}, {"Wi-Fi", "ISP", "WAN"}},
      {"no edge figures", no_edge, {"machine", "router", "internet"}, {"Wi-Fi", "Past router"}},
      {"wired", wired, {"machine", "router", "edge", "internet"}, {"Local", "ISP", "WAN"}},
      {"a hotspot never splits", hotspot, {"machine", "phone", "internet"}, {"Wi-Fi", "Past phone"}},
      {"a VPN over a hotspot", with_vpn(hotspot), {"machine", "phone", "vpn", "internet"},
       {words.leg_local, words.leg_tunnel, words.leg_exit}},
  };
  for (const Case& c : cases) {
    const Path path = path_of(c.live, std::nullopt);
    EXPECT_EQ(kinds(path), c.kinds) << c.name;
    EXPECT_EQ(labels(path), c.labels) << c.name;
  }

  const Path split = path_of(measured(), std::nullopt);
  // The provider's part is ok at 6.0, and the part beyond is already warn at 12.0, so each leg is
  // shaded by its own figure.
  EXPECT_EQ(split.hops[1], (Hop{"ISP", 6.0, 0.0, Shade::ok, false, "isp", std::nullopt}));
  EXPECT_EQ(split.hops[2], (Hop{"WAN", 12.0, 0.0, Shade::warn, false, "beyond", std::nullopt}));

  LiveFile tunnel = with_vpn(hotspot);
  tunnel.vpn->country = "DE";
  const Path vpn_path = path_of(tunnel, std::nullopt);
  // The expected caption comes from the same function the panel's words use, given the interface
  // name that with_vpn sets.
  wire::Vpn sighting;
  sighting.iface = "wg0";
  EXPECT_EQ(vpn_path.route[2],
            (RouteStop{StopKind::vpn, words.node_vpn_title, vpn::node_detail(sighting, "DE"), true}));
  // The leg behind the VPN has no figures, no series and a shade of its own, so it can't be taken
  // for a leg that failed.
  EXPECT_EQ(vpn_path.hops[2],
            (Hop{words.leg_exit, std::nullopt, std::nullopt, Shade::exit, false, std::nullopt, std::nullopt}));
}

TEST(Route, RouterAndInternetStops) {
  LiveFile f = fresh();
  // Without a gateway address the router stop stays in the path but is marked as not known, and so
  // is an internet stop without figures. The stops don't disappear, so positions in the list still
  // hold.
  f.route->gateway.reset();
  f.internet = Stats{};
  Path path = path_of(f, std::nullopt);
  EXPECT_EQ(path.route[1], (RouteStop{StopKind::router, "Router", "", false}));
  EXPECT_EQ(path.route.back(), (RouteStop{StopKind::internet, "Internet", "", false}));
  EXPECT_EQ(path_of(fresh(), std::nullopt).route[1], (RouteStop{StopKind::router, "Router", "192.168.1.1", true}));
  // Without any route the machine's own stop is marked as not known too, and the first leg takes
  // the general label "Local", as nothing says that it is Wi-Fi.
  f.route.reset();
  path = path_of(f, std::nullopt);
  EXPECT_EQ(path.route.front(), (RouteStop{StopKind::machine, "This machine", "", false}));
  EXPECT_EQ(path.hops.front().label, "Local");
}

TEST(Route, DownLegsFollowTheState) {
  struct Case {
    std::string state;
    bool vpn;
    std::vector<bool> down;
  };
  // The state marks one leg and leaves the others alone: local-down the first, wan-down the one
  // past the router, tunnel-down the middle one of three. A tunnel by itself marks none.
  for (const Case& c : {Case{"local-down", false, {true, false}}, Case{"wan-down", false, {false, true}},
                        Case{"tunnel-down", true, {false, true, false}}, Case{"ok", true, {false, false, false}}}) {
    LiveFile f = fresh();
    if (c.vpn) f = with_vpn(f);
    f.state = OpenStateWord(c.state);
    std::vector<bool> down;
    for (const Hop& h : path_of(f, std::nullopt).hops) down.push_back(h.down);
    EXPECT_EQ(down, c.down) << c.state;
  }
}

TEST(Route, TheTunnelLegIsJudgedAgainstItsOwnLevel) {
  const vpn::Baseline level{40.0, 2.0, 30};
  // A full second above the level of 40.0, so the case doesn't hang on where exactly the limits
  // lie.
  const std::optional<double> far_above = 40.0 + 1000.0;
  struct Case {
    std::string name;
    std::string state;
    std::optional<double> ms;
    std::optional<vpn::Baseline> baseline;
    std::string band;
  };
  // The tunnel-down state makes the leg bad even without a figure; otherwise a missing figure
  // gives none, baseline or not. Without a baseline there is nothing to judge 60.0 against, so the
  // leg keeps the neutral vpn shade, as it does at 41.0 near its level of 40.0. Only 1040.0 turns
  // bad.
  const std::vector<Case> cases{
      {"down without figures", "tunnel-down", std::nullopt, std::nullopt, "bad"},
      {"no figure", "ok", std::nullopt, level, "none"},
      {"no baseline", "ok", 60.0, std::nullopt, "vpn"},
      {"at its level", "ok", 41.0, level, "vpn"},
      {"far above its level", "ok", far_above, level, "bad"},
  };
  for (const Case& c : cases) {
    LiveFile f = with_vpn(fresh());
    f.state = OpenStateWord(c.state);
    // With a tunnel up, the tunnel's leg takes its figure from wan, which is why the cases set
    // that field.
    f.wan = c.ms ? stats(60, c.ms) : Stats{};
    const Hop tunnel = path_of(f, c.baseline).hops[1];
    EXPECT_EQ(word(tunnel.band), c.band) << c.name;
    EXPECT_EQ(tunnel.series, "tunnel");
    EXPECT_EQ(tunnel.ms, c.ms) << c.name;
  }
}

TEST(Route, LocalLossColoursTheNearLeg) {
  const std::string& title = local_loss_words().local_loss.title;
  struct Case {
    std::string name;
    std::optional<double> ms;
    const char* loss;
    std::string band;
    bool titled;
  };
  // The leg shows the worse of two shades, that of its time and that of its loss. 8.0 ms is ok by
  // itself but turns bad with bad loss, and 40.0 ms stays bad when its loss is only warn. The
  // title is there whenever the loss is warn or bad, except on a leg without a figure, which stays
  // none.
  const std::vector<Case> cases{
      {"quick but lossy", 8.0, "bad", "bad", true},
      {"slow stays bad", 40.0, "warn", "bad", true},
      {"quick, some loss", 8.0, "warn", "warn", true},
      {"little loss", 8.0, "ok", "ok", false},
      {"no figure", std::nullopt, "bad", "none", false},
      {"a band word of a newer agent flags nothing", 8.0, "dire", "ok", false},
  };
  for (const Case& c : cases) {
    LiveFile f = fresh();
    f.local = c.ms ? stats(60, c.ms) : Stats{};
    f.local_loss = LocalLoss{0.0321, c.loss, 10, 0.0321, 0.04};
    const Hop local = path_of(f, std::nullopt).hops[0];
    EXPECT_EQ(word(local.band), c.band) << c.name;
    // The title is a template: {loss} is filled with the loss as a percentage with one decimal, so
    // 0.0321 becomes 3.2%.
    const std::optional<std::string> expected =
        c.titled ? std::optional(utf8::fill(title, "{loss}", "3.2%")) : std::nullopt;
    EXPECT_EQ(local.title, expected) << c.name;
  }
}

// Words the panel has not seen: a route kind is not Wi-Fi, a network kind is not a hotspot, a tunnel
// scope is not a split tunnel.
TEST(Route, WordsOfANewerAgentAreNoKindThePanelKnows) {
  LiveFile f = measured();
  f.route->kind = "5g-modem";
  f.route->network_kind = "satellite";
  const Path path = path_of(f, std::nullopt);
  // fresh() names the interface wlan0. Its name doesn't make it Wi-Fi; only the route's kind
  // would, so nothing is added.
  EXPECT_EQ(path.route[0].detail, "wlan0");
  EXPECT_EQ(kinds(path), (std::vector<std::string>{"machine", "router", "edge", "internet"}));
  EXPECT_EQ(labels(path), (std::vector<std::string>{"Local", "ISP", "WAN"}));

  LiveFile tunnel = with_vpn(f);
  tunnel.vpn->type = "quantum";
  // Two tunnelled destinations, so the captions below count 2 and a probe count of 1 is too small
  // to be believed.
  tunnel.vpn->via = {"icmp-1", "https-2"};
  // The VPN stop's caption: a split tunnel counts its tunnelled destinations out of the probed
  // ones; one whose count of probes was not written, or is smaller than the tunnelled list (as
  // another writer may leave it), claims no count and reads as its interface.
  struct Case {
    std::string scope;
    std::optional<std::uint64_t> probed;
    std::optional<std::string> country;
    std::string detail;
  };
  // A count equal to the list still holds: 2 probes give "2 of 2". With 1 or 0 the caption falls
  // back to the interface, and to the country if there is one. Where the count is shown, the
  // country is left out, as in the third case.
  for (const Case& c : {Case{"somewhat", 4, std::nullopt, "wg0"},
                        Case{"partial", 4, std::nullopt, "partly \u00B7 2 of 4 probes"},
                        Case{"partial", 4, "DE", "partly \u00B7 2 of 4 probes"},
                        Case{"partial", std::nullopt, std::nullopt, "wg0"},
                        Case{"partial", std::nullopt, "DE", "wg0 \u00B7 DE"},
                        Case{"partial", 2, std::nullopt, "partly \u00B7 2 of 2 probes"},
                        Case{"partial", 1, "DE", "wg0 \u00B7 DE"},
                        Case{"partial", 0, std::nullopt, "wg0"},
                        Case{"full", std::nullopt, "DE", "wg0 \u00B7 DE"}}) {
    tunnel.vpn->scope = c.scope;
    tunnel.vpn->probed = c.probed;
    tunnel.vpn->country = c.country;
    EXPECT_EQ(path_of(tunnel, std::nullopt).route[2].detail, c.detail)
        << c.scope << " " << c.probed.value_or(0) << " " << c.country.value_or("");
  }
}

TEST(Route, RefusedInternetProbesTitleTheLastMeasuredLeg) {
  LiveFile f = fresh();
  f.tray.internet_blocked = "Operation not permitted";
  f.local = stats(60, 3.0);
  // The heavy loss gives the near leg a title of its own, so the last check can show that the
  // refusal doesn't take it over.
  f.local_loss = LocalLoss{0.05, "bad", 10, 0.05, 0.05};
  // With a tunnel there are three legs, and the refusal is told on the tunnel's leg, not on the
  // exit leg that has no figures. Without one, the leg past the router has the same position and
  // gets the same title.
  Path path = path_of(with_vpn(f), std::nullopt);
  EXPECT_EQ(path.hops[1].title, "Blocked on this machine");
  EXPECT_FALSE(path.hops[2].title);
  path = path_of(f, std::nullopt);
  EXPECT_EQ(path.hops[1].title, "Blocked on this machine");
  EXPECT_NE(path.hops[0].title, "Blocked on this machine");
}

RecentPoint point_at(double t) {
  RecentPoint p;
  p.t = t;
  return p;
}

ViewEvent line(std::int64_t ts, std::string kind, std::string text = "") {
  return ViewEvent{ts, OpenEventKind(kind), Severity::info, {}, std::move(text)};
}

TEST(Route, TheSparklineKeepsTheNewestPointsAndTheirWifiMarks) {
  std::vector<RecentPoint> points;
  // Fifty points five seconds apart, from 250 s to 5 s before now.
  for (int i = 0; i < 50; ++i) points.push_back(point_at(now - 250.0 + 5.0 * i));
  // The sparkline keeps 36 points, so 50 - 36 = 14 is the index of the oldest one kept, 180 s
  // before now.
  const double first = points[14].t;
  const double last = points.back().t;
  // Newest first, as the journal gives them.
  const std::vector<ViewEvent> recent{
      line(static_cast<std::int64_t>(last) + 5, "roam", "too late"),
      line(static_cast<std::int64_t>(last) + 4, "roam", "in the newest bucket"),
      line(static_cast<std::int64_t>(last), "rate-drop", "not a mark"),
      line(static_cast<std::int64_t>(last) - 20, "band-change", "listed first at its time"),
      line(static_cast<std::int64_t>(last) - 20, "channel-change", "listed second at its time"),
      line(static_cast<std::int64_t>(last) - 30, "tether", "not a mark"),
      line(static_cast<std::int64_t>(first), "disassociate", "the oldest point"),
      line(static_cast<std::int64_t>(first) - 1, "roam", "too early"),
  };
  const Spark spark = spark_of(points, recent);
  ASSERT_EQ(spark.points.size(), 36u);
  EXPECT_EQ(spark.points.front().t, first);
  EXPECT_EQ(spark.points.back().t, last);
  std::vector<std::string> texts;
  for (const ViewEvent& e : spark.marks) texts.push_back(e.text);
  // The marks come out oldest first, the reverse of how they went in. The two events of the same
  // second keep their listed order, though, so simply reversing the list would swap them and fail
  // here.
  EXPECT_EQ(texts, (std::vector<std::string>{"the oldest point", "listed first at its time", "listed second at its time",
                                             "in the newest bucket"}));

  // Without points there is no span of time for a mark to fall into, so every event is dropped.
  EXPECT_TRUE(spark_of({}, recent).marks.empty());
  // Fewer points than the limit come back unchanged, without padding.
  const std::vector<RecentPoint> few(points.end() - 3, points.end());
  EXPECT_EQ(spark_of(few, {}).points, few);
}

TEST(Route, AStaleSnapshotKeepsItsPathButNoSparkline) {
  SummaryInput in;
  in.live = fresh();
  in.spark = {point_at(now - 10.0)};
  // The event has the same time as the only point, so it counts as a mark while the snapshot is
  // fresh.
  in.recent_events = {line(static_cast<std::int64_t>(now - 10.0), "roam")};
  PanelView v = summarize(in, now);
  EXPECT_EQ(v.spark.size(), 1u);
  EXPECT_EQ(v.spark_marks.size(), 1u);
  EXPECT_EQ(v.hops.size(), 2u);
  // Sixty seconds make the snapshot stale. The sparkline and its marks then go, though the points
  // and events passed in are the same, while the stops and legs stay.
  in.live->t = now - 60.0;
  v = summarize(in, now);
  EXPECT_TRUE(v.spark.empty());
  EXPECT_TRUE(v.spark_marks.empty());
  EXPECT_EQ(v.route.size(), 3u);
  EXPECT_EQ(v.hops.size(), 2u);
}

}  // namespace
}  // namespace tolvaran::panel::view
