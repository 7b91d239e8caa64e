// Thread: `PowerWatch` and `PowerThread` on the daemon's measuring thread; `PowerContext` and the departure sink also on the power thread (each behind its own lock).
// Power events and the departure announcement.
//
// Before the computer sleeps or powers off, and when the agent stops, the daemon records why and
// when it is leaving: `departure.json` in the state directory and the shared `DepartureSlot` the
// tick takes. When enrolled it also tells the sink, within a budget of 1.5 s from the start of the
// departure, with one "away" line (the gasp) sent from a short "gasp" thread.
//
// The power thread ("power-linux") registers for the platform's power notices and runs
// `power_handler` before it lets each announced change go ahead. Every piece here shares only the
// `PowerContext`, whose slot and sink each sit behind their own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/power.hpp"
#include "tolvaran/core/record/away.hpp"

namespace tolvaran::agent {

// Why the machine or the agent is leaving: the announcement kinds of the away watch.
using DepartureWhy = away::GaspKind;
// "sleep", "shutdown", "agent-stop".
std::string_view departure_word(DepartureWhy why);
// "the machine was going to sleep", "the machine was shutting down", "the agent was being stopped".
std::string_view departure_sentence(DepartureWhy why);

// A departure in progress or done: when (wall time) and why.
struct Departure {
  double at = 0.0;
  DepartureWhy why = DepartureWhy::sleep;
  friend bool operator==(const Departure&, const Departure&) = default;
};
// The departure announced and not yet taken by a tick.
struct DepartureSlot {
  std::mutex lock;
  std::optional<Departure> departure;
};

// What the sink made of one announcement.
struct Announced {
  enum class Kind : std::uint8_t { told, out_of_time, failed };
  Kind kind = Kind::told;
  std::string failure;  // the sentence of `failed`
};

// Where a departure is announced.
class DepartureSink {
 public:
  virtual ~DepartureSink() = default;
  // Sends `line`, giving up after `time_left_s` seconds.
  virtual Announced announce(std::string_view line, double time_left_s) const = 0;
};

// The real departure sink: the enrolled device's sink, told from a "gasp" thread.
class GaspSender final : public DepartureSink {
 public:
  // None unless there is a device id and a sink address that is not empty. `clock` paces the wait
  // for the thread's answer.
  static std::shared_ptr<const DepartureSink> of(const StateDir& state_dir,
                                                 const std::optional<std::string>& device_id,
                                                 const std::optional<std::string>& sink_url,
                                                 std::shared_ptr<const clock::Source> clock);

  GaspSender(StateDir state_dir, std::string device_id, std::string sink_url,
             std::shared_ptr<const clock::Source> clock, ThreadStarter starter = start_detached)
      : state_dir(std::move(state_dir)),
        device_id(std::move(device_id)),
        sink_url(std::move(sink_url)),
        clock(std::move(clock)),
        starter(std::move(starter)) {}

  Announced announce(std::string_view line, double time_left_s) const override;

  StateDir state_dir;
  std::string device_id;
  std::string sink_url;
  std::shared_ptr<const clock::Source> clock;
  ThreadStarter starter;
};

// Starts the "gasp" thread with `gasp_worker` and waits on `sender.clock` for its answer until
// `time_left_s` has passed: told; the worker's sentence; out of time; "no thread for the gasp"
// when the thread cannot start; "attempt ended" when it ends without answering.
Announced announce_departure(const GaspSender& sender, std::string_view line, double time_left_s);

// The body of the "gasp" thread: the device identity of `state_dir`, the sink address of
// `identity.json` (else `sink_url`), a client whose one request may take `time_left_s`, and one
// ingest batch of `line`. The error is a sentence.
std::expected<void, std::string> gasp_worker(const StateDir& state_dir, const std::string& device_id,
                                             const std::string& sink_url, const std::string& line,
                                             double time_left_s);

// What the power thread and the stop path share: the state directory, the departure slot, a wall
// clock of their own (the system clock; tests hand in a fake one), the departure sink of the
// current enrolment behind its lock, and the budget.
class PowerContext {
 public:
  static constexpr double budget = 1.5;

  PowerContext(StateDir state_dir, std::shared_ptr<DepartureSlot> departure_slot,
               std::shared_ptr<const clock::Source> clock, std::shared_ptr<const DepartureSink> sink,
               double budget_s = budget)
      : state_dir(std::move(state_dir)),
        departure_slot(std::move(departure_slot)),
        clock(std::move(clock)),
        budget_s(budget_s),
        sink_(std::move(sink)) {}

  // The sink a departure tells now (none: not enrolled).
  std::shared_ptr<const DepartureSink> sink() const;
  // Replaces the sink: on a new enrolment, and with none once the computer left its sink.
  void replace_sink(std::shared_ptr<const DepartureSink> sink);

  const StateDir state_dir;
  const std::shared_ptr<DepartureSlot> departure_slot;
  const std::shared_ptr<const clock::Source> clock;
  const double budget_s;

