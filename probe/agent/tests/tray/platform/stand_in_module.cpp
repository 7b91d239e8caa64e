// Stand-ins for the desktop module, one per way a module can be found wanting, built as modules
// of their own for the loader's tests: TOLVARAN_STAND_IN_this_version answers as the real module
// does (with a tray that only returns 42), _other_version answers for another version, _no_entry
// has no entry point at all.
#include "tolvaran/agent/tray/platform/linux/desktop_module.hpp"
#include "tolvaran/build_constants.hpp"

namespace {

int stand_in_tray(const tolvaran::tray::TrayStart&) { return 42; }

#if defined(TOLVARAN_STAND_IN_this_version)
const tolvaran::tray::DesktopModule stand_in{tolvaran::build::agent_version.data(), stand_in_tray};
#elif defined(TOLVARAN_STAND_IN_other_version)
const tolvaran::tray::DesktopModule stand_in{"0.0.1", stand_in_tray};
#endif

}  // namespace

#if defined(TOLVARAN_STAND_IN_no_entry)
extern "C" int tolvaran_not_the_entry() { return stand_in_tray({}); }
#else
extern "C" const tolvaran::tray::DesktopModule* tolvaran_desktop_module() { return &stand_in; }
#endif
