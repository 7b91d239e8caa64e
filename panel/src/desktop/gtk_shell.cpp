/*
 * Runs the panel's window on GTK with a web view as its only content, and ties the page's calls to
 * the command handler. The handlers are set first, build then makes the window, and run calls the
 * setup step and stays in the main loop until the window is destroyed. A call from the page
 * arrives on the main loop and is answered there or passed to a worker thread. Window operations
 * asked for on a worker travel back to the main loop, because GTK may be used only from there.
 */
#include "tolvaran/panel/desktop/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tolvaran/base/log.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/webview/gtk_view.hpp"

namespace tolvaran::panel::desktop {

// The shell's build accepts only this context type and refuses one without assets.
std::unique_ptr<AppContext> panel_context() {
  auto c = std::make_unique<PanelContext>();
  c->app_id = std::string(build::bundle_id_prefix) + "panel";
  c->product_name = "Tolvaran Panel";
  c->assets = &panel_assets();
  c->icons = &panel_icons();
  return c;
}

namespace {

constexpr int window_size = 520;  // logical pixels, both ways
// The longest a worker waits for the main loop to answer one window operation.
constexpr std::chrono::seconds main_loop_wait{5};

// A few threads for the commands that may wait (a launcher, the disk), started on first use.
class Workers {
 public:
  // Only raises the flag and wakes the threads; the joining happens when threads_ is destroyed
  // right after. Jobs still in the queue are run before the threads end, so destruction takes as
  // long as they do.
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    // Started under the lock, so two first posts cannot both start a set. The new threads wait for
    // this lock before they look at the queue.
    if (threads_.empty()) {
      for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { work(); });
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // The wait ends with an empty queue only when stopping, so this is the way out. With jobs
        // left, the thread goes on even after the flag is up.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the lock, so a slow job holds up neither post nor the other threads. A job
      // must not throw: an exception leaving a thread's function ends the process.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

using Done = std::expected<void, std::string>;
using Step = std::expected<std::monostate, std::string>;

// Turns the answer of an operation without a result into the form the interface uses; on_main
// needs a value type for its promise, and the monostate fills that place.
Done done(const Step& step) {
  if (!step) return std::unexpected(step.error());
  return {};
}

// The window as the panel's code sees it. Every operation runs on the main loop: called from a
// worker it is handed over and waited for (a bounded wait: the loop may have ended).
class GtkWindowOps final : public WindowOps {
 public:
  void attach(GtkWindow* w) { window_ = w; }
  // Called when the window is destroyed. The pointer stays set but on_main refuses from then on,
  // including jobs that were queued earlier.
  void detach() { gone_.store(true); }

