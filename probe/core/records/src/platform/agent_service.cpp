// The lock file's process id, the same on every platform.
#include "tolvaran/core/platform/agent_service.hpp"

#include <charconv>

namespace tolvaran::platform {

// The whole text must be one number once outer blanks and a single leading plus are gone: " 42\n"
// and "+42" give 42, while "-1", "42 7" and "4294967296" (one past the 32-bit range) give nothing.
std::optional<std::uint32_t> lock_pid(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tolvaran::platform
