// The desktop module's one entry point, which the program asks after loading the module.
#include "tolvaran/agent/tray/platform/linux/desktop_module.hpp"
#include "tolvaran/agent/tray/platform/linux/tray_gtk.hpp"
#include "tolvaran/build_constants.hpp"

namespace {

const tolvaran::tray::DesktopModule desktop_module{tolvaran::build::agent_version.data(), tolvaran::tray::run_gtk};

}  // namespace

extern "C" const tolvaran::tray::DesktopModule* tolvaran_desktop_module() { return &desktop_module; }
