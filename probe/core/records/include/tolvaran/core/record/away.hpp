// When the agent was not measuring: while the computer slept or was off, or while the agent
// itself was stopped. `AwayWatch` keeps the heartbeat of the measuring loop, notices a return
// after a gap, explains the gap with the departure announced before it (a gasp: sleep, shutdown
// or agent stop) or marks it unexplained, and gives up a gasp whose departure never came. Each of
// these becomes an upload line of kind "away".
//
// The heartbeat compares the wall clock with the awake clock (`clock::awake_now`, CLOCK_BOOTTIME,
// which keeps counting through suspend), so a wall clock that was set is not taken for time away
// while a sleep still is. The watch reads no clock: the daemon passes both readings in. Times are
// seconds; the wall clock is Unix time. Only the measuring thread touches a watch.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "tolvaran/core/record/records.hpp"

namespace tolvaran::away {

// An announced departure; its reason word is the one the daemon's departure file uses.
enum class GaspKind : std::uint8_t { sleep = 0, shutdown = 1, agent_stop = 2 };

// "sleep", "shutdown", "agent-stop"; "unknown" for none.
std::string_view reason(std::optional<GaspKind> kind);
// The detail of the gasp and of the return it explains; for none "the agent was not running".
std::string_view detail(std::optional<GaspKind> kind);
// The detail of a gasp given up because its departure did not come.
std::string_view withdrawal_detail(GaspKind kind);
// The kind of a reason word, none for any other word ("unknown" included).
std::optional<GaspKind> gasp_kind_of(std::string_view reason);

// One absence seen on return.
struct Return {
  double start = 0.0;
  double end = 0.0;
  std::optional<GaspKind> cause;  // absent: unexplained

  // The closed "away" event: `ts` the start, `ended_ts` the end but at least a second later.
  EventRecord record() const;
  friend bool operator==(const Return&, const Return&) = default;
};

// The open absence a gasp announces, and the zero-length event of a gasp given up.
EventRecord gasp_record(GaspKind kind, double at);
EventRecord withdrawal_record(GaspKind kind, double at);

// A gasp given up, waiting for the daemon to take it.
struct Withdrawn {
  GaspKind kind;
  double at = 0.0;
  friend bool operator==(const Withdrawn&, const Withdrawn&) = default;
};

class AwayWatch {
 public:
  // A loop that paused this long (or more) was away; a return resets `settled_at`.
  static constexpr double gap_s = 5.0;
  // A gap this long without a gasp is reported as an unexplained absence.
  static constexpr double unexplained_s = 30.0;
  // A gasp is given up once the loop ran on this long after it; a gasp this much older than the
  // last heartbeat does not explain the gap that follows.
  static constexpr double gasp_grace_s = 45.0;
  // Partial reach is judged this long after a return.
  static constexpr double settle_s = 60.0;
  // Wall and awake steps further apart than this mean the wall clock was set.
  static constexpr double clock_set_s = 2.0;

  AwayWatch() = default;
  // The watch at the daemon's start: the stored heartbeat and the departure the previous run
  // wrote, if any. No clock pair yet and nothing settled, so the first heartbeat reports the time
  // the agent was gone.
  static AwayWatch seeded(std::optional<double> last_alive, std::optional<std::pair<GaspKind, double>> departure);

  // One heartbeat: the wall time and the awake time. A wall clock that was set moves the last
  // heartbeat onto the new clock first.
  std::optional<Return> alive_at(double wall, double awake);
  // One heartbeat at wall time `now`, without the clock check.
  std::optional<Return> alive(double now);

  // The power thread announced a departure at `at`.
  void gasp(GaspKind kind, double at) {
    gasp_kind_ = kind;
    gasp_at_ = at;
  }
  // Takes the gasp given up last, if any.
  std::optional<Withdrawn> take_withdrawn() { return std::exchange(withdrawn_, std::nullopt); }

  std::optional<double> last_alive() const { return last_alive_; }
  std::optional<GaspKind> gasp_kind() const { return gasp_kind_; }
  double gasp_at() const { return gasp_at_; }
  const std::optional<Withdrawn>& withdrawn() const { return withdrawn_; }
  // 60 s after the last return from a gap of 5 s or more; minus infinity before any.
  double settled_at() const { return settled_at_; }

 private:
  void withdraw() {
    if (gasp_kind_) withdrawn_ = Withdrawn{*gasp_kind_, gasp_at_};
    gasp_kind_.reset();
  }

  std::optional<double> last_alive_;
  std::optional<std::pair<double, double>> clock_pair_;  // (wall, awake) at the previous heartbeat
  double gasp_at_ = 0.0;
  std::optional<GaspKind> gasp_kind_;
  std::optional<Withdrawn> withdrawn_;
  double settled_at_ = -std::numeric_limits<double>::infinity();
};

}  // namespace tolvaran::away
