// The one read-only opening of history.db for the programs that only read it (the assistant's
// tools, the panel, report gathering): it tells a missing history, one that is not a regular file
// (a link, a FIFO, a folder) and one that cannot be read apart, and never blocks on a FIFO.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

enum class HistoryRefusal {
  not_regular,  // a link, a FIFO, a folder or anything else that is not a plain file
  unreadable,   // the operating system or SQLite refused it
};

struct HistoryOpenError {
  HistoryRefusal refusal = HistoryRefusal::unreadable;
  std::string detail;  // for the log: the system's or the store's own words
  const std::string& text() const { return detail; }
};

// The history at `path` opened read-only; nothing when no file is there. The file is first opened
// without following a link and without blocking and looked at with fstat; the store's own open
// then refuses a link again, should one have been put in its place meanwhile.
std::expected<std::optional<Store>, HistoryOpenError> open_history_read_only(const std::filesystem::path& path);

}  // namespace tolvaran::store
