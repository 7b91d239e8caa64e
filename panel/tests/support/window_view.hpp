// The panel's window and its web view as a test on the main loop finds them once the window is up.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

}  // namespace tolvaran::panel::fakes
