// Leaving the sink inside the daemon: the request file and the tray's ask, the "leave" worker,
// its poll, the end of a leave (also the upload pass's end for a removed device), the removal
// record and the outcome for the asker.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {
namespace {

constexpr double request_file_period = 2.0;

// The five reason words a removal record keeps.
bool removal_word(const std::optional<std::string>& reason) {
  if (!reason) return false;
  for (std::string_view w : {"silent", "unknown", "operator", "left", "owner"}) {
    if (*reason == w) return true;
  }
  return false;
}

}  // namespace

Receiver<LeaveResult> SinkJobs::leave(SinkRef sink, identity::Identity identity, std::string device_id) {
  return start<LeaveResult>(SinkJob::leave, [sink = std::move(sink), identity = std::move(identity),
                                             device_id = std::move(device_id)]() -> LeaveResult {
    return sink->leave(identity, device_id);
  });
}

void Daemon::leave_requests(double now) {
  if (leave_job) return;
  if (due(now, last.leave_file, request_file_period)) {
    last.leave_file = now;
    auto taken = leave::take(state_dir, whole_seconds(now));
    if (taken.refused) daemon_log()->warn("leave: {}", *taken.refused);
    if (taken.request) {
      daemon_log()->info("leave: asked by {} (request {})", utf8::one_line(taken.request->from.word()),
                     utf8::one_line(taken.request->id));
      start_leave(LeaveAsker::request(*taken.request), now);
      return;
    }
  }
  // The tray's ask is looked at every tick the file gave none, so the leaving flag it set is
  // never published away; an ask that waits behind a leave in flight is answered after it.
  if (tray->take_leave()) {
    daemon_log()->info("leave: asked from the tray");
    start_leave(LeaveAsker::tray(whole_seconds(now)), now);
  }
}

void Daemon::start_leave(const LeaveAsker& asker, double now) {
  if (!enrolled()) {
    tray->set_leaving(false);
    deliver_leave_outcome(asker, leave_failure(asker.id, whole_seconds(now), LeaveRefusal{}));
    return;
  }
  leave::Outcome leaving;
  leaving.id = asker.id;
  leaving.at = asker.at;
  leaving.state = leave::State::leaving;
  if (auto written = leave::write_outcome(state_dir, leaving); !written) {
    daemon_log()->error("leave: {}: {}", leave::outcome_file, written.error().text());
  }
  tray->set_leaving(true);
  if (!deps.sink) {
    finish_leave(asker, LeaveAnswer::unreached("no connection to the service"), now);
    return;
  }
  leave_job = Job<LeaveResult, LeaveAsker>{deps.jobs->leave(deps.sink, identity.copy(), *device_id), now, asker, {}};
}

void Daemon::poll_leave_worker(double now) {
  auto polled = poll(leave_job, now, job_limit::leave);
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Answered<LeaveResult, LeaveAsker>>) {
          finish_leave(p.context, p.answer, now);
        } else if constexpr (std::is_same_v<P, Closed<LeaveAsker>>) {
          finish_leave(p.context, LeaveAnswer::unreached("the leave worker ended without an answer"), now);
        } else if constexpr (std::is_same_v<P, GivenUp<LeaveAsker>>) {
          finish_leave(p.context, LeaveAnswer::unreached(fmt::format("no answer in {:.0f} s", job_limit::leave)),
                       now);
        }
      },
      polled);
}

void Daemon::finish_leave(const LeaveAsker& asker, const LeaveResult& result, double now) {
  finish_leave(asker, leave_answer_of(result), now);
}

