// The assistant's reading tools over a week of history: `history` for the last 24 hours, `events`
// for the last 7 days, `report` for 24 hours with its figures and `status` with a fresh live
// snapshot, each a whole tool call.
#include <benchmark/benchmark.h>

#include "tolvaran/agent/mcp/events.hpp"
#include "tolvaran/agent/mcp/history.hpp"
#include "tolvaran/agent/mcp/report.hpp"
#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "report_week.hpp"

namespace {

namespace mcp = tolvaran::mcp;
namespace json = tolvaran::json;
using tolvaran::bench_week::week;

template <tolvaran::mcp::ToolResult (*Tool)(const mcp::ToolContext&, const json::Value&)>
void call(benchmark::State& state, std::string_view arguments) {
  const mcp::ToolContext context{mcp::check_wait, tolvaran::StateDir(week().dir()), tolvaran::bench_week::end_ts + 30.5, mcp::answer_cap,
                                 3600};
  const json::Value args = *json::parse(arguments);
  for (auto _ : state) {
    auto answer = Tool(context, args);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_History24h(benchmark::State& state) { call<mcp::tools::history>(state, R"({"span":"24h"})"); }
BENCHMARK(BM_History24h)->Unit(benchmark::kMillisecond);

void BM_Events7d(benchmark::State& state) { call<mcp::tools::events>(state, R"({"span":"7d"})"); }
BENCHMARK(BM_Events7d)->Unit(benchmark::kMillisecond);

void BM_Report24hWithFigures(benchmark::State& state) {
  call<mcp::tools::report>(state, R"({"hours":24,"include_figures":true})");
}
BENCHMARK(BM_Report24hWithFigures)->Unit(benchmark::kMillisecond);

// The running agent's snapshot on the week's network, written for this benchmark only (the report
// above reads the week without one) and removed after it.
void BM_Status(benchmark::State& state) {
  namespace live = tolvaran::live;
  namespace platform = tolvaran::platform;
  live::LiveFile snapshot = live::LiveFile::start(tolvaran::bench_week::end_ts + 28.0);
  snapshot.route = live::LiveRoute{"wlan0", platform::IfaceKind::wifi, "192.168.1.1", tolvaran::bench_week::home_network,
                                   tolvaran::wire::NetworkKind::private_};
  snapshot.link = tolvaran::wire::Link::of_kind(platform::IfaceKind::wifi);
  snapshot.link.rssi_dbm = -61;
  snapshot.link.band_mhz = 5500;
  snapshot.local = tolvaran::Stats{.count = 60, .loss = 0.0, .p50 = 2.5, .p75 = 3.0, .p95 = 4.5, .jitter = 0.5};
  snapshot.internet = tolvaran::Stats{.count = 120, .loss = 0.0, .p50 = 18.0, .p75 = 20.0, .p95 = 25.0, .jitter = 1.5};
  snapshot.tray.lines = {"Router 2.5 ms", "Internet 18 ms"};
  if (!live::write(tolvaran::StateDir(week().dir()), snapshot)) {
    state.SkipWithError("live.json was not written");
    return;
  }
  call<mcp::tools::status>(state, "{}");
  std::filesystem::remove(tolvaran::StateDir(week().dir()) / tolvaran::StateDir::live);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond);

}  // namespace
