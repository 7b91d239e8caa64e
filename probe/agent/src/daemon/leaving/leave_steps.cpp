// Leaving the sink inside the daemon: the request file and the tray's ask, the "leave" worker,
// its poll, the end of a leave (also the upload pass's end for a removed device), the removal
// record and the outcome for the asker; with the daemon's side of it and the reset of every part
// of the daemon once this computer left.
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

class Daemon::LeaveSide final : public LeaveView {
 public:
  explicit LeaveSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  const std::filesystem::path& state_dir() const override { return d_.state_dir_; }
  const std::optional<std::string>& device_id() const override { return d_.enrolment_.device_id(); }
  const std::optional<std::string>& sink_url() const override { return d_.enrolment_.sink_url(); }
  SinkRef sink() const override { return d_.deps_.sink; }
  Receiver<LeaveResult> send(SinkRef sink, const std::string& device_id) override {
    return d_.deps_.jobs->leave(std::move(sink), d_.enrolment_.identity().copy(), device_id);
  }
  bool take_tray_ask() override { return d_.tray_->take_leave(); }
  void set_leaving(bool leaving) override { d_.tray_->set_leaving(leaving); }
  void tray_outcome(const leave::Outcome& outcome) override { d_.tray_->put_leave_outcome(outcome); }
  void forget_enrolment(double now) override { d_.forget_enrolment(now); }

 private:
  Daemon& d_;
};

void Daemon::poll_leave_worker(double now) {
  LeaveSide side(*this);
  leaving_.poll(side, now);
}

void Daemon::leave_requests(double now) {
  LeaveSide side(*this);
  leaving_.requests(side, now);
}

void Daemon::finish_leave_after_removal(const wire::WireError& error, double now) {
  LeaveSide side(*this);
  leaving_.removed(side, error, now);
}

void Leaving::restore(store::Store& store, bool enrolled) {
  if (enrolled) {
    (void)store.meta_delete(store::meta_key::removed);
    return;
  }
  if (auto text = store.meta_get(store::meta_key::removed); text && *text) {
    if (auto record = leave::Removal::read(**text)) removal_ = std::move(*record);
  }
}

void Leaving::requests(LeaveView& view, double now) {
  if (job_) return;
  if (now - last_request_file_ >= request_file_period) {
    last_request_file_ = now;
    auto taken = leave::take(view.state_dir(), whole_seconds(now));
    if (taken.refused) daemon_log()->warn("leave: {}", *taken.refused);
    if (taken.request) {
      daemon_log()->info("leave: asked by {} (request {})", utf8::one_line(taken.request->from.word()),
                     utf8::one_line(taken.request->id));
      start(view, LeaveAsker::request(*taken.request), now);
      return;
    }
  }
  // An ask that waits behind a leave in flight is answered after it.
  if (view.take_tray_ask()) {
    daemon_log()->info("leave: asked from the tray");
    start(view, LeaveAsker::tray(whole_seconds(now)), now);
  }
}

void Leaving::start(LeaveView& view, const LeaveAsker& asker, double now) {
  if (!view.device_id() || !view.sink_url()) {
    view.set_leaving(false);
    deliver(view, asker, leave_failure(asker.id, whole_seconds(now), LeaveRefusal{}));
    return;
  }
  leave::Outcome leaving;
  leaving.id = asker.id;
  leaving.at = asker.at;
  leaving.state = leave::State::leaving;
  if (auto written = leave::write_outcome(view.state_dir(), leaving); !written) {
    daemon_log()->error("leave: {}: {}", leave::outcome_file, written.error().text());
  }
  view.set_leaving(true);
  const SinkRef sink = view.sink();
  if (!sink) {
    finish(view, asker, LeaveAnswer::unreached("no connection to the service"), now);
    return;
  }
  job_ = Job<LeaveResult, LeaveAsker>{view.send(sink, *view.device_id()), now, asker, {}};
}

