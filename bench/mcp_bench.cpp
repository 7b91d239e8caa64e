// The assistant's reading tools over a week of history: `history` for the last 24 hours, `events`
// for the last 7 days and `report` for 24 hours with its figures, each a whole tool call.
#include <benchmark/benchmark.h>

#include "tolvaran/agent/mcp/events.hpp"
#include "tolvaran/agent/mcp/history.hpp"
#include "tolvaran/agent/mcp/report.hpp"
#include "report_week.hpp"

namespace {

namespace mcp = tolvaran::mcp;
namespace json = tolvaran::json;
using tolvaran::bench_week::week;

template <tolvaran::mcp::ToolResult (*Tool)(const mcp::ToolContext&, const json::Value&)>
void call(benchmark::State& state, std::string_view arguments) {
  const mcp::ToolContext context{mcp::check_wait, week().dir(), tolvaran::bench_week::end_ts + 30.5, mcp::answer_cap,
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

}  // namespace
