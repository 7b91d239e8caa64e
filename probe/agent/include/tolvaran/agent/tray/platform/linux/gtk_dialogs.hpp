// The tray's dialogs on the Linux desktop: GTK 3 message dialogs (GtkMessageDialog), with a
// GtkEntry as the enrolment field, and GTK's clipboard. Built as a library of its own, so that the
// dialogs' logic and its tests need no display.
#pragma once

#include <functional>
#include <memory>

#include "tolvaran/agent/tray/platform/dialog_host.hpp"

namespace tolvaran::mac_dialog {

// Starts GTK on the calling thread, which becomes the desktop's thread, and gives its dialogs;
// none when there is no display to show them on. `stopping`, looked at every 100 ms while a
// dialog is open and before one opens, tells that the program is ending: the open dialog is then
// closed unanswered and no further one opens.
std::unique_ptr<DialogHost> gtk_dialogs(std::function<bool()> stopping = {});

}  // namespace tolvaran::mac_dialog
