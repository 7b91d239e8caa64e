/*
 * Runs the probe threads and holds what they share with their owners. start_probe() starts a body
 * on its own thread with a copy of the ProbeControl, and the returned ProbeHandle keeps another;
 * both reach the same stop bell, interval, refusals and series. The body sends samples into the
 * series through the control and sleeps on the bell, so that stop() can end a sleep early. A tally
 * counts the running threads, so that a caller can wait for those that were let go. Pending and
 * the schedules serve bodies that send on a fixed beat.
 */
#include "tolvaran/core/probe/framework.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::probe {
namespace {

// The tally of running probe threads. Never destroyed: a thread that was let go may end while
// the process is already running its exit handlers.
struct ThreadTally {
  std::mutex lock;
  std::condition_variable idle;
  int running = 0;
};

ThreadTally& tally() {
  static ThreadTally* t = new ThreadTally();
  return *t;
}

// The longest single wait: a year is more than any wait of this code, and far from the
// clock's overflow.
constexpr std::chrono::nanoseconds longest_wait = std::chrono::hours(24 * 365);

// Cuts a thread name to the 15 bytes the system takes, never inside a UTF-8 character.
std::string thread_name_cut(const std::string& name) { return std::string(utf8::cut_bytes(name, 15)); }

}  // namespace

// ---- SharedSeries ----

void SharedSeries::add(const Sample& sample) {
  std::lock_guard lock(lock_);
  series_.add(sample);
}

// Returns copies taken under the lock, so the caller can go through them while the probe thread
// keeps adding.
std::vector<Sample> SharedSeries::since(double window_s, double now) const {
  std::lock_guard lock(lock_);
  return series_.since(window_s, now);
}

std::vector<Sample> SharedSeries::between(double from, double to) const {
  std::lock_guard lock(lock_);
  return series_.between(from, to);
}

// Takes no lock itself, since since() does and the mutex must not be locked twice by one thread.
// The sums are then done on the copy, outside the lock.
Stats SharedSeries::stats(double window_s, double now) const { return Series::stats(since(window_s, now)); }

bool SharedSeries::replied_after(double t) const {
  std::lock_guard lock(lock_);
  return series_.replied_after(t);
}

std::vector<Sample> SharedSeries::samples() const {
  std::lock_guard lock(lock_);
  return {series_.samples().begin(), series_.samples().end()};
}

std::size_t SharedSeries::size() const {
  std::lock_guard lock(lock_);
  return series_.size();
}

void SharedSeries::clear() {
  std::lock_guard lock(lock_);
  series_.clear();
}

SeriesRef make_series(double window_s) { return std::make_shared<SharedSeries>(window_s); }

LoadPhase make_phase() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

// ---- ProbeError ----

ProbeError ProbeError::os(int err) {
  // Both codes mean that the system denied the operation; any other error is of the kind other.
  const Kind kind = err == EPERM || err == EACCES ? Kind::permission : Kind::other;
  return ProbeError{os_error(err), err, kind};
}

// ---- ProbeControl ----

ProbeControl ProbeControl::make(SeriesRef series, LoadPhase phase, double interval, const clock::Source& clocks) {
  ProbeControl c;
  // Kept as a plain pointer, so the clocks must outlive the control and all its copies. The other
  // parts are shared and live as long as the last copy.
  c.clocks_ = &clocks;
  c.bell_ = std::make_shared<StopBell>();
  c.interval_ = std::make_shared<IntervalCell>();
  c.interval_->seconds = interval;
  // A null phase or series is replaced by a new one, so the methods below can use both without a
  // test.
  c.phase_ = phase ? std::move(phase) : make_phase();
  c.series_ = series ? std::move(series) : make_series();
  c.refusals_ = std::make_shared<RefusalCell>();
  c.count_as_lost_ = std::make_shared<std::atomic<bool>>(false);
  return c;
}

void ProbeControl::add(double at, std::optional<double> rtt) const {
  // The load state is read when the sample is added, not when its packet was sent.
  const bool loaded = phase_->load(std::memory_order_relaxed) != 0;
  series_->add(Sample{rtt, at, loaded});
}

