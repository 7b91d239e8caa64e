// The GtkMenu behind a menu the indicator host built, for the tests that walk its items. The
// function is defined with the indicator host; production code never asks for the widget.
#pragma once

#include "tolvaran/agent/tray/platform/status_host.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tolvaran::tray {

GtkWidget* gtk_menu_of(NativeMenu& menu);

}  // namespace tolvaran::tray
