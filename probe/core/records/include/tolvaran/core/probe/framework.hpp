// What every probe kind shares: the control record that a probe thread and the measurement
// daemon hold in common, the daemon's handle on a running probe, the table of outstanding echo
// probes, the two schedules by which probe threads pace themselves, and a few small operations.
//
// Each probe runs on a thread of its own and writes its samples into a series the daemon reads.
// A probe thread shares state with the daemon only through its `ProbeControl`; the library keeps
// no registry of probes (the daemon owns every handle).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/model/bench.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::probe {

using clock::Instant;

// One instrument's series, shared by its probe thread (the only writer) and the daemon (the only
// reader). Every access takes the series' lock, so no reader can forget it.
class SharedSeries {
 public:
  explicit SharedSeries(double window_s = Series::shared_window_s) : series_(window_s) {}
  SharedSeries(const SharedSeries&) = delete;
  SharedSeries& operator=(const SharedSeries&) = delete;

  void add(const Sample& sample);
  // Copies of the samples of the last `window_s` seconds before `now` (see Series::since).
  std::vector<Sample> since(double window_s, double now) const;
  // Copies of the samples with from <= at < to (see Series::between).
  std::vector<Sample> between(double from, double to) const;
  // The statistics of those samples; the copy is made under the lock, the figures outside it.
  Stats stats(double window_s, double now) const;
  // Whether a sample later than `t` has a reply.
  bool replied_after(double t) const;
  // Copies of every sample held, oldest first.
  std::vector<Sample> samples() const;
  std::size_t size() const;
  // Forgets every sample.
  void clear();

 private:
  mutable std::mutex lock_;
  Series series_;
};
using SeriesRef = std::shared_ptr<SharedSeries>;
SeriesRef make_series(double window_s = Series::shared_window_s);

// The load phase that the speed check sets: 0 while none runs; any other value marks every
// sample added meanwhile as taken under load.
using LoadPhase = std::shared_ptr<std::atomic<std::uint8_t>>;
LoadPhase make_phase();

// The stop signal. `stopped` goes from false to true once and never back.
struct StopBell {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> stopped{false};
};

// A probe's error: a sentence, the errno it came from (0 when it came from no system call), and
// its kind, so that a permission refusal is recognised without reading the sentence.
struct ProbeError {
  enum class Kind : std::uint8_t {
    other,
    permission,   // the system refused for lack of permission (EPERM, EACCES)
    unsupported,  // this probe cannot do what was asked (an IPv6 target, say)
  };
  std::string text;
  int err = 0;
  Kind kind = Kind::other;

  // The system's sentence for an errno value; EPERM and EACCES are permission refusals.
  static ProbeError os(int err);
  static ProbeError unsupported(std::string text) { return ProbeError{std::move(text), 0, Kind::unsupported}; }
  bool for_permission() const { return kind == Kind::permission; }
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

// The current run of refused sends.
struct Refusals {
  std::optional<double> first_at;    // wall time of the run's first refusal
  std::optional<ProbeError> latest;  // the latest refusal's error
  std::uint32_t count = 0;           // refusals in the run, saturating
};

// Why a probe counts as blocked: the latest refusal, and since when.
struct Blocked {
  ProbeError error;
  double since = 0.0;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

// The state a probe thread and the daemon share. Copying it shares every part (the copies see
// the same bell, interval, phase, series, refusals and flag), and so does moving it: a control
// is never empty. No method holds two locks at once.
//
// The control also carries the probe's clock source: the probe's waits and its loop read time
// only through it, so a probe made on a ManualSource runs on fake time. The source must outlive
// every copy of the control.
class ProbeControl {
 public:
  // A fresh bell, the given interval, series and phase, no refusals, refusals not counted. An
  // empty series or phase is made fresh.
  static ProbeControl make(SeriesRef series, LoadPhase phase, double interval, const clock::Source& clocks);