// A packet that went out ends the run of refusals, so blocked() is empty again until two more come
// in a row.
void ProbeControl::transmitted() const {
  std::lock_guard lock(refusals_->lock);
  if (refusals_->run.count == 0) return;
  refusals_->run = Refusals{};
}

bool ProbeControl::refused(const ProbeError& error, double at) const {
  // The lost sample goes in before the refusals lock is taken: never two locks at once.
  if (count_as_lost_->load()) add(at, std::nullopt);
  std::lock_guard lock(refusals_->lock);
  Refusals& r = refusals_->run;
  // Stops at the maximum instead of wrapping to zero; a wrapped count would reach 2 again and
  // report the same run twice.
  if (r.count < std::numeric_limits<std::uint32_t>::max()) ++r.count;
  r.latest = error;
  // The time stays that of the first refusal, while the error above is replaced by the latest.
  if (!r.first_at) r.first_at = at;
  // True once in a run, at the second refusal, so a caller that logs on true logs each run once.
  return r.count == 2;
}

std::optional<Blocked> ProbeControl::blocked() const {
  std::lock_guard lock(refusals_->lock);
  const Refusals& r = refusals_->run;
  // A single refusal is not yet a block; from the second on, the block is dated from the first.
  if (r.count < 2 || !r.latest || !r.first_at) return std::nullopt;
  return Blocked{*r.latest, *r.first_at};
}

double ProbeControl::interval() const {
  std::lock_guard lock(interval_->lock);
  return interval_->seconds;
}

// Does not ring the bell, so a sleep already begun keeps its old length and the new interval
// counts from the next time it is read.
void ProbeControl::set_interval(double seconds) const {
  std::lock_guard lock(interval_->lock);
  interval_->seconds = seconds;
}

void ProbeControl::sleep(std::chrono::nanoseconds d) const {
  // Bounded to a year, more than any wait of this code: a longer one (nanoseconds::max() for
  // "until stopped") would overflow the clock and end the sleep at once.
  const Instant deadline = clocks_->mono() + std::min(d, longest_wait);
  if (bell_->stopped.load()) return;
  for (;;) {
    // The loop is needed because a wait may end early without a stop; only the deadline or the
    // bell ends the sleep.
    if (clocks_->mono() >= deadline) return;
    std::unique_lock lock(bell_->lock);
    // Tested under the lock: the stopper sets the flag before taking it, so a stop cannot fall
    // between this test and the wait.
    if (bell_->stopped.load()) return;
    clocks_->wait_until(bell_->wake, lock, deadline);
    if (bell_->stopped.load()) return;
  }
}

void ProbeControl::sleep_seconds(double seconds) const { sleep(seconds_to_duration(seconds)); }

void ProbeControl::stop() const {
  // The flag must be set before the lock is taken. A sleeper then either sees it in its test under
  // the lock or is already waiting when the notice comes.
  bell_->stopped.exchange(true);
  std::lock_guard lock(bell_->lock);
  bell_->wake.notify_all();
}

bool ProbeControl::stopped() const { return bell_->stopped.load(); }

bool ProbeControl::refusals_count_as_lost() const { return count_as_lost_->load(); }

void ProbeControl::set_refusals_count_as_lost(bool on) const { count_as_lost_->store(on); }

// ---- intervals ----

double kind_minimum(bench::Kind kind) {
  // Seconds, in the order of the kind's index; a new kind or a new order must be matched here.
  static constexpr double minimum[bench::Kind::count] = {0.2, 0.25, 0.25, 5.0, 60.0, 10.0};
  return minimum[kind.index()];
}

double at_least(double seconds, double minimum) {
  // Needs its own test, because std::max would return the NaN when it is the first argument.
  if (std::isnan(seconds)) return minimum;
  return std::max(seconds, minimum);
}

// ---- ProbeHandle ----

ProbeHandle::ProbeHandle(std::string key, std::string description, ProbeControl control, std::thread thread,
                         bench::Kind kind)
    : key_(std::move(key)),
      description_(std::move(description)),
      control_(std::move(control)),
      thread_(std::move(thread)),
      kind_(kind) {}

