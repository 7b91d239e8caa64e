// Leg watch, leg state and outage arbiter: whether a leg of the path (the local leg to the
// router, the internet leg beyond it) has gone down, come back, or only stumbled.
//
// The daemon feeds `leg_state` with the last 12 seconds of a leg's samples on every tick, hands
// the state to the leg's `LegWatch`, and opens, upgrades and closes journal events from the
// answers, keeping the open event in the leg's `LegArbiter`. Everything here is a plain value the
// daemon owns, used on its thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tolvaran/model/event_words.hpp"
#include "tolvaran/model/series.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::leg {

// A leg as its newest samples show it. Up: `replied`, no `down_since`, `lost` 0. Down: not
// `replied`, `down_since` set, `lost` at least 1.
struct LegState {
  std::optional<double> down_since;  // `at` of the first sample of the trailing run of losses
  double newest = 0.0;               // `at` of the newest sample
  std::uint64_t lost = 0;            // trailing lost samples
  bool replied = false;              // the newest sample has a reply

  friend bool operator==(const LegState&, const LegState&) = default;
};

// The state of a leg from its samples in time order; empty when there are none or the newest is
// more than 6 seconds older than `now` (exactly 6 seconds old is still current).
std::optional<LegState> leg_state(std::span<const Sample> samples, double now);

enum class LegChange : std::uint8_t { Down, Up, Blip };

// One leg's watcher. A leg goes down once at least two consecutive probes were lost and the
// losses have lasted 4 seconds up to now; it comes up at the first reply after that. A run of at
// least two losses lasting at least 1.5 seconds up to the reply that ended it, without reaching
// down, is a blip. After a `restart`, losses during a 30-second grace are ignored.
struct LegWatch {
  std::optional<double> down;                       // start of the run that brought the leg down
  std::optional<double> run_start;                  // start of the current run of losses
  std::optional<std::pair<double, double>> blip;    // the last blip (start, end); the owner takes it
  std::optional<double> grace_from;                 // states whose newest sample is older are ignored
  bool grace_armed = false;
  double quiet_until = 0.0;                         // in the grace: losses ignored until then
  std::uint64_t run_lost = 0;                       // largest `lost` seen in the current run

  // Takes the leg's current state; the change it makes, if any.
  std::optional<LegChange> sample(const LegState& state, double now);
  // Forgets the current run and any down or blip, and starts a grace at `at`: losses in the 30
  // seconds that follow cannot bring the leg down, and a run counts from no earlier than its end.
  void restart(double at);

  friend bool operator==(const LegWatch&, const LegWatch&) = default;
};

// A notice's title and body.
struct Notice {
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The daemon's record of one leg's journal event. The model reads only `open_kind`,
// `plain_detail`, `outage_detail` and `router_back`.
struct LegArbiter {
  std::optional<std::int64_t> open_event;  // the history store's id of the leg's open event
  std::optional<double> notice_at;         // when the outage notice becomes due
  std::optional<double> pending_since;     // since when the leg has looked down
  std::optional<EventKind> open_kind;      // outage for a real outage, else the plain kind
  OutageLeg leg_name = OutageLeg::local;
  EventKind plain_kind = EventKind::gateway_quiet;
  std::string plain_detail;
  std::string outage_detail;
  std::array<Notice, 2> down_notices;  // the second is used when the router is back
  std::array<Notice, 2> back_notices;
  bool notified = false;
  bool router_back = false;  // the router answers again while this (internet) leg is still out

  // The open event is a real outage.
  bool real_outage() const;
  // The open event's detail text.
  std::string open_detail() const;
};

}  // namespace tolvaran::leg

namespace tolvaran {
using leg::LegArbiter;
using leg::LegChange;
using leg::LegState;
using leg::LegWatch;
}  // namespace tolvaran
