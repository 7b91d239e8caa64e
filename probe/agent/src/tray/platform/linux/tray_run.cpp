#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/desktop/notice.hpp"
#include "tolvaran/agent/tray/platform/linux/desktop_module.hpp"
#include "tolvaran/agent/tray/platform/linux/gtk_dialogs.hpp"
#include "tolvaran/agent/tray/platform/linux/tray_gtk.hpp"
#include "tolvaran/agent/tray/platform/move_to_applications.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/core/platform/host.hpp"

// Xlib last: its macros (None, Status, Bool, Success) would change names in the headers above.
// For the same reason this file stays out of the unity build.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::tray::platform"); }

// The dialogs of a tray without a display: nothing can be shown.
class NoDialogs final : public mac_dialog::DialogHost {
 public:
  bool on_main_thread() const override { return false; }
  void show_message(std::string_view, std::string_view, bool) override {}
  mac_dialog::Answer ask(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return mac_dialog::Answer::no_dialog;
  }
  std::optional<std::string> ask_text(const mac_dialog::FieldDialog&) override { return std::nullopt; }
  std::optional<std::string> clipboard_text(std::size_t) override { return std::nullopt; }
};

gboolean woken_turn(gpointer data);

// The loop's driver: a turn every second, and one at once when a row is chosen. A turn is never
// entered again from inside itself: a dialog's own loop runs the desktop's events while it is
// open, and the refresh waits until it has closed. A wake-up that came meanwhile gets its turn
// as soon as the dialog's turn is over.
struct Driver {
  GMainLoop* main_loop = nullptr;
  TrayLoop* loop = nullptr;
  RunFlag run_flag;
  bool started = false;
  bool busy = false;
  bool woken = false;
  bool again = false;         // woken while a turn was running
  bool quit_chosen = false;   // Quit was chosen from the menu, perhaps while a dialog is open
  std::optional<int> status;

  // The program is ending: a stop signal or the session's end cleared the run flag, or Quit was
  // chosen. An open dialog is then closed unanswered (gtk_dialogs), so the turn that showed it
  // ends and the next one stops the daemon.
  bool stopping() const { return quit_chosen || !run_flag->load(); }

  void wake() {
    if (woken) return;
    woken = true;
    g_idle_add(woken_turn, this);
  }

  void run_turn() {
    if (status) return;
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    again = false;
    std::optional<int> ended = started ? loop->turn() : loop->first_turn();
    started = true;
    busy = false;
    if (ended) {
      status = ended;
      g_main_loop_quit(main_loop);
    } else if (again || stopping()) {
      wake();
    }
  }
};

gboolean tick(gpointer data) {
  static_cast<Driver*>(data)->run_turn();
  return G_SOURCE_CONTINUE;
}

gboolean woken_turn(gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  driver->woken = false;
  driver->run_turn();
  return G_SOURCE_REMOVE;
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// The session's end on an X desktop: the display goes away (the X server ends at logout), and
// GDK's handler of a lost connection ends the process on the spot, with the daemon still
// measuring and without its stop work. This handler stops the daemon first. It runs on the
// desktop's thread from inside the loop or a dialog's loop; it may not return (Xlib would end
// the process), and nothing may touch the display any more.
struct DisplayLoss {
  Driver* driver = nullptr;  // none once the loop has ended
  std::filesystem::path icons;
  int status = 0;            // the exit status once the loop has ended
};
DisplayLoss display_loss;

int display_gone(Display*) {
  logger()->warn("tray: the display has gone (the session ended); stopping");
  int status = display_loss.status;
  if (display_loss.driver != nullptr) {
    Driver& driver = *display_loss.driver;
    driver.run_flag->store(false);
    if (driver.status) status = *driver.status;
    else if (driver.loop != nullptr) status = driver.loop->stop_daemon();
  }
  std::error_code ec;
  fs::remove_all(display_loss.icons, ec);
  ::_exit(status);
}

// The folder of the item's pictures: private to this user and this process.
fs::path icon_folder(std::string_view slug) {
  const char* runtime = g_get_user_runtime_dir();
  return fs::path(runtime ? runtime : "/tmp") / fmt::format("{}-tray-{}", slug, ::getpid());
}

}  // namespace

int run_gtk(const TrayStart& start) {
  auto shared = TrayShared::make();
  auto started = std::make_shared<std::atomic<bool>>(false);
  const brand::BrandPack brand = config::brand_pack();

  std::thread daemon;
  try {
    daemon = std::thread([body = start.daemon, shared, started] {
      ::pthread_setname_np(::pthread_self(), "measurement");
      body(shared, started);
    });
  } catch (const std::system_error& e) {
    logger()->error("spawn the measurement thread: {}", e.what());
    start.run_flag->store(false);
    return 1;
  }

  Driver driver;
  driver.main_loop = g_main_loop_new(nullptr, FALSE);
  driver.run_flag = start.run_flag;

  std::unique_ptr<mac_dialog::DialogHost> dialogs = mac_dialog::gtk_dialogs([&driver] { return driver.stopping(); });
  std::unique_ptr<StatusHost> host;
  const fs::path icons = icon_folder(brand.slug);
  if (dialogs) {
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      display_loss = DisplayLoss{&driver, icons};
      XSetIOErrorHandler(display_gone);
    }
    host = indicator_host(brand.slug, icons, [&driver](std::string_view chosen) {
      if (chosen == "quit") driver.quit_chosen = true;
      driver.wake();
    });
  } else {
    dialogs = std::make_unique<NoDialogs>();
  }

  TrayDeps deps{*dialogs,
                platform::system_opener(),
                clock::system(),
                [] { return config::brand_pack(); },
                PanelControl::system(),
                [](const std::string& title, const std::string& body) { desktop::show_notice(title, body); },
                [] { return platform::downloads_folder(); },
                start.build_report,
                own_executable,
                [](const std::vector<std::string>& argv) { return start_detached(argv, {}); },
                mac_dialog::sink_enroller(start.state_dir),
                static_cast<int>(::getpid())};

  TrayLoop::Setup setup{start.state_dir,
                        brand.name,
                        shared,
                        start.run_flag,
                        started,
                        std::move(daemon),
                        start.opened,
                        host.get(),
                        std::string(no_display_reason),
                        std::move(deps),
                        autoupdate::updater_path().has_value(),
                        panel::panel_path().has_value(),
                        {},
                        [] {
                          const char* dir = std::getenv("TOLVARAN_TRAY_SHOT");
                          return dir ? std::optional<fs::path>(dir) : std::nullopt;
                        }};
  mac_dialog::DialogHost& dialog_host = *dialogs;
  setup.move_to_applications = [&dialog_host, name = brand.name] {
    return move_to_applications(system_move(dialog_host, name));
  };

  int status = 1;
  {
    TrayLoop loop(std::move(setup));
    driver.loop = &loop;
    driver.wake();  // the first turn, at once
    const guint timer = g_timeout_add(1000, tick, &driver);
    g_main_loop_run(driver.main_loop);
    g_source_remove(timer);
    status = driver.status.value_or(loop.stop_daemon());
    display_loss.status = status;
    display_loss.driver = nullptr;
    driver.loop = nullptr;
  }
  host.reset();
  std::error_code ec;
  fs::remove_all(icons, ec);
  g_main_loop_unref(driver.main_loop);
  return status;
}

}  // namespace tolvaran::tray
