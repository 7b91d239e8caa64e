/*
 * Compares the scheme letter by letter, then wants "://" right after it.
 */
#include "tolvaran/webview/navigation.hpp"

#include <cctype>

namespace tolvaran::webview {

bool on_own_scheme(std::string_view uri, std::string_view scheme) {
  // The 3 counts "://"; this test keeps uri[i] in range.
  if (scheme.empty() || uri.size() < scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return uri.substr(scheme.size(), 3) == "://";
}

}  // namespace tolvaran::webview
