// The state word: the daemon's one word for the state of the path's legs, as live.json, the
// status item, the minute rows and the reports carry it.
#pragma once

#include <cstdint>
#include <optional>

#include "tolvaran/model/event_words.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::state_word {

// The daemon decides one of `ok` … `wan_down` on every pass. `starting` and `unknown` are the
// readers' own: a reading with no word yet, and a reading that could not be taken.
enum class StateWord : std::uint8_t {
  ok,
  paused,
  no_route,
  captive,
  local_down,
  wan_down,
  tunnel_down,
  starting,
  unknown,
};
inline constexpr json::Words<StateWord, 9> state_word_words{
    {"ok", "paused", "no-route", "captive", "local-down", "wan-down", "tunnel-down", "starting", "unknown"}};
constexpr const auto& json_words(StateWord) { return state_word_words; }

// A state word as a reader meets it: one of the table's words, or another word kept as it is.
using OpenStateWord = json::OpenWord<StateWord>;

// The router, the line or the tunnel is down.
constexpr bool is_outage(StateWord s) {
  return s == StateWord::local_down || s == StateWord::wan_down || s == StateWord::tunnel_down;
}

// The leg an outage covers, as a minute row's `outage` and an outage event's leg name it.
enum class OutageLeg : std::uint8_t { local, wan, tunnel };
inline constexpr json::Words<OutageLeg, 3> outage_leg_words{{"local", "wan", "tunnel"}};
constexpr const auto& json_words(OutageLeg) { return outage_leg_words; }
// An outage word as a stored row holds it: one of the three, or another word kept as it is.
using OpenOutageLeg = json::OpenWord<OutageLeg>;

// The leg of an outage state; none for any other state.
constexpr std::optional<OutageLeg> outage_leg(StateWord s) {
  switch (s) {
    case StateWord::local_down: return OutageLeg::local;
    case StateWord::wan_down: return OutageLeg::wan;
    case StateWord::tunnel_down: return OutageLeg::tunnel;
    default: return std::nullopt;
  }
}

// The journal's word for the leg an outage covers, and back: none for a leg that no outage
// state covers (the provider's edge, past it).
constexpr EventLeg event_leg(OutageLeg leg) {
  switch (leg) {
    case OutageLeg::local: return EventLeg::local;
    case OutageLeg::wan: return EventLeg::wan;
    case OutageLeg::tunnel: return EventLeg::tunnel;
  }
  return EventLeg::local;
}
constexpr std::optional<OutageLeg> outage_leg(std::optional<EventLeg> leg) {
  if (leg == EventLeg::local) return OutageLeg::local;
  if (leg == EventLeg::wan) return OutageLeg::wan;
  if (leg == EventLeg::tunnel) return OutageLeg::tunnel;
  return std::nullopt;
}

// The state while `leg` is down.
constexpr StateWord down_state(OutageLeg leg) {
  switch (leg) {
    case OutageLeg::local: return StateWord::local_down;
    case OutageLeg::wan: return StateWord::wan_down;
    case OutageLeg::tunnel: return StateWord::tunnel_down;
  }
  return StateWord::ok;
}

}  // namespace tolvaran::state_word

// Words every layer names unqualified.
namespace tolvaran {
using state_word::StateWord;
using state_word::state_word_words;
using state_word::OpenStateWord;
using state_word::is_outage;
using state_word::OutageLeg;
using state_word::outage_leg_words;
using state_word::OpenOutageLeg;
using state_word::outage_leg;
using state_word::event_leg;
using state_word::down_state;
using state_word::json_words;
}  // namespace tolvaran
