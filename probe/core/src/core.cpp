#include "tolvaran/build_constants.hpp"

namespace tolvaran::core {

// The user-agent platform word of this build.
std::string_view platform_word() { return build::os; }

}  // namespace tolvaran::core
