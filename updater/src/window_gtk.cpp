#include "tolvaran/updater/window_gtk.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "tolvaran/base/panic.hpp"
#include "tolvaran/base/thread.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/webview/gtk_view.hpp"

namespace tolvaran::updater::window {

namespace {

// The context is made on a thread of its own with a large stack, as generated contexts need.
constexpr std::size_t context_stack_bytes = std::size_t{8} << 20;
constexpr int fault_status = 101;

// Set while the context thread runs, so that a panic there ends the program as a failed start.
std::atomic<bool> building_context{false};

// The program's names, given once: GLib warns when the application name is set again.
void name_program(const Context& context) {
  static std::once_flag named;
  std::call_once(named, [&] {
    g_set_prgname(context.app_id.c_str());
    g_set_application_name(context.product_name.c_str());
  });
}

}  // namespace

std::string page_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'";
}

Context make_context() {
  Context c;
  c.app_id = std::string(build::bundle_id_prefix) + std::string(app_id_suffix);
  c.product_name = std::string(product_name);
  c.version = std::string(build::agent_version);
  c.description = std::string(description);
  c.page = &page_assets();
  c.policy = page_policy();
  c.icons = &icon_assets();
  return c;
}

UpdateWindow::UpdateWindow(Outcome<Invocation> launched, Setup setup, Context context)
    : launched_(std::move(launched)), setup_(std::move(setup)), context_(std::move(context)) {
  {
    std::lock_guard hold(shared_->progress.lock);
    shared_->progress.value = initial_progress(launched_);
  }
}

std::expected<std::unique_ptr<UpdateWindow>, std::string> UpdateWindow::open(Outcome<Invocation> launched, Setup setup,
                                                                              Context context) {
  if (context.page == nullptr) return std::unexpected(std::string("the context holds no page"));
  name_program(context);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(no_display_text));
  std::unique_ptr<UpdateWindow> w(new UpdateWindow(std::move(launched), std::move(setup), std::move(context)));
  w->build();
  return w;
}

void UpdateWindow::build() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(plain_title).c_str());
  gtk_window_set_default_size(window_, width, height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
  gtk_window_set_resizable(window_, FALSE);
  if (context_.icons != nullptr) webview::set_window_icons(window_, *context_.icons, {"/icon.png"});

  webview::ViewSettings settings;
  settings.scheme = std::string(scheme);
  settings.host = std::string(host);
  settings.assets = context_.page;
  settings.policy = context_.policy;
  settings.bridge = std::string(bridge);
  // The commands are short: each answers on the main loop, where the page's call arrives.
  settings.on_call = [this, shared = shared_](webview::Call call, webview::Reply reply) {
    reply(answer(call.name, *shared, [this](int status) { request_exit(status); }));
  };
  const std::string start = webview::page_uri(settings, "/index.html");
  view_ = webview::create_view(std::move(settings));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // The close guard: while the routine works, the close button does nothing.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return may_close(static_cast<UpdateWindow*>(self)->shared_->progress) ? FALSE : TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<UpdateWindow*>(data);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->ended_ = true;
                     if (self->loop_ != nullptr) g_main_loop_quit(self->loop_);
                   }),
                   this);
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));

  // The setup step, once the main loop runs: the routine starts beside the window.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer self) -> gboolean {
        static_cast<UpdateWindow*>(self)->start_task();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void UpdateWindow::start_task() {
  if (task_.joinable() || closing_.load()) return;
  task_ = std::jthread([this, shared = shared_, launched = std::move(launched_)]() mutable {
    pthread_setname_np(pthread_self(), "update");
    run_task(std::move(launched), *shared, setup_.system, closing_,
             setup_.clock != nullptr ? *setup_.clock : clock::system());
    task_done_.store(true);
  });
}

void UpdateWindow::request_exit(int status) {
  status_ = status;
  // Handed to the loop, so that the command that asked is answered first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<UpdateWindow*>(data);
        if (self->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(self->window_));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

int UpdateWindow::run() {
  if (!ended_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  finish();
  return status_;
}

void UpdateWindow::finish() {
  closing_.store(true);
  if (!task_.joinable()) return;
  // A routine waiting for an approval gets none; one still at work is waited for. The sender is
  // looked for again until the routine ends, in case its offer comes after the first look.
  using namespace std::chrono_literals;
  while (!task_done_.load()) {
    { auto declined = shared_->approval.take(); }
    std::this_thread::sleep_for(10ms);
  }
  task_.join();
}

UpdateWindow::~UpdateWindow() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  finish();
  // Callbacks queued for this window must not outlive it.
  while (g_idle_remove_by_data(this)) {
  }
}

int run_window(Outcome<Invocation> launched, Setup setup, std::FILE* err) {
  Context context;
  building_context.store(true);
  const auto ran = run_on_own_stack(context_stack_bytes, [&] { context = make_context(); });
  building_context.store(false);
  if (!ran) {
    log_line(err, "the update window's context could not be made: " + ran.error());
    return fault_status;
  }
  auto window = UpdateWindow::open(std::move(launched), std::move(setup), std::move(context));
  if (!window) {
    log_line(err, window.error());
    return fault_status;
  }
  return (*window)->run();
}

void exit_on_context_panic() {
  PanicHook earlier = take_panic_hook();
  set_panic_hook([earlier = std::move(earlier)](const PanicInfo& info) {
    if (building_context.load()) {
      write_stderr("creating the update window's generated context panicked\n");
      std::_Exit(fault_status);
    }
    earlier(info);
  });
}

}  // namespace tolvaran::updater::window
