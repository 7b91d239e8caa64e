// The journal's open, close and withdraw, with their log lines.
#include "tolvaran/agent/daemon/open_events/journal.hpp"

#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {

// Writes event rows to the store with whole-second times and logs each outcome. Opening hands back
// the row's id, which the caller must keep in order to close or withdraw that row later. A
// withdrawal also ends the row, but its detail text says that the real end is unknown; the suffix
// for that is chosen here by reason and joined to the detail before the withdrawal is journalled.
std::string_view withdrawal_suffix(Withdrawal reason) {
  switch (reason) {
    case Withdrawal::stopped_measuring:
      return " · the agent stopped measuring while this was open, so when it ended is not known";
    case Withdrawal::could_not_send:
      return " · this computer could no longer send probes, so when it ended is not known";
    case Withdrawal::router_silent:
      return " · the router stopped answering too, so when it ended is not known";
    case Withdrawal::probes_silent:
      return " · its probes stopped reporting, so when it ended is not known";
  }
  return "";
}

std::string withdrawn_detail(std::string_view detail, Withdrawal reason) {
  std::string out(detail);
  out += withdrawal_suffix(reason);
  return out;
}

// An empty result means that no row was opened, so the caller has no id to close.
std::optional<std::int64_t> journal_open(store::Store& store, double at, EventKind kind, Severity severity,
                                         OutageLeg leg, std::string_view detail) {
  auto id = store.open_event(whole_seconds(at), kind, severity, event_leg(leg), detail);
  if (!id) {
    daemon_log()->error("store: open_event: {}", id.error().text());
    return std::nullopt;
  }
  daemon_log()->info("event open: {} [{}] {}", word(kind), word(event_leg(leg)), detail);
  return *id;
}

// A failed close is only logged; the caller gets no sign of it.
void journal_close(store::Store& store, std::int64_t id, double at) {
  if (auto closed = store.close_event(id, whole_seconds(at)); !closed) {
    daemon_log()->error("store: close_event: {}", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: #{}", id);
}

// The detail is written as given, so the caller adds the reason with withdrawn_detail first.
void journal_withdraw(store::Store& store, std::int64_t id, double at, std::string_view detail) {
  if (auto closed = store.close_event_with_detail(id, whole_seconds(at), detail); !closed) {
    daemon_log()->error("store: close_event_with_detail: {}", closed.error().text());
    return;
  }
  daemon_log()->info("event withdrawn: #{} ({})", id, detail);
}

}  // namespace tolvaran::agent
