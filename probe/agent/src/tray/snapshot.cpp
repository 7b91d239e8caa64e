/*
 * Passes state and requests between threads. publish replaces the snapshot that snapshot() copies
 * out, while the request methods set fields that the take methods read and, for one-time requests,
 * clear. Snapshot, requests and leave outcome have a mutex each, and no method holds two at once.
 * Nothing throws: when locking or copying fails, readers get a default value and a write is
 * dropped.
 */
#include "tolvaran/agent/tray/snapshot.hpp"

#include <utility>

namespace tolvaran::tray {

namespace {

// Runs `work` under `m`; false when locking or the work threw (the work then did not finish).
template <class F>
bool locked(std::mutex& m, F&& work) noexcept {
  try {
    std::lock_guard lock(m);
    work();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<TrayShared> TrayShared::make() { return std::shared_ptr<TrayShared>(new TrayShared()); }

TraySnapshot TrayShared::snapshot() const noexcept {
  // The copy is made under the lock and can throw on allocation, which is caught here because the
  // method is noexcept.
  try {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
  } catch (...) {
    return TraySnapshot{};
  }
}

// Replaces the whole snapshot, the leaving flag included, so a publisher has to carry that flag
// along or it is lost.
void TrayShared::publish(TraySnapshot next) noexcept {
  locked(snapshot_mutex_, [&] { snapshot_ = std::move(next); });
}

void TrayShared::set_leaving(bool leaving) noexcept {
  locked(snapshot_mutex_, [&] { snapshot_.leaving = leaving; });
}

void TrayShared::request_quit() noexcept {
  locked(requests_mutex_, [&] { requests_.quit = true; });
}

void TrayShared::pause_until(double until) noexcept {
  locked(requests_mutex_, [&] { requests_.paused_until = until; });
}

void TrayShared::resume() noexcept {
  locked(requests_mutex_, [&] { requests_.paused_until.reset(); });
}

void TrayShared::request_leave() noexcept {
  // The two locks are taken one after the other, so a reader may see the request shortly before
  // the snapshot shows leaving.
  locked(requests_mutex_, [&] { requests_.leave = true; });
  set_leaving(true);
}

void TrayShared::request_update_now() noexcept {
  locked(requests_mutex_, [&] { requests_.update_now = true; });
}

void TrayShared::request_reload() noexcept {
  locked(requests_mutex_, [&] { requests_.reload = true; });
}

// A look without taking: no request is cleared.
TrayRequests TrayShared::requests() const noexcept {
  try {
    std::lock_guard lock(requests_mutex_);
    return requests_;
  } catch (...) {
    return TrayRequests{};
  }
}

// Only reload is used up. A quit stays set, and a pause lasts until resume clears it or another
// replaces it, so each tick sees them again.
TickRequests TrayShared::take_tick() noexcept {
  TickRequests tick;
  const bool ok = locked(requests_mutex_, [&] {
    tick.paused_until = requests_.paused_until;
    tick.quit = requests_.quit;
    tick.reload = std::exchange(requests_.reload, false);
  });
  return ok ? tick : TickRequests{};
}

// Several requests made before this call count as one.
bool TrayShared::take_leave() noexcept {
  bool leave = false;
  locked(requests_mutex_, [&] { leave = std::exchange(requests_.leave, false); });
  return leave;
}

bool TrayShared::take_update_now() noexcept {
  bool now = false;
  locked(requests_mutex_, [&] { now = std::exchange(requests_.update_now, false); });
  return now;
}

void TrayShared::put_leave_outcome(leave::Outcome outcome) noexcept {
  locked(outcome_mutex_, [&] { leave_outcome_ = std::move(outcome); });
}

// Hands out each outcome once; one that is put before the last was taken replaces it.
std::optional<leave::Outcome> TrayShared::take_leave_outcome() noexcept {
  std::optional<leave::Outcome> taken;
  locked(outcome_mutex_, [&] { taken = std::exchange(leave_outcome_, std::nullopt); });
  return taken;
}

}  // namespace tolvaran::tray