 private:
  mutable std::mutex sink_lock_;
  std::shared_ptr<const DepartureSink> sink_;
};

// How a departure ended.
struct DepartureOutcome {
  enum class Kind : std::uint8_t { told, out_of_time, network_gone, not_enrolled, could_not_record };
  Kind kind = Kind::told;
  std::string sentence;  // the failure of network_gone and could_not_record

  // "told the sink", "out of time, the sink will hear it on our return", "network gone ({}); the
  // sink hears it on our return", "not enrolled, nowhere to tell", "could not record it: {}".
  std::string words() const;
  friend bool operator==(const DepartureOutcome&, const DepartureOutcome&) = default;
};

// Records a departure now: the slot, then `departure.json` (the state directory made first); then,
// when enrolled and within the budget, the sink is told. A file that cannot be written ends it
// before the sink is asked.
DepartureOutcome depart(const PowerContext& context, DepartureWhy why);
// "<why sentence>: <outcome words> (<elapsed, two decimals> s)".
std::string departure_text(const DepartureOutcome& outcome, DepartureWhy why, double elapsed_s);
// `depart`, timed on the context's monotonic clock, with its `departure_text` logged at info.
DepartureOutcome power_handler(const PowerContext& context, DepartureWhy why);
// Removes `departure.json` from `state_dir`; any failure is ignored.
void remove_departure_file(const StateDir& state_dir);

// What a power notice runs; `power_handler` in the agent.
using PowerHandler = std::function<void(DepartureWhy)>;

// The body of the power thread: registers `notices`, tells `registered` whether that worked, and
// when it did runs `handler` for each announced change until the notices are stopped.
void power_watch(platform::PowerNotices& notices, const std::function<void(bool)>& registered,
                 const PowerHandler& handler);

// Starts `body` on a thread that its owner joins; the system's sentence when no thread can be made.
using JoinableStarter = std::function<std::expected<std::thread, ThreadError>(std::function<void()> body)>;
// The real starter.
std::expected<std::thread, ThreadError> start_joinable(std::function<void()> body);

// The power thread: started once, stopped and joined when this goes.
class PowerThread {
 public:
  static constexpr const char* name = "power-linux";

  // The thread watching `notices`, or the sentence of why it could not be started.
  static std::expected<std::unique_ptr<PowerThread>, ThreadError> start(
      std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler,
      const JoinableStarter& starter = start_joinable);

  PowerThread(std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler);
  ~PowerThread();
  PowerThread(const PowerThread&) = delete;
  PowerThread& operator=(const PowerThread&) = delete;

  // Waits through `clocks` until the thread told whether it registered, or `limit_s` passed
  // (none).
  std::optional<bool> wait_registered(const clock::Source& clocks, double limit_s);

 private:
  explicit PowerThread(std::unique_ptr<platform::PowerNotices> notices);
  std::function<void()> body(PowerHandler handler);

  std::unique_ptr<platform::PowerNotices> notices_;
  std::mutex lock_;
  std::condition_variable answered_;
  std::optional<bool> registered_;
  std::thread thread_;
};

// The daemon's side of power events: the departure slot and the context that the power thread
// shares with the stop path, and the power thread while it runs. Where its notices come from and
// how its thread starts are its dependencies: without a source of notices no thread is started.
class PowerWatch {
 public:
  using NoticesSource = std::function<std::unique_ptr<platform::PowerNotices>()>;
  // How long `start` waits for the thread to tell whether it registered.
  static constexpr double answer_limit_s = 5.0;

  // Departures are dated by `clock` (the system's wall clock in the agent, whatever clock the
  // daemon runs on) and told to the sink of the enrolment (`device_id`, `sink_url`).
  PowerWatch(const StateDir& state_dir, std::shared_ptr<const clock::Source> clock,
             const std::optional<std::string>& device_id, const std::optional<std::string>& sink_url);

  // Where the power thread gets its notices, and how it is started.
  void use(NoticesSource notices, JoinableStarter starter = start_joinable);
  // Starts the power thread and waits on `clocks` until it told whether it registered. A thread
  // that cannot be started (logged once) or cannot register leaves measuring without power
  // notices; one that has not answered in time is kept.
  void start(const clock::Source& clocks);
  // Points departures at the sink of the current enrolment; none while not enrolled.
  void enrolment_changed(const std::optional<std::string>& device_id, const std::optional<std::string>& sink_url);
  // The departure the power thread announced since the last look, taken out of the slot.
  std::optional<Departure> take_announced();
  // The stop path: an agent-stop departure, unless a sleep or shutdown announced is still untaken.
  void depart();

  // The thread registered for power notices.
  bool registered() const { return registered_; }
  // The thread runs (registered, or not answered yet).
  bool running() const { return thread_ != nullptr; }
  const PowerContext& context() const { return *context_; }

 private:
  StateDir state_dir_;
  std::shared_ptr<PowerContext> context_;
  NoticesSource notices_;
  JoinableStarter starter_ = start_joinable;
  bool registered_ = false;
  std::unique_ptr<PowerThread> thread_;
};

}  // namespace tolvaran::agent
