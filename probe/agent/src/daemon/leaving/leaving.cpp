// Leaving the sink: the request file and the tray's ask, the "leave" worker and its poll, the end
// of a leave (also the upload pass's end for a removed device), the removal record and the outcome
// for the asker.
#include "tolvaran/agent/daemon/leaving/leaving.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {
namespace {

// Carries one leave at a time from the ask to its outcome. An ask from the request file or the
// tray goes to start, which writes an interim outcome and launches a job; poll then turns the
// job's answer, closure or timeout into a call of finish, which clears the enrolment locally and
// delivers the outcome. A sink that reports the device gone enters through removed, which skips
// the job and takes over the asker of one in flight. While job_ is set, requests takes no new ask.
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

// An enrolled device has no removal to tell of, so a stored record is stale and is deleted.
// Otherwise the record is read back into removal_; text that does not parse leaves removal_ as it
// was.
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
  // The file is looked for at most once per period, while the tray's ask is checked on each call
  // that gets past the job test.
  if (now - last_request_file_ >= request_file_period) {
    last_request_file_ = now;
    auto taken = leave::take(view.state_dir(), whole_seconds(now));
    if (taken.refused) daemon_log()->warn("leave: {}", *taken.refused);
    if (taken.request) {
      daemon_log()->info("leave: asked by {} (request {})", utf8::one_line(taken.request->from.word()),
                     utf8::one_line(taken.request->id));
      start(view, LeaveAsker::request(*taken.request), now);
      // Returning here leaves a tray ask untaken, so it waits for a later call and does not
      // overwrite the job just started.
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
  // Without a device id or sink address there is nothing to leave, and the asker gets a failure at
  // once with no job. The later dereference of device_id rests on this test.
  if (!view.device_id() || !view.sink_url()) {
    view.set_leaving(false);
    deliver(view, asker, leave_failure(asker.id, whole_seconds(now), LeaveRefusal{}));
    return;
  }
  // The interim outcome carries the asker's id and time, so a reader of the file can match it to
  // its request. A failed write is logged and the leave goes on.
  leave::Outcome leaving;
  leaving.id = asker.id;
  leaving.at = asker.at;
  leaving.state = leave::State::leaving;
  if (auto written = leave::write_outcome(view.state_dir(), leaving); !written) {
    daemon_log()->error("leave: {}: {}", leave::outcome_file.name, written.error().text());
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
  // A job still waiting matches none of the branches below, so nothing happens until a later tick.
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
  // The enrolment is read here, before forget_enrolment below can clear the device id and sink
  // address.
  auto left =
      leave::leave_locally(view.state_dir(), view.store(), Enrolment{view.device_id(), view.sink_url()}, answer, at);
  leave::Outcome outcome;
  // When the local leave fails, forget_enrolment is not called and the asker receives the error as
  // a failed outcome.
  if (!left) {
    daemon_log()->error("leave: {}", left.error().text());
    outcome = leave_failure(asker.id, at, left.error());
  } else {
    view.forget_enrolment(now);
    outcome = leave_outcome_text(asker.id, *left);
    // A record is kept for a removal with one of the five known words. A leave asked by file or
    // tray gets its outcome but no record.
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
  // The asker is copied out before job_ is reset. With a leave in flight its asker gets the answer
  // under its own id, and no removal record is made, since the asker's kind is then not removal.
  const LeaveAsker asker =
      job_ ? job_->context : LeaveAsker::removal(removed ? removed->reason : std::nullopt, whole_seconds(now));
  job_.reset();
  finish(view, asker, LeaveResult(std::unexpected(error)), now);
}

void Leaving::shift_wall(const WallShift& shift) {
  shift(last_request_file_);
  shift(job_);
}

// Sets the copy in memory first, so it holds even when the store fails. An empty record deletes
// the stored one, and text equal to what is stored is not written again.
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
    daemon_log()->error("leave: {}: {}", leave::outcome_file.name, written.error().text());
  }
  // The outcome file is written for every kind of asker; the tray is also told directly.
  if (asker.kind == LeaveAsker::Kind::tray) view.tray_outcome(outcome);
}

}  // namespace tolvaran::agent