void Daemon::finish_leave(const LeaveAsker& asker, const LeaveAnswer& answer, double now) {
  const std::int64_t at = whole_seconds(now);
  auto left = leave::leave_locally(state_dir, store, Enrolment{device_id, sink_url}, answer, at);
  leave::Outcome outcome;
  if (!left) {
    daemon_log()->error("leave: {}", left.error().text());
    outcome = leave_failure(asker.id, at, left.error());
  } else {
    forget_enrolment(now);
    outcome = leave_outcome_text(asker.id, *left);
    if (asker.kind == LeaveAsker::Kind::removal && removal_word(asker.reason)) {
      const leave::Removal record{at, leave::RemovalReason::from_wire(asker.reason),
                                  enrol::service_name(left->tenant, left->sink)};
      outcome.message = record.note();
      note_removal(record);
    }
  }
  tray->set_leaving(false);
  deliver_leave_outcome(asker, outcome);
}

// A leave in flight is abandoned: its asker is answered by this same finish.
void Daemon::finish_leave_after_removal(const wire::WireError& error, double now) {
  const auto* removed = error.get<wire::WireError::DeviceRemoved>();
  const LeaveAsker asker =
      leave_job ? leave_job->context : LeaveAsker::removal(removed ? removed->reason : std::nullopt, whole_seconds(now));
  leave_job.reset();
  finish_leave(asker, LeaveResult(std::unexpected(error)), now);
}

void Daemon::forget_enrolment(double now) {
  // 1 and 4. The upload in flight and the pending sink move are dropped (their late answers go
  // with their receivers), and the upload state is that of a computer that never uploaded.
  uploads_.forget();
  // 2. A fresh identity: device id and sink URL are none from here on.
  if (auto fresh = identity::Identity::load_or_create(state_dir); fresh) {
    identity = std::move(*fresh);
  } else {
    daemon_log()->error("leave: a fresh identity could not be made yet ({}); the next start will",
                    fresh.error().text());
  }
  device_id.reset();
  sink_url.reset();
  // 3. No sink client; no departure is announced to a sink any more.
  deps.sink.reset();
  replace_departure_sink();  // none: not enrolled any more
  // 5. The update notice and what the version check remembers of it; the check in flight goes.
  version_job.reset();
  update_notice.reset();
  notice_written_ts = 0;
  announced_version.reset();
  link_refusals.clear();
  // 6. The periodic reload of an unenrolled daemon comes 10 s from now.
  last.enrol_reload = now;
  // 7. Fingerprints were salted with the old identity's salt: the network identity, the
  // same-network pairs and the pending same-network check are forgotten, so the next adoption is
  // a first one and journals no network change.
  network_identity.reset();
  identity_route.reset();
  identity_candidate.reset();
  same_network_pairs.clear();
  same_network_lookup.clear();
  (void)store.meta_delete(store::meta_key::same_network);
  // 8. The unenrolled pool plan.
  const wire::ProbeConfig pool = probe_config_for_anchor(config);
  if (!(pool == probe_config)) {
    daemon_log()->info("leave: probe config v{} -> the unenrolled pool", probe_config.version);
    apply_probe_config(pool);
  }
  plan_confirmed = false;
  refresh_load_floor(now);
  last.two_second = never;
}

void Daemon::note_removal(const std::optional<leave::Removal>& record) {
  removal = record;
  if (!record) {
    if (auto deleted = store.meta_delete(store::meta_key::removed); !deleted) {
      daemon_log()->warn("store: {}: {}", store::meta_key::removed, deleted.error().text());
    }
    return;
  }
  const std::string text = record->to_json();
  auto stored = store.meta_get(store::meta_key::removed);
  if (stored && *stored == text) return;
  if (auto written = store.meta_set(store::meta_key::removed, text); !written) {
    daemon_log()->warn("store: {}: {}", store::meta_key::removed, written.error().text());
  }
}

void Daemon::deliver_leave_outcome(const LeaveAsker& asker, const leave::Outcome& outcome) {
  if (auto written = leave::write_outcome(state_dir, outcome); !written) {
    daemon_log()->error("leave: {}: {}", leave::outcome_file, written.error().text());
  }
  if (asker.kind == LeaveAsker::Kind::tray) tray->put_leave_outcome(outcome);
}

}  // namespace tolvaran::agent
