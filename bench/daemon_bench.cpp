// The measuring thread's cost on fake dependencies: one tick (every step, the pass every 2 s with
// its live.json write included), and the minute turn (the 60 s fold, score and store of the row).
// Goal: a minute's fold, score and store within 2 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/fake_deps.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvaran;
using namespace tolvaran::agent;

constexpr double kStart = 1'700'000'010.0;

// A daemon on an Ethernet route with every internet slot and the router answering twice a
// second for the last five minutes.
struct Bench {
  fs::path dir;
  testing::FakeDeps fakes{kStart};
  std::unique_ptr<Daemon> d;
  double now = kStart;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "tolvaran-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    if (!crypto::init()) std::abort();
    const platform::Route eth{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
    fakes.machine->route = eth;
    fakes.machine->followed = RouteSeen{true, eth};
    fakes.machine->mac = "00:11:22:33:44:55";
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir), std::make_shared<std::atomic<bool>>(true), fakes.deps(),
                                tray::TrayShared::make());
    if (!made) std::abort();
    d = std::move(*made);
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
    for (double t = now - 300; t < now; t += 0.5) feed(t);
    d->tick(now);
  }
  ~Bench() {
    d.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void feed(double t) {
    peer(d).probe_set().router_series()->add(Sample{2.0 + (static_cast<int>(t * 2) % 7) * 0.1, t, false});
    for (const InstrumentSlot& slot : peer(d).probe_set().internet_slots()) {
      slot.series->add(Sample{18.0 + (static_cast<int>(t) % 5), t, false});
    }
  }
};

void BM_Tick(benchmark::State& state) {
  log::set_level(spdlog::level::warn);
  Bench b;
  for (auto _ : state) {
    b.now += 0.5;
    b.feed(b.now);
    peer(b.d).tick_schedule().restart(&Cadences::minute, b.now);  // the minute is measured on its own
    b.d->tick(b.now);
  }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

void BM_MinuteFoldScoreStore(benchmark::State& state) {
  log::set_level(spdlog::level::warn);
  Bench b;
  for (auto _ : state) {
    b.now += 60.0;
    state.PauseTiming();
    for (double t = b.now - 60; t < b.now; t += 0.5) b.feed(t);
    peer(b.d).tick_schedule().restart(&Cadences::two_second, b.now);  // only the minute runs
    state.ResumeTiming();
    b.d->tick(b.now);
  }
}
BENCHMARK(BM_MinuteFoldScoreStore)->Unit(benchmark::kMicrosecond);

}  // namespace