  std::expected<double, std::string> scale_factor() override {
    return on_main<double>([this]() -> std::expected<double, std::string> { return scale(); });
  }
  std::expected<std::vector<Display>, std::string> displays() override {
    return on_main<std::vector<Display>>([]() -> std::expected<std::vector<Display>, std::string> {
      std::vector<Display> out;
      GdkDisplay* d = gdk_display_get_default();
      // Without a display the list is empty, which is not an error.
      for (int i = 0; d != nullptr && i < gdk_display_get_n_monitors(d); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        const double s = gdk_monitor_get_scale_factor(m);
        GdkRectangle g;
        GdkRectangle a;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &a);
        // GTK gives logical pixels, while the panel's code gets device pixels: a monitor 1920 wide
        // at scale 2 is listed as 3840. The first rectangle is the whole monitor, the second the
        // part left free by docks and bars.
        out.push_back({{g.x * s, g.y * s, g.width * s, g.height * s}, {a.x * s, a.y * s, a.width * s, a.height * s}});
      }
      return out;
    });
  }
  std::expected<WindowPosition, std::string> outer_position() override {
    return on_main<WindowPosition>([this]() -> std::expected<WindowPosition, std::string> {
      int x = 0;
      int y = 0;
      gtk_window_get_position(window_, &x, &y);
      const double s = scale();
      // Device pixels again: a window at logical 100, 40 with scale 2 is reported at 200, 80.
      return WindowPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    });
  }
  std::expected<WindowSize, std::string> outer_size() override {
    return on_main<WindowSize>([this]() -> std::expected<WindowSize, std::string> {
      int w = 0;
      int h = 0;
      gtk_window_get_size(window_, &w, &h);
      const double s = scale();
      return WindowSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
    });
  }
  std::expected<void, std::string> set_size(WindowSize size) override {
    return run([this, size] {
      const double s = scale();
      // The way back from device to logical pixels, with the fraction dropped: 1040 at scale 2
      // becomes 520, and so does 1041.
      const int w = static_cast<int>(size.w / s);
      const int h = static_cast<int>(size.h / s);
      // The window is not resizable by the person; its size follows the request.
      gtk_widget_set_size_request(GTK_WIDGET(window_), w, h);
      gtk_window_resize(window_, w, h);
    });
  }
  std::expected<void, std::string> set_position(WindowPosition p) override {
    return run([this, p] {
      const double s = scale();
      gtk_window_move(window_, static_cast<int>(p.x / s), static_cast<int>(p.y / s));
    });
  }
  std::expected<void, std::string> show() override { return run([this] { gtk_widget_show_all(GTK_WIDGET(window_)); }); }
  std::expected<void, std::string> focus() override { return run([this] { gtk_window_present(window_); }); }
  std::expected<void, std::string> close() override { return run([this] { gtk_window_close(window_); }); }
  // The page asks for the move from its press handler, a moment after the press: by then the
  // button may be up again (a click). A move begun without the button held would follow the
  // pointer until the next click, so the move begins only while the press that asked for it is
  // still held, with that press's time and place; otherwise the window stays where it is.
  std::expected<void, std::string> start_drag() override {
    return done(on_main<std::monostate>([this]() -> Step {
      // Taken out before the checks, so a refused attempt uses up the press too and a second call
      // needs a new one.
      const std::optional<Press> press = std::exchange(press_, std::nullopt);  // one move per press
      // Both tests are needed: the release event may still be waiting in the queue while the
      // button is already up, and a button held without a remembered press has no time or place to
      // start from.
      if (!press || !first_button_held()) {
        return std::unexpected(std::string("the mouse button was released before the window could be moved"));
      }
      gtk_window_begin_move_drag(window_, 1, static_cast<int>(press->root_x), static_cast<int>(press->root_y),
                                 press->time);
      return std::monostate{};
    }));
  }

  // The page's mouse buttons as they reach its view, on the main loop before the page sees them:
  // a press of the first button is remembered until its release.
  void pressed(const GdkEventButton& e) {
    if (e.button != 1) return;
    // A double click also sends its own event type, which is left alone here; the plain press
    // before it has already been stored.
    if (e.type == GDK_BUTTON_PRESS) press_ = Press{e.time, e.x_root, e.y_root};
    if (e.type == GDK_BUTTON_RELEASE) press_.reset();
  }

  // Counts as 1 until attach has been called. It reads the widget directly, so it belongs on the
  // main loop.
  double scale() const { return window_ != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1.0; }

 private:
  struct Press {
    guint32 time = 0;
    double root_x = 0;
    double root_y = 0;
  };

  // Whether the pointer's first button is down now, as the display server has it.
  bool first_button_held() const {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (pointer == nullptr || window == nullptr) return false;
    GdkModifierType state{};
    // Asks for the button state as it is now instead of using the last event seen, which could be
    // out of date. The position is not wanted, hence the two null pointers.
    gdk_window_get_device_position(window, pointer, nullptr, nullptr, &state);
    return (state & GDK_BUTTON1_MASK) != 0;
  }

  template <class F>
  Done run(F f) {
    // The function is copied into the job, because the job may outlive this call when the wait
    // runs out. Callers therefore capture their arguments by value.
    return done(on_main<std::monostate>([f]() -> Step {
      f();
      return std::monostate{};
    }));
  }