ProbeHandle::ProbeHandle(ProbeHandle&& other) noexcept
    : key_(std::move(other.key_)),
      description_(std::move(other.description_)),
      control_(std::move(other.control_)),
      thread_(std::move(other.thread_)),
      kind_(other.kind_) {
  // A moved-from optional still holds a value. Without the resets, the destructor of the emptied
  // handle would act on a control and a thread it no longer owns.
  other.control_.reset();
  other.thread_.reset();
}

ProbeHandle& ProbeHandle::operator=(ProbeHandle&& other) noexcept {
  if (this != &other) {
    // The old probe must be stopped first, since assigning over a std::thread that is still
    // joinable ends the process.
    stop();
    key_ = std::move(other.key_);
    description_ = std::move(other.description_);
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    other.control_.reset();
    other.thread_.reset();
    kind_ = other.kind_;
  }
  return *this;
}

ProbeHandle::~ProbeHandle() { stop(); }

// A value below the kind's minimum, or NaN, is raised to that minimum; the control itself does no
// such check.
void ProbeHandle::set_interval(double seconds) { control_->set_interval(at_least(seconds, kind_minimum(kind_))); }

// Can be called again: the thread is taken out the first time, so later calls only ring the bell.
// For the ICMP, TCP and QUIC kinds it returns once the thread has ended, for the others at once.
void ProbeHandle::stop() {
  // A moved-from handle has no control to ring.
  if (!control_) return;
  control_->stop();
  if (!thread_) return;
  std::thread t = std::move(*thread_);
  thread_.reset();
  if (!t.joinable()) return;
  const bool wait = kind_ == bench::Kind::icmp || kind_ == bench::Kind::tcp || kind_ == bench::Kind::quic;
  // A thread cannot join itself, so a handle stopped from within its own probe lets the thread go
  // instead.
  if (wait && t.get_id() != std::this_thread::get_id()) {
    t.join();
  } else {
    // Let go: the thread holds its own clone of the control and ends at its next look at the
    // bell; it touches nothing static that the process's exit destroys.
    t.detach();
  }
}

std::expected<ProbeHandle, ProbeError> start_probe(bench::Kind kind, std::string key, std::string description,
                                                   std::string thread_name, ProbeControl control, ProbeBody body) {
  auto logger = log::get("tolvaran_core::probe");
  std::string name = thread_name_cut(thread_name);
  {
    std::lock_guard lock(tally().lock);
    // Counted before the thread exists, so wait_for_probe_threads() cannot see zero while one is
    // about to start.
    ++tally().running;
  }
  // Undoes the count, both at the end of the thread and when the start fails.
  auto ended = [] {
    ThreadTally& t = tally();
    std::lock_guard lock(t.lock);
    --t.running;
    if (t.running == 0) t.idle.notify_all();
  };
  try {
    // The control sits in an optional so that the thread can destroy its copy before it reports
    // its end, not only when the closure goes.
    std::thread thread([control = std::optional(control), body = std::move(body), name, logger, ended]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      // An exception that left the thread function would end the whole process, so it is logged
      // here and ends only this probe.
      try {
        body(*control);
      } catch (const std::exception& e) {
        logger->warn("probe {}: the thread ended abnormally: {}", name, e.what());
      } catch (...) {
        logger->warn("probe {}: the thread ended abnormally", name);
      }
      // Everything the body owns is released before the thread counts as ended.
      body = nullptr;
      control.reset();
      logger.reset();
      ended();
    });
    return ProbeHandle(std::move(key), std::move(description), std::move(control), std::move(thread), kind);
  } catch (const std::exception& e) {
    ended();
    return std::unexpected(ProbeError{std::string("cannot start the probe thread: ") + e.what()});
  }
}

int running_probe_threads() {
  std::lock_guard lock(tally().lock);
  return tally().running;
}

// False means that the limit passed with threads still running. The condition is tested before
// waiting, so it returns true at once when none run.
bool wait_for_probe_threads(std::chrono::milliseconds limit) {
  ThreadTally& t = tally();
  std::unique_lock lock(t.lock);
  return t.idle.wait_for(lock, limit, [&] { return t.running == 0; });
}

// ---- shared operations ----

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  // Written as a negated test so that NaN gives zero too, along with zero and negative values.
  if (!(seconds > 0.0)) return std::chrono::nanoseconds{0};
  // A year is more than any wait of this code; beyond it the conversion could overflow.
  const double cap = std::chrono::duration<double>(longest_wait).count();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(seconds, cap)));
}

