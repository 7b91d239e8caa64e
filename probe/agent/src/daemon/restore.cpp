// The daemon's restore: the history, the identity, the meta keys with their defaults, the events a
// previous run left open and the departure it announced; and the small operations that build the
// plan's slots and bench.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/meta_values.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

namespace key = store::meta_key;

// The largest departure file taken.
constexpr std::uint64_t departure_cap = StateDir::departure.cap;

using meta_value::decimal_time;

std::optional<std::string> meta(store::Store& store, std::string_view name) { return meta_value::text(store, name); }

std::optional<daemon_meta::Departed> read_departure(const std::filesystem::path& path) {
  auto got = statefile::read_file_capped(path, departure_cap);
  if (!got || got->over) return std::nullopt;
  auto departed = daemon_meta::Departed::read(got->bytes);
  if (!departed) return std::nullopt;
  return std::move(*departed);
}

template <class T>
std::optional<T> read_meta_record(store::Store& store, std::string_view name) {
  auto text = meta(store, name);
  if (!text) return std::nullopt;
  auto got = T::read(*text);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace

std::vector<InstrumentSlot> instrument_slots(std::span<const wire::InstrumentCfg> instruments) {
  std::vector<InstrumentSlot> slots;
  slots.reserve(instruments.size());
  for (const wire::InstrumentCfg& instrument : instruments) {
    InstrumentSlot slot;
    slot.instrument = instrument;
    slot.series = probe::make_series();
    if (instrument.kind == bench::Kind::http) slot.phases = probe::http::PhaseSeries::make();
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::vector<bench::Entry> bench_entries(const wire::ProbeConfig& plan) {
  std::vector<bench::Entry> entries;
  for (const wire::InstrumentCfg& i : plan.internet) {
    if (i.observed) continue;
    const bool with_port = i.kind == bench::Kind::tcp || i.kind == bench::Kind::quic || i.kind == bench::Kind::http;
    entries.push_back(bench::Entry{i.key, i.kind, with_port ? fmt::format("{}:{}", i.target, i.port.value_or(443))
                                                            : i.target});
  }
  return entries;
}

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::restore(const config::AgentConfig& config,
                                                                    const StateDir& state_dir,
                                                                    RunFlag run, Deps deps,
                                                                    std::shared_ptr<tray::TrayShared> tray) {
  auto opened = store::Store::open(state_dir / StateDir::history);
  if (!opened) return std::unexpected(opened.error().text());
  auto identity = identity::Identity::load_or_create(state_dir);
  if (!identity) return std::unexpected(identity.error().text());
  std::unique_ptr<Daemon> d(new Daemon(config, state_dir, std::move(*identity), std::move(*opened), std::move(deps),
                                       std::move(run), std::move(tray)));
  store::Store& store = d->store_;

  // The plan: the stored one when it reads and passes the rules, else the unenrolled pool.
  wire::ProbeConfig plan = probe_config_for_anchor(config);
  if (auto stored = read_meta_record<wire::ProbeConfig>(store, key::probe_config); stored && stored->validate()) {
    plan = std::move(*stored);
  }
  d->probes_.restore(std::move(plan), meta(store, key::probe_config_agent) == std::string(build::agent_version));

  const std::optional<double> last_alive = decimal_time(meta(store, key::last_alive));

  // Events a previous run left open: those that last while a condition holds end when the agent
  // was last alive; every other one a second after it began.
  if (last_alive) {
    if (auto closed = store.close_orphan_intervals(store::orphan_interval_kinds, whole_seconds(*last_alive)); !closed) {
      daemon_log()->warn("store: close_orphan_intervals: {}", closed.error().text());
    }
  }
  if (auto closed = store.close_orphans(); closed && *closed > 0) {
    daemon_log()->info("closed {} event(s) a previous run left open", *closed);
  }

  // The stored version notice, its links vetted again against the enrolled sink, and the
  // automatic-update bookkeeping.
  d->updates_.restore(store, d->enrolment_.sink_url().value_or(""));

  d->uploads_.restore(store, d->enrolled());
  d->speed_.restore(decimal_time(meta(store, key::last_content_ts)).value_or(0.0));


  d->notices_.restore(store);
  d->leaving_.restore(store, d->enrolled());
  if (auto same = read_meta_record<daemon_meta::SameNetwork>(store, key::same_network)) {
    d->network_.restore(std::move(same->pairs));
  }

  d->home_services_ = brand::usable_home_services(config::brand_pack());

  // The departure file stays where it is: the tick removes it once the away watch took it.
  d->away_.restore(last_alive, read_departure(state_dir / StateDir::departure));
  return d;
}

}  // namespace tolvaran::agent
