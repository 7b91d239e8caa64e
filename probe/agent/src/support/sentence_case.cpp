#include "tolvaran/agent/support/sentence_case.hpp"

#include <glib.h>

#include <memory>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {

std::string sentence_case(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return {};
  std::size_t first = utf8::valid_length(trimmed, 0);
  std::string out;
  if (first == 0) {
    // Bytes that start no character have no upper case: kept as they are.
    first = 1;
    out.append(trimmed.substr(0, 1));
  } else {
    // GLib's full case mapping, the special cases included.
    const std::unique_ptr<gchar, decltype(&g_free)> upper(
        g_utf8_strup(trimmed.data(), static_cast<gssize>(first)), &g_free);
    out.append(upper ? upper.get() : std::string(trimmed.substr(0, first)));
  }
  out.append(trimmed.substr(first));
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out.push_back('.');
  return out;
}

}  // namespace tolvaran::agent