// Waits until the next send or the next expiry, whichever is first, within 1 to 250 ms. A send due
// in 400 ms and an expiry in 90 ms give 90 ms; a target already past gives 1 ms, and one 3 seconds
// away gives 250 ms, so the caller gets to look at the bell again.
std::chrono::nanoseconds reply_wait(Instant now, Instant next_send, std::optional<Instant> next_expiry) {
  Instant target = next_send;
  if (next_expiry && *next_expiry < target) target = *next_expiry;
  std::chrono::nanoseconds wait = target > now ? target - now : std::chrono::nanoseconds{0};
  return std::clamp<std::chrono::nanoseconds>(wait, std::chrono::milliseconds{1}, std::chrono::milliseconds{250});
}

// ---- Pending ----

std::optional<Instant> Pending::next_expiry(double timeout_s) const {
  if (entries_.empty()) return std::nullopt;
  const auto timeout = seconds_to_duration(timeout_s);
  Instant earliest = entries_.front().sent;
  // Looks at each entry, so the result does not depend on their order.
  for (const Entry& e : entries_) earliest = std::min(earliest, e.sent);
  return earliest + timeout;
}

// The entry is removed with the match, so a duplicate reply finds nothing and is not counted
// twice.
std::optional<Pending::Taken> Pending::take(std::uint16_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return std::nullopt;
  Taken t{it->sent, it->wall};
  entries_.erase(it);
  return t;
}

void Pending::expire(const ProbeControl& control, double timeout_s, Instant now) {
  // NaN and negative timeouts become zero; with NaN the comparison below would be false for each
  // entry and none would ever expire.
  const double timeout = std::isnan(timeout_s) || timeout_s < 0.0 ? 0.0 : timeout_s;
  std::deque<Entry> kept;
  for (const Entry& e : entries_) {
    // An entry sent after now has age zero, not a negative one.
    double age = now > e.sent ? std::chrono::duration<double>(now - e.sent).count() : 0.0;
    if (age > timeout) {
      // The loss is dated at the time of sending, not at the time it was noticed.
      control.add(e.wall, std::nullopt);
    } else {
      kept.push_back(e);
    }
  }
  entries_.swap(kept);
}

// Gives up on all open entries at once, whatever their age, and leaves the list empty.
void Pending::drain_as_lost(const ProbeControl& control) {
  for (const Entry& e : entries_) control.add(e.wall, std::nullopt);
  entries_.clear();
}

// ---- schedules ----

void run_timed_turns(const ProbeControl& control, const std::function<void(double wall)>& attempt) {
  const clock::Source& clocks = control.clocks();
  while (!control.stopped()) {
    const Instant start = clocks.mono();
    attempt(clocks.wall());
    // The time spent in the attempt is taken off the interval: with 5 s and an attempt of 1.2 s,
    // the sleep is 3.8 s. An attempt longer than the interval is followed by the next at once, and
    // missed turns are not made up.
    const double elapsed = std::chrono::duration<double>(clocks.mono() - start).count();
    control.sleep_seconds(std::max(control.interval() - elapsed, 0.0));
  }
}

StreamSchedule::Turn StreamSchedule::begin_turn(Instant now, double awake, double interval) {
  Turn t;
  t.limit = echo_expiry_s(interval);
  // A gap in awake time longer than the echo limit means that the loop itself stood still. The
  // next send is then set to now, so that the sends missed in the gap do not follow in a burst.
  if (awake - last_awake_ > t.limit) {
    t.stalled = true;
    next_send_ = now;
  }
  last_awake_ = awake;
  return t;
}

void StreamSchedule::sent(Instant now, double interval) {
  // Counts from the planned time, not from now, so small delays do not add up. With 0.2 s and a
  // send planned for 10.0 but done at 10.05, the next is at 10.2; done at 10.5, that time is past
  // and the next is at 10.7.
  next_send_ += seconds_to_duration(interval);
  if (next_send_ < now) next_send_ = now + seconds_to_duration(interval);
}

}  // namespace tolvaran::probe
