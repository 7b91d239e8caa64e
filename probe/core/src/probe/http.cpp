/*
 * Checks a request path, returning nothing if it is valid and otherwise the reason.
 */
#include "tolvaran/core/probe/http.hpp"

#include "tolvaran/model/utf8.hpp"

namespace tolvaran::probe::http {

std::optional<std::string_view> valid_path(std::string_view path) {
  if (!path.starts_with('/')) return "a path starts with /";
  if (path.size() > 256) return "a path is at most 256 characters";
  // utf8::next moves `at` past each character, so the loop has no step of its own.
  for (std::size_t at = 0; at < path.size();) {
    const char32_t c = utf8::next(path, at);
    if (utf8::is_space(c) || utf8::is_control(c)) return "a path has no whitespace or control characters";
  }
  return std::nullopt;
}

}  // namespace tolvaran::probe::http