  template <class T>
  std::expected<T, std::string> on_main(std::function<std::expected<T, std::string>()> f) {
    // Also the answer before attach, so operations work only once build has finished.
    if (gone_.load() || window_ == nullptr) return std::unexpected(std::string("the window is gone"));
    // On the loop's own thread the work is done at once. Queuing it and waiting would block the
    // very loop that has to run it, until the time limit.
    if (g_main_context_is_owner(g_main_context_default())) return f();
    struct Job {
      std::function<std::expected<T, std::string>()> f;
      std::promise<std::expected<T, std::string>> done;
      GtkWindowOps* self;
    };
    // Shared between this call and the loop: if the wait runs out first, the loop's share keeps
    // the promise alive for the late answer.
    auto job = std::make_shared<Job>(Job{std::move(f), {}, this});
    auto answer = job->done.get_future();
    // GLib carries a plain pointer, so the share is put on the heap; the notify function below
    // deletes it once GLib is finished with the job.
    auto* held = new std::shared_ptr<Job>(job);
    // While the setup step runs, gtk_main has not started and nobody owns the context. GLib then
    // lets the calling thread take it and runs the job inside this call, so the answer is ready
    // before the wait begins.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& j = *static_cast<std::shared_ptr<Job>*>(p);
          // Checked again, since the window may have been destroyed between the queuing and this
          // moment.
          if (j->self->gone_.load()) {
            j->done.set_value(std::unexpected(std::string("the window is gone")));
          } else {
            j->done.set_value(j->f());
          }
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
    // Running out of time does not withdraw the job. It may still be carried out later, so this
    // error does not mean that the window stayed unchanged.
    if (answer.wait_for(main_loop_wait) != std::future_status::ready) {
      return std::unexpected(std::string("the window did not answer"));
    }
    return answer.get();
  }

  // Set once by attach and not owned here.
  GtkWindow* window_ = nullptr;
  std::atomic<bool> gone_{false};
  std::optional<Press> press_;  // the main loop's only
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::function<bool(std::string_view)> runs_as_task) : runs_as_task_(std::move(runs_as_task)) {}

  void on_command(CommandHandler handler) override { command_ = std::move(handler); }
  void on_setup(SetupStep step) override { setup_ = std::move(step); }
  void on_window_event(WindowEventHandler handler) override { window_event_ = std::move(handler); }

