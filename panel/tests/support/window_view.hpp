// The panel's real window in a test: built by the panel's own start-up code with the panel's own
// commands and handlers, with the test's steps run on the main loop once it shows; and the window
// and its web view as those steps find them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"
#include "tolvaran/panel/desktop/gtk_shell.hpp"
#include "tolvaran/panel/main/startup.hpp"
#include "tolvaran/panel/view/vpn_lookup.hpp"
#include "tolvaran/panel/window/events.hpp"

namespace tolvaran::panel::fakes {

inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The first top-level window that holds a web view, with that view; nulls when there is none.
struct WindowView {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;

  static WindowView find() {
    WindowView found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t != nullptr && found.view == nullptr; t = t->next) {
      found.view = find_view(GTK_WIDGET(t->data));
      if (found.view != nullptr) found.window = GTK_WINDOW(t->data);
    }
    g_list_free(toplevels);
    return found;
  }
};

// Runs the panel's window on `paths` until it closes, calling `steps.run()` on the main loop once
// the window has been set up and shown; the steps close the window when they are done. Gives the
// event loop's exit status.
template <class Steps>
int run_window_with(const Paths& paths, Steps& steps) {
  const PanelClock clock(clock::system());
  view::VpnLookupBesideLoop vpn_lookup(platform::system_vpn_server(), clock::system());
  startup::WindowHandlers handlers;
  handlers.command = commands::handler(platform::system_opener(), vpn_lookup);
  handlers.window_event = window::on_event;
  handlers.setup = [&steps](WindowOps& window, const SharedObjects& shared) {
    auto placed = window::setup(window, shared);
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<Steps*>(self)->run();
          return G_SOURCE_REMOVE;
        },
        &steps);
    return placed;
  };
  const auto shell = desktop::gtk_shell(commands::runs_as_task);
  return startup::run_window(paths, {}, clock, *shell, desktop::panel_context, handlers);
}

}  // namespace tolvaran::panel::fakes
