/*
 * Enrols this computer with a sink and records the result locally. enrol() notes the time, checks
 * the identity and the address, asks the sink, and then lets store_enrolment write what makes the
 * enrolment count, before the optional settings follow. A refusal that names this computer's
 * existing device takes the same local path, so an enrolment lost on this side can be restored.
 * SinkJobs::enrol starts the same work as a job and hands back a receiver for its result.
 */
#include "tolvaran/agent/enrol/enrol.hpp"

#include <fmt/format.h>

#include <string>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::enrol {
namespace {

namespace key = store::meta_key;

std::shared_ptr<spdlog::logger> enrol_log() { return log::get("tolvaran_agent::enrol"); }

EnrolError store_error(const store::StoreError& e) { return EnrolError::Other{"store: " + e.text()}; }

// What a refusal of the sink means for the person; a key already enrolled that names its device
// gives that device id, so the enrolment is taken back.
std::expected<std::string, EnrolError> refusal(const wire::WireError& error,
                                                              std::string_view sink_url) {
  // The host is enough for the person to recognise the server, so the full address is left out of
  // this error.
  if (const auto* e = error.get<wire::WireError::NetworkFailure>()) {
    return std::unexpected(EnrolError::Unreachable{std::string(url_host(sink_url)), e->text});
  }
  if (error.is<wire::WireError::CodeInvalid>()) return std::unexpected(EnrolError::CodeRefused{});
  if (const auto* e = error.get<wire::WireError::KeyEnrolled>()) {
    // The one refusal that yields a value: the caller treats this id as a device it may take back.
    // A key that is enrolled without a named device remains an error.
    if (e->device_id) return *e->device_id;
    return std::unexpected(EnrolError::DeviceExists{});
  }
  if (const auto* e = error.get<wire::WireError::InvalidRequest>()) return std::unexpected(EnrolError::Other{e->text});
  return std::unexpected(EnrolError::Other{error.text()});
}

// A meta key that cannot be written is skipped: the enrolment stands without it.
void set_meta(store::Store& store, std::string_view name, std::string_view value) {
  (void)store.meta_set(name, value);
}

}  // namespace

// The order matters. The cut is stored and older queued records are dropped before the identity is
// marked as enrolled, so a failure in the store leaves the computer not enrolled, and no enrolled
// state exists without its cut. The open store is returned so that the caller can write the
// settings through it.
std::expected<store::Store, EnrolError> store_enrolment(const StateDir& state_dir,
                                                        identity::Identity& identity, std::string_view device_id,
                                                        std::string_view sink_url, std::int64_t cut) {
  auto opened = store::Store::open(StateDir(state_dir) / StateDir::history);
  if (!opened) return std::unexpected(store_error(opened.error()));
  // Kept as decimal text, since meta values are strings: a cut of 1700000000 is stored as those
  // ten digits.
  if (auto set = opened->meta_set(key::upload_from_ts, std::to_string(cut)); !set) {
    return std::unexpected(store_error(set.error()));
  }
  auto dropped = opened->queue_drop_before(cut);
  if (!dropped) return std::unexpected(store_error(dropped.error()));
  if (*dropped > 0) {
    enrol_log()->info(
        "enrol: {} queued record(s) measured before enrolling will not be sent; they stay in the local history",
        *dropped);
  }
  // The step that makes the enrolment real, and therefore the last one. If it fails, the store is
  // closed on return and the caller gets an error.
  if (auto kept = identity.set_enrolment(std::string(device_id), std::string(sink_url)); !kept) {
    return std::unexpected(EnrolError::Other{"cannot persist enrolment: " + kept.error().text()});
  }
  return std::move(*opened);
}

