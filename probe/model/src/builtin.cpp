/*
 * Logs the message as critical before calling panic, so the reason is recorded ahead of the stop.
 */
#include "tolvaran/model/builtin.hpp"

#include "tolvaran/base/log.hpp"
#include "tolvaran/base/panic.hpp"

namespace tolvaran::builtin {

void stop(std::string_view log_target, const std::string& message, std::source_location where) {
  log::get(log_target)->critical("{}", message);
  panic(message, where);
}

}  // namespace tolvaran::builtin