  std::expected<void, std::string> build(std::unique_ptr<AppContext> made) override {
    auto* context = dynamic_cast<PanelContext*>(made.get());
    // Checked before ownership moves, so a refused context is still freed by made.
    if (context == nullptr || context->assets == nullptr) return std::unexpected(std::string("the context holds no page"));
    context_.reset(static_cast<PanelContext*>(made.release()));
    // Set before GTK starts, because GDK takes the X11 window class from the program name.
    g_set_prgname(context_->app_id.c_str());
    g_set_application_name(context_->product_name.c_str());
    // Has to come before gtk_init_check, which opens the display. The panel reads and sets its
    // window's position, which Wayland does not offer to clients.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no X display could be opened"));

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // Paths must be in the shared state before build is called. Without it the title falls back to
    // the product name and no page storage is set.
    const auto paths = shared().get<Paths>();
    gtk_window_set_title(window_, paths ? paths->name.c_str() : context_->product_name.c_str());
    gtk_window_set_default_size(window_, window_size, window_size);
    // A window that cannot be resized takes its size from the request and not from the default
    // size, so the request is needed as well.
    gtk_widget_set_size_request(GTK_WIDGET(window_), window_size, window_size);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    if (context_->icons != nullptr) webview::set_window_icons(window_, *context_->icons, {"/32x32.png", "/128x128.png", "/icon.png"});

    webview::ViewSettings settings;
    settings.scheme = std::string(scheme);
    settings.host = std::string(host);
    settings.assets = context_->assets;
    settings.bridge = std::string(bridge);
    settings.on_call = [this](webview::Call call, webview::Reply reply) { dispatch(std::move(call), std::move(reply)); };
    if (paths) settings.storage = paths->page_storage;
    // Worked out here because the next line moves the settings away.
    const std::string start = webview::page_uri(settings, "/index.html");
    WebKitWebView* view = webview::create_view(std::move(settings));

    // Transparent only where the screen can show it (a compositor offers an RGBA visual);
    // elsewhere the page's own background fills the window.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba != nullptr && gdk_screen_is_composited(screen)) {
      // The visual has to be chosen before the window is realized; show comes later and would be
      // too late for it.
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    // Ahead of the view's own handling, which hands the buttons to the page.
    const auto button = G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
      static_cast<GtkShell*>(self)->ops_.pressed(*e);
      // FALSE lets the event go on to the view; TRUE would keep the clicks from the page.
      return FALSE;
    });
    g_signal_connect(view, "button-press-event", button, this);
    g_signal_connect(view, "button-release-event", button, this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->focus_changed(true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->focus_changed(false);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->configured();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       // Detached first, so a worker asking from now on is refused instead of
                       // reaching a destroyed widget. Ending the loop then lets run return.
                       static_cast<GtkShell*>(self)->ops_.detach();
                       gtk_main_quit();
                     }),
                     this);
    // Before the load, so that the window's operations answer by the time the page sends its first
    // call.
    ops_.attach(window_);
    webkit_web_view_load_uri(view, start.c_str());
    return {};
  }

  int run() override {
    if (setup_) {
      // The setup step runs before the loop starts. If it fails, the loop is never entered and the
      // process gets a nonzero code to return.
      if (auto done = setup_(ops_, shared()); !done) {
        log::get("tolvaran_panel")->error("panel: the window could not be set up: {}", done.error());
        return 101;
      }
    }
    gtk_main();
    return 0;
  }

 private:
  void dispatch(webview::Call call, webview::Reply reply) {
    if (!command_) {
      reply(std::unexpected(webview::not_found(call.name)));
      return;
    }
    // Commands that are not tasks are answered on the main loop and hold up the window while they
    // run, so anything that may wait has to be named by runs_as_task_.
    if (!runs_as_task_(call.name)) {
      reply(command_(call.name, call.args, ops_, shared()));
      return;
    }
    // The call and the reply move into the job because this function returns at once. The handler
    // then runs on a worker, possibly beside others, and the reply is given from that thread.
    workers_.post([this, call = std::move(call), reply = std::move(reply)] {
      reply(command_(call.name, call.args, ops_, shared()));
    });
  }

  void focus_changed(bool gained) {
    // The position stays empty for focus events, just as the gained flag means nothing for moves.
    if (window_event_) window_event_({WindowEvent::Kind::focus, gained, {}}, ops_, shared());
  }

  void configured() {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    const double s = ops_.scale();
    const WindowPosition p{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    // GTK sends the same event for moves and resizes. Going from 100, 40 to 100, 40 with a new
    // size is dropped here; the first event has nothing to compare with and is reported as a move.
    if (last_position_ && *last_position_ == p) return;  // a resize, not a move
    last_position_ = p;
    if (window_event_) window_event_({WindowEvent::Kind::moved, false, p}, ops_, shared());
  }

  std::function<bool(std::string_view)> runs_as_task_;
  CommandHandler command_;
  SetupStep setup_;
  WindowEventHandler window_event_;
  std::unique_ptr<PanelContext> context_;
  GtkWindow* window_ = nullptr;
  GtkWindowOps ops_;
  std::optional<WindowPosition> last_position_;
  Workers workers_;  // last: its threads end before what their jobs use
};

}  // namespace

std::unique_ptr<Shell> gtk_shell(std::function<bool(std::string_view)> runs_as_task) {
  return std::make_unique<GtkShell>(std::move(runs_as_task));
}

}  // namespace tolvaran::panel::desktop