void Leaving::poll(LeaveView& view, double now) {
  auto polled = agent::poll(job_, now, job_limit::leave);
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Answered<LeaveResult, LeaveAsker>>) {
          finish(view, p.context, p.answer, now);
        } else if constexpr (std::is_same_v<P, Closed<LeaveAsker>>) {
          finish(view, p.context, LeaveAnswer::unreached("the leave worker ended without an answer"), now);
        } else if constexpr (std::is_same_v<P, GivenUp<LeaveAsker>>) {
          finish(view, p.context, LeaveAnswer::unreached(fmt::format("no answer in {:.0f} s", job_limit::leave)),
                 now);
        }
      },
      polled);
}

void Leaving::finish(LeaveView& view, const LeaveAsker& asker, const LeaveResult& result, double now) {
  finish(view, asker, leave_answer_of(result), now);
}

void Leaving::finish(LeaveView& view, const LeaveAsker& asker, const LeaveAnswer& answer, double now) {
  const std::int64_t at = whole_seconds(now);
  auto left =
      leave::leave_locally(view.state_dir(), view.store(), Enrolment{view.device_id(), view.sink_url()}, answer, at);
  leave::Outcome outcome;
  if (!left) {
    daemon_log()->error("leave: {}", left.error().text());
    outcome = leave_failure(asker.id, at, left.error());
  } else {
    view.forget_enrolment(now);
    outcome = leave_outcome_text(asker.id, *left);
    if (asker.kind == LeaveAsker::Kind::removal && removal_word(asker.reason)) {
      const leave::Removal record{at, leave::RemovalReason::from_wire(asker.reason),
                                  enrol::service_name(left->tenant, left->sink)};
      outcome.message = record.note();
      note_removal(view.store(), record);
    }
  }
  view.set_leaving(false);
  deliver(view, asker, outcome);
}

void Leaving::removed(LeaveView& view, const wire::WireError& error, double now) {
  const auto* removed = error.get<wire::WireError::DeviceRemoved>();
  const LeaveAsker asker =
      job_ ? job_->context : LeaveAsker::removal(removed ? removed->reason : std::nullopt, whole_seconds(now));
  job_.reset();
  finish(view, asker, LeaveResult(std::unexpected(error)), now);
}

void Leaving::shift_wall(const WallShift& shift) {
  shift(last_request_file_);
  shift(job_);
}

void Daemon::forget_enrolment(double now) {
  // 1 and 4. The upload in flight and the pending sink move are dropped (their late answers go
  // with their receivers), and the upload state is that of a computer that never uploaded.
  uploads_.forget();
  // 2 and 6. A fresh identity: device id and sink URL are none from here on; the periodic reload
  // of an unenrolled daemon comes 10 s from now.
  enrolment_.forget(state_dir_, now);
  // 3. No sink client; no departure is announced to a sink any more.
  deps_.sink.reset();
  replace_departure_sink();  // none: not enrolled any more
  // 5. The update notice and what the version check remembers of it; the check in flight goes.
  updates_.forget();
  // 7. Fingerprints were salted with the old identity's salt: the network identity, the
  // same-network pairs and the pending same-network check are forgotten, so the next adoption is
  // a first one and journals no network change.
  network_.forget(store_);
  // 8. The unenrolled pool plan.
  forget_probe_plan();
  refresh_load_floor(now);
  schedule_.restart(&Cadences::two_second, never);
}

void Leaving::note_removal(store::Store& store, const std::optional<leave::Removal>& record) {
  removal_ = record;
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

void Leaving::deliver(LeaveView& view, const LeaveAsker& asker, const leave::Outcome& outcome) {
  if (auto written = leave::write_outcome(view.state_dir(), outcome); !written) {
    daemon_log()->error("leave: {}: {}", leave::outcome_file, written.error().text());
  }
  if (asker.kind == LeaveAsker::Kind::tray) view.tray_outcome(outcome);
}

}  // namespace tolvaran::agent