  // Copies only; a move copies too, so that no moved-from control is left without its parts.
  ProbeControl(const ProbeControl&) = default;
  ProbeControl& operator=(const ProbeControl&) = default;

  // Records one sample at wall time `at`; an empty `rtt` is a loss. Marked loaded when the
  // phase is not 0.
  void add(double at, std::optional<double> rtt) const;
  // A probe really left this machine: ends a run of refusals.
  void transmitted() const;
  // A send was refused before it left this machine. Adds a lost sample first when refusals
  // count as lost. True exactly on the second refusal of a run, so the caller warns once.
  bool refused(const ProbeError& error, double at) const;
  // From the second refusal of a run on: the latest error and the run's first time.
  std::optional<Blocked> blocked() const;

  double interval() const;
  // Stores the value unchanged; the handle clamps.
  void set_interval(double seconds) const;

  // Waits for `d` on the control's clock source, or until the probe is stopped, whichever comes
  // first.
  void sleep(std::chrono::nanoseconds d) const;
  void sleep_seconds(double seconds) const;
  // Rings the bell: every sleeper wakes at once.
  void stop() const;
  bool stopped() const;

  bool refusals_count_as_lost() const;
  void set_refusals_count_as_lost(bool on) const;

  const SeriesRef& series() const { return series_; }
  const LoadPhase& phase() const { return phase_; }
  const clock::Source& clocks() const { return *clocks_; }

 private:
  ProbeControl() = default;

  struct IntervalCell {
    std::mutex lock;
    double seconds = 0.0;
  };
  struct RefusalCell {
    std::mutex lock;
    Refusals run;
  };
  std::shared_ptr<StopBell> bell_;
  std::shared_ptr<IntervalCell> interval_;
  LoadPhase phase_;
  SeriesRef series_;
  std::shared_ptr<RefusalCell> refusals_;
  std::shared_ptr<std::atomic<bool>> count_as_lost_;
  const clock::Source* clocks_ = nullptr;
};

// The smallest interval of each kind, in seconds: icmp 0.2, tcp 0.25, quic 0.25, dns 5,
// http 60, dns-common 10.
double kind_minimum(bench::Kind kind);
// max(seconds, minimum); a value that is not a number gives the minimum.
double at_least(double seconds, double minimum);

// The daemon's hold on one running probe.
class ProbeHandle {
 public:
  ProbeHandle(std::string key, std::string description, ProbeControl control, std::thread thread, bench::Kind kind);
  ProbeHandle(ProbeHandle&& other) noexcept;
  ProbeHandle& operator=(ProbeHandle&&) noexcept;
  ProbeHandle(const ProbeHandle&) = delete;
  ProbeHandle& operator=(const ProbeHandle&) = delete;
  // Stops the probe if that was not done yet.
  ~ProbeHandle();

  // Stores max(seconds, kind minimum); a value that is not a number stores the minimum.
  void set_interval(double seconds);
  // Rings the bell and takes the thread: for icmp, tcp and quic (and the paired probe) waits for
  // it to end; for dns, http and dns-common lets it go, to end by itself at its next look at the
  // bell. A second stop only rings again.
  void stop();

  const std::string& key() const { return key_; }
  const std::string& description() const { return description_; }
  // Not on a moved-from handle.
  const ProbeControl& control() const { return *control_; }
  bench::Kind kind() const { return kind_; }
  bool running() const { return thread_.has_value(); }

