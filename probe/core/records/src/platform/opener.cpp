/*
 * Words a failure to open: the detail is used when there is one, else a stock phrase for the kind;
 * not_started also puts a lead-in before the detail.
 */
#include "tolvaran/core/platform/opener.hpp"

#include <fmt/format.h>

namespace tolvaran::platform {

std::string OpenError::text() const {
  switch (kind) {
    case Kind::not_started:
      return detail.empty() ? std::string("cannot start") : fmt::format("cannot start: {}", detail);
    case Kind::failed:
      return detail.empty() ? std::string("failed") : detail;
    case Kind::overran:
      return detail.empty() ? std::string("still busy at the deadline") : detail;
  }
  return detail;
}

}  // namespace tolvaran::platform
