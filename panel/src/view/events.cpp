/*
 * Turns journal events into the lines the panel shows, each with a sentence, its time, kind,
 * severity and leg. The sentence depends on the kind first: agent updates have their own wording,
 * a tunnel outage has a fixed one, and the remaining kinds combine a subject or the event's detail
 * with a duration where one is known. Kinds and legs are open words, so one that the panel does
 * not know still gets a line. The finished lines can then be filtered for Wi-Fi changes to mark on
 * a chart.
 */
#include "tolvaran/panel/view/events.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/panel/view/text.hpp"

namespace tolvaran::panel::view {

namespace {

constexpr std::string_view dot = " \u00B7 ";

// The journal writes this at the end of a detail whose end it had to guess, so its duration
// would mislead.
constexpr std::string_view end_unknown = ", so when it ended is not known";

struct Split {
  std::string_view head;
  std::string_view tail;
};

// Splits at the first separator only. Without one, the whole text is the head and the tail is
// empty, which callers use to detect a missing part.
Split split_at(std::string_view text, std::string_view separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + separator.size())};
}

// "installed 1.2.3", "refused 1.2.3" or "failed 1.2.3: reason", else the detail itself.
std::string update_sentence(std::string_view detail) {
  // For "failed 1.2.3: disk full" the first split gives "failed" and "1.2.3: disk full", the
  // second "1.2.3" and "disk full". A detail that lacks a part its sentence needs, such as "failed
  // 1.2.3", is shown as written.
  const auto [word, rest] = split_at(detail, " ");
  const auto [version, reason] = split_at(rest, ": ");
  if (word == "installed" && !version.empty()) return fmt::format("Updated to {}", version);
  if (word == "refused" && !version.empty()) {
    return fmt::format("Update to {} not installed: updates are turned off on this machine", version);
  }
  if (word == "failed" && !version.empty() && !reason.empty()) {
    return fmt::format("Update to {} failed: {}", version, reason);
  }
  if (!detail.empty()) return std::string(detail);
  return "Agent update";
}

// Legs without a name of their own, and words the panel does not know, become "The link", so the
// sentence always has a subject.
std::string_view subject_of(const OpenEventLeg& leg) {
  if (const std::optional<EventLeg> known = leg.known()) {
    switch (*known) {
      case EventLeg::local: return "The router";
      case EventLeg::edge: return "The ISP's edge";
      case EventLeg::wan:
      case EventLeg::internet: return "The internet";
      case EventLeg::tunnel: return "The VPN tunnel";
      case EventLeg::isp:
      case EventLeg::beyond: break;
    }
  }
  return "The link";
}

// The words of a Wi-Fi event without a detail; any other kind shows its own word.
std::string_view fixed_words(const OpenEventKind& kind) {
  if (const std::optional<EventKind> known = kind.known()) {
    switch (*known) {
      case EventKind::rate_drop: return "Tx rate dropped";
      case EventKind::associate: return "Connected";
      case EventKind::disassociate: return "Disconnected";
      case EventKind::roam: return "Reassociated";
      case EventKind::band_change: return "Moved to another band";
      case EventKind::channel_change: return "Changed channel";
      default: return kind.word();
    }
  }
  // Two other words for a roam, shown alike.
  static constexpr std::array<std::string_view, 2> older_roam{"reassociate", "reassociation"};
  if (std::ranges::find(older_roam, kind.word()) != older_roam.end()) return "Reassociated";
  return kind.word();
}

// How long the event lasted, when it ended after it began and its end is not a guess.
std::optional<std::string> lasted(const store::Event& event) {
  if (!event.ended_ts || event.detail.ends_with(end_unknown)) return std::nullopt;
  const std::int64_t d = *event.ended_ts - event.ts;
  // An end at or before the start gives no usable length, so the duration is left out.
  if (d <= 0) return std::nullopt;
  return duration_text(static_cast<double>(d));
}

std::string sentence_of(const store::Event& event) {
  if (event.kind == EventKind::agent_update) return update_sentence(event.detail);
  const std::optional<std::string> duration = lasted(event);
  const std::string after = duration ? " " + *duration : std::string();
  std::string text;
  // Must come before the general outage branch, which would match too. It returns early, so the
  // event's detail is not shown.
  if (event.kind == EventKind::outage && event.leg == EventLeg::tunnel) {
    text = vpn::strings().strings.event_tunnel_outage_sentence;
    if (duration) text += fmt::format("{}{}", dot, *duration);
    return text;
  }
  if (event.kind == EventKind::disruption) {
    text = fmt::format("{} went quiet{}", subject_of(event.leg), after);
  } else if (event.kind == EventKind::outage) {
    text = fmt::format("{} was unreachable{}", subject_of(event.leg), after);
  } else if (event.kind == EventKind::away) {
    text = fmt::format("This machine was away{}", after);
  } else {
    // Here the detail takes the place of the fixed words, while for the kinds above it is added
    // after the sentence.
    text = event.detail.empty() ? std::string(fixed_words(event.kind)) : event.detail;
    if (duration) text += fmt::format("{}{}", dot, *duration);
    return text;
  }
  if (!event.detail.empty()) text += fmt::format("{}{}", dot, event.detail);
  return text;
}

bool is_wifi_change(const OpenEventKind& kind) {
  // Associate and rate drop are left out, so they appear as lines but not as marks.
  return kind == EventKind::roam || kind == EventKind::disassociate || kind == EventKind::band_change ||
         kind == EventKind::channel_change;
}

}  // namespace

ViewEvent event_sentence(store::Event event) {
  ViewEvent line;
  line.ts = event.ts;
  // The sentence reads the kind and leg, so it must be made before they are moved out below.
  line.text = sentence_of(event);
  line.kind = std::move(event.kind);
  line.severity = std::move(event.severity);
  line.leg = std::move(event.leg);
  return line;
}

std::vector<ViewEvent> event_lines(std::vector<store::Event> events) {
  std::vector<ViewEvent> lines;
  lines.reserve(events.size());
  for (store::Event& e : events) lines.push_back(event_sentence(std::move(e)));
  return lines;
}

std::vector<ViewEvent> wifi_marks(std::span<const ViewEvent> lines, double from, double to) {
  std::vector<ViewEvent> marks;
  for (const ViewEvent& line : lines) {
    const auto ts = static_cast<double>(line.ts);
    // The start belongs to the span and the end does not, so a mark on the border of two adjoining
    // spans falls in just one.
    if (is_wifi_change(line.kind) && from <= ts && ts < to) marks.push_back(line);
  }
  return marks;
}

}  // namespace tolvaran::panel::view
