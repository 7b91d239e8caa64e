#include "tolvaran/base/testing/manual_source.hpp"

#include <vector>

namespace tolvaran::clock {

// Each clock moves with one atomic addition, so moves from several threads all count.
void ManualSource::move(std::chrono::nanoseconds d, bool awake_passes) const {
  const double s = std::chrono::duration<double>(d).count();
  wall_.fetch_add(s);
  awake_.fetch_add(s);
  if (awake_passes) mono_ns_.fetch_add(d.count());
  wake_waiters();
}

void ManualSource::advance(std::chrono::nanoseconds d) { move(d, true); }

void ManualSource::sleep(std::chrono::nanoseconds d) { move(d, false); }

void ManualSource::set_wall(double wall) {
  wall_.store(wall);
  wake_waiters();
}

void ManualSource::wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                              Instant deadline) const {
  if (jump_.load()) {
    const Instant now = mono();
    if (now < deadline) {
      // Released while the clocks move, so that waking other waiters cannot meet this lock.
      lock.unlock();
      move(deadline - now, true);
      lock.lock();
    }
    return;
  }
  std::list<Waiter>::iterator me;
  {
    std::lock_guard registry(registry_lock_);
    me = waiters_.insert(waiters_.end(), Waiter{&wake, lock.mutex()});
  }
  registry_changed_.notify_all();
  // Tested after registering, with the caller's lock held: a move after this test notifies under
  // that lock, which the wait releases only once it waits, so the move cannot go unseen.
  if (mono() < deadline) wake.wait(lock);
  // Leaving: the caller's lock is released first, because a mover may be about to take it.
  lock.unlock();
  {
    std::unique_lock registry(registry_lock_);
    registry_changed_.wait(registry, [&] { return me->notifying == 0; });
    waiters_.erase(me);
  }
  registry_changed_.notify_all();
  lock.lock();
}

void ManualSource::wake_waiters() const {
  std::vector<Waiter*> now_waiting;
  {
    std::lock_guard registry(registry_lock_);
    for (Waiter& w : waiters_) {
      ++w.notifying;
      now_waiting.push_back(&w);
    }
  }
  // No registry lock is held while a waiter's lock is taken: a waiter registers while holding its
  // own, so taking them in the other order here could deadlock.
  for (Waiter* w : now_waiting) {
    std::lock_guard held(*w->lock);
    w->wake->notify_all();
  }
  {
    std::lock_guard registry(registry_lock_);
    for (Waiter* w : now_waiting) --w->notifying;
  }
  registry_changed_.notify_all();
}

bool ManualSource::await_waiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock registry(registry_lock_);
  return registry_changed_.wait_for(registry, limit, [&] { return waiters_.size() >= n; });
}

}  // namespace tolvaran::clock
