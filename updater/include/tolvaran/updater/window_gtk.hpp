// The update window on GTK 3 with a WebKitGTK view: one window of 470 × 250 logical pixels titled
// "Software update", not resizable, otherwise as the desktop places and frames it; the page from
// the updater's own files on the "tolvaran" scheme; its three commands answered on the main loop;
// its close button refused while the routine works; the routine on a thread of its own.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/updater/launch.hpp"
#include "tolvaran/updater/update.hpp"
#include "tolvaran/updater/window.hpp"
#include "tolvaran/webview/assets.hpp"

namespace tolvaran::updater::window {

// The page's files (web/), made into a table when building.
const webview::AssetTable& page_assets();
// The mark's images (the panel's icons), made into a table when building.
const webview::AssetTable& icon_assets();

// The policy the page is served with: everything from its own origin, and no fetching at all
// (its commands travel in process).
std::string page_policy();

// The application context: the identity and the page.
struct Context {
  std::string app_id;  // the bundle-identifier prefix and "updater"
  std::string product_name;
  std::string version;
  std::string description;
  const webview::AssetTable* page = nullptr;
  std::string policy;
  const webview::AssetTable* icons = nullptr;
};
Context make_context();

// The scheme, host and bridge name the page is served and called on.
inline constexpr std::string_view scheme = "tolvaran";
inline constexpr std::string_view host = "update";
inline constexpr std::string_view bridge = "tolvaran";

// What the window hands the routine beside it.
struct Setup {
  UpdateSystem system;
  const clock::Source* clock = nullptr;  // none: the system's clock
};

class UpdateWindow {
 public:
  // Makes the window from `context` with the page loading and the routine's start queued on the
  // main loop; `no_display_text` when no display can be opened.
  static std::expected<std::unique_ptr<UpdateWindow>, std::string> open(Outcome<Invocation> launched, Setup setup,
                                                                         Context context);
  UpdateWindow(const UpdateWindow&) = delete;
  UpdateWindow& operator=(const UpdateWindow&) = delete;
  // Closes the window if it is still there and waits for the routine (see `finish`).
  ~UpdateWindow();

  // Runs the main loop until the window has closed; the exit status.
  int run();
  // Whether the window has closed (the exit status is known).
  bool ended() const { return ended_; }
  int status() const { return status_; }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  Shared& shared() { return *shared_; }

 private:
  UpdateWindow(Outcome<Invocation> launched, Setup setup, Context context);
  void build();
  void start_task();
  void request_exit(int status);
  // After the window: a routine still waiting for an approval is told no and nothing is recorded;
  // a routine that has finished writes its record before this returns.
  void finish();

  Outcome<Invocation> launched_;
  Setup setup_;
  Context context_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ended_ = false;
  int status_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<bool> task_done_{false};
  std::jthread task_;
};

// The window mode as the program runs it: the context made on a thread with an 8 MiB stack, the
// window and its loop, and the exit status. Without a display: `no_display_text` on `err`, 101.
int run_window(Outcome<Invocation> launched, Setup setup, std::FILE* err = stderr);

// Makes a panic while the context is being made end the program with one line on standard error
// and the status 101. Called once, early, by the program.
void exit_on_context_panic();

}  // namespace tolvaran::updater::window
