// The provider's name as the history keeps it (meta `tenant`): the one reader for every place
// that shows it (the command line, the tray, the live snapshot the panel and reports read).
#pragma once

#include <optional>
#include <string>

#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

// The stored tenant name through `wire::sink_words`: none when the key is absent, cannot be read
// or holds a name the sink's words refuse. Enrolment keeps only names that pass; an earlier
// version kept the sink's text as sent, so a name with control characters or escape sequences
// may still be stored, and it must never reach a terminal.
std::optional<std::string> load_tenant(Store& store);

}  // namespace tolvaran::store
