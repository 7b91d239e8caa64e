// The agent's journal as the panel shows it: each stored event as one sentence (the history's
// event list, the chart's marks, the Wi-Fi band flag), and the Wi-Fi marks of a span of time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/core/store/rows.hpp"
#include "tolvaran/model/event_words.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::panel::view {

// One journal line of the view.
struct ViewEvent {
  std::int64_t ts = 0;  // the event's start, Unix seconds
  OpenEventKind kind;   // as stored, known or not
  OpenSeverity severity;
  OpenEventLeg leg;  // as stored, known or not
  std::string text;  // the sentence

  static constexpr auto json_fields() {
    using T = ViewEvent;
    return json::fields<T>("struct ViewEvent", json::field("ts", &T::ts), json::field("kind", &T::kind),
                           json::field("severity", &T::severity), json::field("leg", &T::leg),
                           json::field("text", &T::text));
  }
  friend bool operator==(const ViewEvent&, const ViewEvent&) = default;
};

// The line of one event: its kind, severity and leg unchanged, and its sentence, made from the
// kind, the leg's subject ("The router", "The VPN tunnel", …), how long it lasted when that is
// known, and its detail. An agent update reads as what happened to which version. The detail
// is used for the sentence and not kept.
ViewEvent event_sentence(store::Event event);

// The lines of the events, one each, in the list's order.
std::vector<ViewEvent> event_lines(std::vector<store::Event> events);

// Copies of the Wi-Fi changes among `lines` (roams, disconnections, band and channel changes)
// that started in [from, to), in the list's order.
std::vector<ViewEvent> wifi_marks(std::span<const ViewEvent> lines, double from, double to);

}  // namespace tolvaran::panel::view
