#include "tolvaran/core/store/history_open.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::store {

std::expected<std::optional<Store>, HistoryOpenError> open_history_read_only(const std::filesystem::path& path) {
  {
    // Only a look: the descriptor is closed before SQLite opens the file, so that closing it
    // cannot drop a lock SQLite holds on the same file.
    auto file = statefile::open_regular(path);
    if (!file) {
      const statefile::IoError& e = file.error();
      if (e.kind == statefile::ErrorKind::not_found) return std::optional<Store>();
      if (e.kind == statefile::ErrorKind::invalid_data || e.os_code == ELOOP) {
        return std::unexpected(HistoryOpenError{HistoryRefusal::not_regular, e.text()});
      }
      // Some kinds (a socket) fail the open itself: tell them by their entry.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(HistoryOpenError{HistoryRefusal::not_regular, e.text()});
      }
      return std::unexpected(HistoryOpenError{HistoryRefusal::unreadable, e.text()});
    }
  }
  auto store = Store::open_read_only(path);
  if (!store) return std::unexpected(HistoryOpenError{HistoryRefusal::unreadable, store.error().text()});
  return std::optional<Store>(std::move(*store));
}

}  // namespace tolvaran::store