 private:
  std::string key_;
  std::string description_;
  std::optional<ProbeControl> control_;  // empty only in a moved-from handle
  std::optional<std::thread> thread_;
  bench::Kind kind_;
};

// A probe thread's body: runs until it finds the control stopped.
using ProbeBody = std::function<void(const ProbeControl&)>;

// Starts `body` on a thread named `thread_name` (cut to 15 bytes) with a clone of `control`, and
// returns the handle. The body's thread ends quietly when the body returns; an escaping
// exception is logged and ends the thread, never the process. A thread that cannot be started is
// an error.
std::expected<ProbeHandle, ProbeError> start_probe(bench::Kind kind, std::string key, std::string description,
                                                   std::string thread_name, ProbeControl control, ProbeBody body);

// Probe threads still running, those let go by `stop` included. Kept in storage that is never
// destroyed, so a thread let go can finish while the process ends.
int running_probe_threads();
// Waits until no probe thread runs or `limit` passes; true when none runs. For a program's exit.
bool wait_for_probe_threads(std::chrono::milliseconds limit);

// The time to wait for a reply: until the earlier of the next send and the next expiry, at
// least 1 ms and at most 250 ms.
std::chrono::nanoseconds reply_wait(Instant now, Instant next_send, std::optional<Instant> next_expiry);

// Seconds (negative or not a number: 0) as a duration, bounded so that far values cannot
// overflow the clock.
std::chrono::nanoseconds seconds_to_duration(double seconds);

// The outstanding echo probes, in send order. After the 16-bit sequence wraps several entries
// may carry one id; look-ups take the earliest.
class Pending {
 public:
  struct Entry {
    std::uint16_t id = 0;
    Instant sent;
    double wall = 0.0;
  };
  struct Taken {
    Instant sent;
    double wall = 0.0;
  };

  void push(std::uint16_t id, Instant sent, double wall) { entries_.push_back(Entry{id, sent, wall}); }
  // The earliest sent + timeout; empty for an empty table.
  std::optional<Instant> next_expiry(double timeout_s) const;
  // Removes and returns the earliest entry with this id.
  std::optional<Taken> take(std::uint16_t id);
  // Records as lost (at its send wall time) and removes every entry older than the timeout; an
  // entry exactly as old as the timeout stays.
  void expire(const ProbeControl& control, double timeout_s, Instant now);
  // Records every entry as lost, in order, and empties the table.
  void drain_as_lost(const ProbeControl& control);
  // Forgets every entry without a sample (a stall).
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

// The timed-turn loop of the TCP, QUIC, HTTP and DNS kinds: each turn runs `attempt` with the
// wall time of the attempt (the attempt records its own outcome with that time), then sleeps
// the rest of the current interval, on the control's clocks. Ends when the control is stopped.
void run_timed_turns(const ProbeControl& control, const std::function<void(double wall)>& attempt);

// How long an echo of the ICMP and paired probes is waited for at `interval` seconds: 2.5 ×
// interval + 1 s after its send. A lost echo is recorded, at its send time, only once this has
// passed; the same span is the stream schedule's stall limit.
constexpr double echo_expiry_s(double interval) { return 2.5 * interval + 1.0; }

// The stream schedule of the ICMP and paired probes, which keeps sending at the interval while
// replies are outstanding. One turn:
//   auto t = schedule.begin_turn(now, awake, interval);  // stall rule; t.stalled, t.limit
//   if (schedule.send_due(now)) { send…; schedule.sent(now_after, interval); }
//   wait for replies up to reply_wait(now, schedule.next_send(), pending.next_expiry(t.limit)),
//   or sleep until schedule.next_send() when nothing is outstanding.
class StreamSchedule {
 public:
  struct Turn {
    bool stalled = false;  // the awake clock jumped by more than the limit: forget outstanding
    double limit = 0.0;    // 2.5 × interval + 1 s: the stall limit and the expiry of a probe
  };

  StreamSchedule(Instant now, double awake) : next_send_(now), last_awake_(awake) {}

  Turn begin_turn(Instant now, double awake, double interval);
  bool send_due(Instant now) const { return now >= next_send_; }
  // The next send moves on by the interval, to now + interval when that is still in the past
  // (no burst of catch-up sends).
  void sent(Instant now, double interval);
  Instant next_send() const { return next_send_; }

 private:
  Instant next_send_;
  double last_awake_;
};

}  // namespace tolvaran::probe
