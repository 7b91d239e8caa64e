// The journal: the events table of history.db as the measuring thread writes it. An event row
// opens when something begins and closes when it ends; closing queues it for the sink. Every
// operation logs its outcome and never fails the tick: a failed open leaves no id, so nothing is
// closed later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::agent {


// Why an event was closed without being seen to end; the number is the reason's.
enum class Withdrawal : std::uint8_t {
  stopped_measuring = 0,
  could_not_send = 1,
  router_silent = 2,
  probes_silent = 3,
};
// The suffix a withdrawal appends to the event's detail (" · … so when it ended is not known").
std::string_view withdrawal_suffix(Withdrawal reason);

// Opens an event of one leg; its id, or none when the store failed ("store: open_event: {}").
std::optional<std::int64_t> journal_open(store::Store& store, double at, EventKind kind, Severity severity,
                                         OutageLeg leg, std::string_view detail);
// Closes an event at `at`.
void journal_close(store::Store& store, std::int64_t id, double at);
// Closes an event that was not seen to end: its detail becomes `detail` (the open detail followed
// by the withdrawal's suffix).
void journal_withdraw(store::Store& store, std::int64_t id, double at, std::string_view detail);
// The open detail with the suffix of `reason`.
std::string withdrawn_detail(std::string_view detail, Withdrawal reason);

}  // namespace tolvaran::agent
