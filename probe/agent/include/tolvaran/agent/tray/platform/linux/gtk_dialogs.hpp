// The tray's dialogs on the Linux desktop: GTK 3 message dialogs (GtkMessageDialog), with a
// GtkEntry as the enrolment field, and GTK's clipboard. Built as a library of its own, so that the
// dialogs' logic and its tests need no display.
#pragma once

#include <memory>

#include "tolvaran/agent/tray/platform/dialog_host.hpp"

namespace tolvaran::mac_dialog {

// Starts GTK on the calling thread, which becomes the desktop's thread, and gives its dialogs;
// none when there is no display to show them on.
std::unique_ptr<DialogHost> gtk_dialogs();

}  // namespace tolvaran::mac_dialog