EnrolResult enrol(const StateDir& state_dir, std::string_view sink_url, std::string_view code,
                  const wire::ClientOptions& options) {
  // A clock in the options replaces the system clock, which lets a caller fix the time of the cut.
  const clock::Source& clocks = options.clock ? *options.clock : clock::system();
  // Taken before the exchange with the sink, so records measured while the request is under way
  // fall after the cut and are not dropped.
  const std::int64_t cut = wire::unix_seconds(clocks);

  auto loaded = identity::Identity::load_or_create(state_dir);
  if (!loaded) return std::unexpected(EnrolError::Other{"identity: " + loaded.error().text()});
  identity::Identity& id = *loaded;
  // Checked before anything is sent, so a computer that is enrolled does not use up a new code.
  // Reading both values relies on enrolled() meaning that both are set.
  if (id.enrolled()) return std::unexpected(EnrolError::AlreadyEnrolled{*id.device_id(), *id.sink_url()});

  auto plain = wire::check_sink_url(sink_url);
  if (!plain) return std::unexpected(EnrolError::Entry{std::move(plain.error())});
  // The check gives two answers: an error for an address it refuses, and true for one that is
  // accepted but not encrypted.
  if (*plain) enrol_log()->warn("sink {} is plain http: requests are signed but NOT encrypted (development only)", sink_url);

  const wire::Client client = wire::Client::with_timeout(sink_url, build::agent_version, build::os, build::arch,
                                                         client_timeout, options);
  auto answer = client.enrol(id, code, wire::Platform::of_this_build(platform::system_host().os_version()),
                             build::agent_version);
  if (!answer) {
    // From here a value means "already ours" and an error means a real refusal.
    auto held = refusal(answer.error(), sink_url);
    if (!held) return std::unexpected(std::move(held.error()));
    enrol_log()->info("enrol: {} already holds this computer's key as {}; taking that enrolment back", sink_url, *held);
    auto kept = store_enrolment(state_dir, id, *held, sink_url, cut);
    if (!kept) return std::unexpected(std::move(kept.error()));
    // The sink sent no response body in this case, just the device id. The counts therefore come
    // from the built-in plan, the version is 0, no dashboard is given, and the service is shown by
    // its host.
    const wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
    return Enrolled{*held, std::string(sink_url), std::string(url_host(sink_url)), std::nullopt, 0,
                    plan.internet.size(), plan.edge.size()};
  }

  const wire::EnrolResponse& r = *answer;
  std::optional<std::string> dashboard = weblaunch::keep_dashboard_url(r.dashboard_url, sink_url);
  auto kept = store_enrolment(state_dir, id, r.device_id, sink_url, cut);
  if (!kept) return std::unexpected(std::move(kept.error()));
  store::Store& store = *kept;
  // The computer is enrolled by now, so these writes are best effort and none of them can turn the
  // result into an error.
  set_meta(store, key::probe_config, r.probe_config.to_json());
  set_meta(store, key::probe_config_agent, build::agent_version);
  set_meta(store, key::upload_limits, r.upload.to_json());
  // The tenant's name is the sink's text, shown on terminals, in the tray and in reports: only a
  // name the sink's words accept is kept. A refused one is none, and removes any name an earlier
  // enrolment left, so the computer is never shown under another provider's name.
  const std::optional<std::string> tenant = wire::sink_words(r.tenant.name);
  if (tenant) {
    set_meta(store, key::tenant, *tenant);
  } else {
    (void)store.meta_delete(key::tenant);
  }
  if (auto badge = wire::sink_words(r.tenant.badge)) set_meta(store, key::badge, *badge);
  // Has to come before the return below, which moves the address out of dashboard.
  if (dashboard) set_meta(store, key::dashboard_url, *dashboard);
  // The service is named by its accepted tenant name, or else by the sink's host, so there is a
  // name to show even after the tenant's text was refused.
  return Enrolled{r.device_id,          std::string(sink_url),        service_name(tenant, sink_url),
                  std::move(dashboard), r.probe_config.version,       r.probe_config.internet.size(),
                  r.probe_config.edge.size()};
}

EnrolResult enrol_worker(const EnrolJob& job) { return enrol(job.state_dir, job.sink_url, job.code, job.options); }

}  // namespace tolvaran::enrol

namespace tolvaran::agent {

Receiver<enrol::EnrolResult> SinkJobs::enrol(enrol::EnrolJob job) {
  // The job is moved into the closure, so it stays alive for as long as the work needs it, even
  // after this call has returned.
  return start<enrol::EnrolResult>(SinkJob::enrol, [job = std::move(job)] { return enrol::enrol_worker(job); });
}

}  // namespace tolvaran::agent
