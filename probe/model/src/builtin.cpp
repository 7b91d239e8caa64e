#include "tolvaran/model/builtin.hpp"

#include <cstdio>
#include <cstdlib>

#include "tolvaran/model/log.hpp"

namespace tolvaran::builtin {

void stop(std::string_view log_target, const std::string& message) {
  log::get(log_target)->critical("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace tolvaran::builtin
