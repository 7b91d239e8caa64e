// The panel's view over the week of history the report benchmarks read, with a tunnel in the
// live snapshot (so the baseline's day of minutes is read too) and a full recent file: what one
// poll of the page costs, the builder alone for the live range and the day, and the whole command
// for every range.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "report_week.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/panel/commands/requests.hpp"
#include "tolvaran/panel/view/build.hpp"

namespace {

namespace view = tolvaran::panel::view;
using tolvaran::bench_week::end_ts;
using tolvaran::bench_week::week;

constexpr double kNow = static_cast<double>(end_ts) + 30.0;

// The server the system names without running a tool, so the figure is the builder's own.
class NamedServer final : public tolvaran::platform::VpnServer {
 public:
  std::optional<tolvaran::platform::IpAddr> server() override { return tolvaran::platform::IpAddr::parse("203.0.113.7"); }
};

const tolvaran::panel::Paths& prepared() {
  static const tolvaran::panel::Paths paths = [] {
    const auto dir = week().dir();
    auto live = tolvaran::live::LiveFile::start(kNow - 1.0);
    live.vpn = tolvaran::live::LiveVpn{};
    live.vpn->sighting.iface = "wg0";
    live.vpn->sighting.via = {"icmp-anchor"};
    live.vpn->exit = "FRA";
    tolvaran::test_support::put_file(dir / "live.json", live.to_json());
    tolvaran::RecentFile recent;
    recent.t = kNow;
    for (int i = 359; i >= 0; --i) {
      tolvaran::RecentPoint p;
      p.t = kNow - 3.0 - 5.0 * i;
      p.local = 2.5;
      p.total = 18.0;
      p.wan = 15.5;
      p.loss = 0.0;
      recent.points.push_back(p);
    }
    tolvaran::test_support::put_file(dir / "recent.json", recent.to_json());
    return tolvaran::panel::Paths{tolvaran::StateDir(dir), "Tolvaran"};
  }();
  return paths;
}

void BM_ViewBuild(benchmark::State& state) {
  const auto range = static_cast<view::Range>(state.range(0));
  NamedServer server;
  tolvaran::platform::FakeHost host;
  const view::System system{server, host};
  for (auto _ : state) {
    view::PanelView v = view::build(prepared(), range, kNow, system);
    if (v.stale || v.chart.empty()) state.SkipWithError("the view did not read the prepared folder");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ViewBuild)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// The page's poll as the window's thread runs it: the heartbeat, the build and the compact text,
// for each range ("5m", "30m", "1h", "24h").
void BM_PanelView(benchmark::State& state) {
  const auto range = static_cast<view::Range>(state.range(0));
  NamedServer server;
  tolvaran::platform::FakeHost host;
  const view::System system{server, host};
  const tolvaran::clock::ManualSource clock(kNow, 0.0);
  for (auto _ : state) {
    std::string answer = tolvaran::panel::commands::panel_view(prepared(), range, clock, system);
    if (answer.find(R"("stale":false)") == std::string::npos) state.SkipWithError("the view did not read the folder");
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(std::string(view::range_words.word(range)));
}
BENCHMARK(BM_PanelView)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
