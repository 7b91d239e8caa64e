// The sink's last update notice as the history keeps it: one meta value, the notice's own JSON.
#pragma once

#include <optional>

#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/update_notice.hpp"

namespace tolvaran::store {

// The stored notice; none when there is none, it cannot be read or it does not parse.
std::optional<update::UpdateNotice> load_update_notice(Store& store);
// Stores `notice` in place of the last; a failed write is dropped (the next check writes again).
void save_update_notice(Store& store, const update::UpdateNotice& notice);

}  // namespace tolvaran::store
