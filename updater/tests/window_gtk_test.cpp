// The update window on an X server (the test runs under xvfb-run): built in this process by the
// updater's own start-up code over a temporary bundle whose agent is a helper program and a
// loopback HTTPS sink, read through its page's DOM; and the real program started without
// arguments, found on the screen and photographed. The pictures are kept in the build folder
// (updater-window-offer.png, updater-window.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/update_result.hpp"
#include "tolvaran/updater/cli.hpp"
#include "tolvaran/updater/window_gtk.hpp"
#include "update_fixture.hpp"
// Last: X11's headers define names (Success, None, Status) that the sink's HTTP library uses.
#include "support/page_script.hpp"
#include "support/x_screen.hpp"

extern char** environ;

namespace tolvaran::updater::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::find_window;
using test_support::Found;
using test_support::pixel;
using test_support::slurp;

const std::string offer_text = "Version 1.2.4 is available. Measurement will pause briefly while the app restarts.";
const std::string installed_text = "Version 1.2.4 is installed. Measurement is running again.";

using test_support::spin_for;
using test_support::spin_until;

// Runs `body` as an async function in the page and gives the text it returns, or the error.
std::string in_page(WebKitWebView* view, const std::string& body) { return test_support::call_async(view, body); }

// What the page shows: heading, message, and which buttons.
struct Shown {
  std::string title, message;
  bool install = false, close = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.title << " | " << s.message << " | install " << s.install << " | close " << s.close << "}";
}

std::optional<Shown> shown(WebKitWebView* view) {
  const std::string text = in_page(view, R"(
    const e = (id) => document.getElementById(id);
    if (!e("title")) return "";
    return JSON.stringify([e("title").textContent, e("message").textContent, !e("install").hidden, !e("close").hidden]);
  )");
  auto v = json::parse(text);
  if (!v || !v->is_array() || v->items().size() != 4) return std::nullopt;
  const auto& a = v->items();
  return Shown{a[0].as_string(), a[1].as_string(), a[2].as_bool(), a[3].as_bool()};
}

// Waits until the page shows `want`; the last thing it showed.
std::optional<Shown> wait_for(UpdateWindow& w, const Shown& want, std::chrono::seconds limit = 60s) {
  std::optional<Shown> last;
  spin_until(
      [&] {
        last = shown(w.view());
        if (last == want) return true;
        spin_for(50ms);
        return false;
      },
      limit);
  return last;
}

// The system as an updater inside the test's bundle sees it.
class BundleSystem final : public LaunchSystem {
 public:
  fs::path self, home_dir;
  Outcome<fs::path> own_executable() override { return self; }
  std::optional<fs::path> process_path(std::uint32_t pid) override { return updater::process_path(pid); }
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) override { return updater::parent_pid(pid); }
  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    return updater::command_line(pid);
  }
  std::optional<std::string> home() override { return home_dir.string(); }
  uid_t real_uid() override { return ::getuid(); }
  Outcome<fs::path> current_dir() override { return home_dir; }
};

// Holds the routine in its first step until released.
class GatedSigning final : public CodeSigning {
 public:
  explicit GatedSigning(CodeSigning& inner) : inner_(inner) {}
  Outcome<std::string> team_identifier(const fs::path& app) override {
    {
      std::unique_lock hold(lock_);
      open_.wait(hold, [&] { return released_; });
    }
    return inner_.team_identifier(app);
  }
  Outcome<void> assess(const fs::path& app) override { return inner_.assess(app); }
  void release() {
    {
      std::lock_guard hold(lock_);
      released_ = true;
    }
    open_.notify_all();
  }

 private:
  CodeSigning& inner_;
  std::mutex lock_;
  std::condition_variable open_;
  bool released_ = false;
};

class UpdateWindowOnScreen : public testing::UpdateTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
    UpdateTest::SetUp();
    if (IsSkipped()) return;
    // The updater inside the bundle is the test copy, as the agent would start it.
    fs::copy_file(TOLVARAN_UPDATER_TEST_PROGRAM, app / "Contents/MacOS/tolvaran-updater",
                  fs::copy_options::overwrite_existing);
    launch.self = app / "Contents/MacOS/tolvaran-updater";
    launch.home_dir = dir.path();
    system.swap.at = [this](SwapPoint p) {
      if (p == SwapPoint::exchanged) ++swaps;
    };
  }

  // The launch as a person starts the updater by hand, with no mode word, and the window made
  // from it by the updater's own start-up code.
  std::unique_ptr<UpdateWindow> open_window() {
    const std::vector<std::string> argv{launch.self.string(), "--state-dir", state.string(), "--agent-pid",
                                        std::to_string(inv.agent_pid), "--", "run"};
    Outcome<Invocation> launched = launch_checks(argv, launch);
    EXPECT_TRUE(launched) << launched.error().full_text();
    auto w = UpdateWindow::open(std::move(launched), window::Setup{.system = system, .clock = nullptr}, make_context());
    EXPECT_TRUE(w) << w.error();
    return w ? std::move(*w) : nullptr;
  }

  std::optional<std::string> record() const {
    if (!fs::exists(state / "update-result.json")) return std::nullopt;
    return slurp(state / "update-result.json");
  }

  BundleSystem launch;
  std::atomic<int> swaps{0};
};

// The window as the screen shows it (the web view paints on the server, not into the window's
// own surface), kept as a picture in the build folder.
void save_snapshot(GtkWindow* window, const char* name) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(g, nullptr);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(g, &x, &y);
  GdkPixbuf* screen = test_support::screenshot();
  ASSERT_NE(screen, nullptr);
  GdkPixbuf* shot = gdk_pixbuf_new_subpixbuf(screen, x, y, gdk_window_get_width(g), gdk_window_get_height(g));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, (std::string(TOLVARAN_SHOT_DIR) + "/" + name).c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
  g_object_unref(screen);
}

TEST_F(UpdateWindowOnScreen, OffersTheUpdateInstallsItOnceAndRecordsIt) {
  start_agent();
  testing::BundleFiles next = testing::fake_agent_bundle("1.2.4");
  next.files["Contents/MacOS/tolvaran-updater"] = slurp(TOLVARAN_UPDATER_TEST_PROGRAM);
  offer("1.2.4", next);
  auto w = open_window();
  ASSERT_TRUE(w);
  auto at_offer = wait_for(*w, {"Update Acme", offer_text, true, true});
  ASSERT_EQ(at_offer, (Shown{"Update Acme", offer_text, true, true}));
  EXPECT_EQ(in_page(w->view(), "return document.title;"), "Software update");
  EXPECT_EQ(gtk_window_get_title(w->gtk_window()), std::string("Software update"));
  spin_for(1000ms);
  save_snapshot(w->gtk_window(), "updater-window-offer.png");

  // Two approvals during one offer: the routine goes on once; the second finds nothing to fire.
  EXPECT_EQ(in_page(w->view(), R"(
    const call = (cmd) => window.webkit.messageHandlers.tolvaran.postMessage(JSON.stringify({ cmd, args: {} }));
    return JSON.stringify(await Promise.all([call("install_update"), call("install_update")]));
  )"),
            R"(["null","null"])");

  auto finished = wait_for(*w, {"Update Acme", installed_text, false, true}, 120s);
  ASSERT_EQ(finished, (Shown{"Update Acme", installed_text, false, true})) << err.text();
  EXPECT_EQ(swaps.load(), 1);
  int archive_fetches = 0;
  for (const auto& seen : sink.seen()) archive_fetches += seen.path.starts_with("/updates/assets/") ? 1 : 0;
  EXPECT_EQ(archive_fetches, 1);
  EXPECT_EQ(slurp(app / "Contents/Resources/fake-version"), "1.2.4");

  // The record is written once the routine has returned; the close waits for it.
  in_page(w->view(), R"(document.getElementById("close").click(); return "";)");
  ASSERT_TRUE(spin_until([&] { return w->ended(); }, 30s)) << "the window did not close";
  EXPECT_EQ(w->run(), 0);
  auto r = update_result::UpdateResult::read(record().value_or(""));
  ASSERT_TRUE(r) << record().value_or("(none)");
  EXPECT_EQ(r->outcome, update_result::Outcome::installed);
  EXPECT_EQ(r->mode, update_result::Mode::attended);
  EXPECT_EQ(r->version, "1.2.4");
  EXPECT_EQ(r->message, std::nullopt);
}

// The close button during the offer ends the window without an install and without a record.
TEST_F(UpdateWindowOnScreen, ClosingAtTheOfferInstallsNothing) {
  start_agent();
  sink.offer("1.2.4", std::string(64, 'e'), std::nullopt, "unused");
  auto w = open_window();
  ASSERT_TRUE(w);
  const Shown offered{"Update Acme", offer_text, true, true};
  ASSERT_EQ(wait_for(*w, offered), offered);
  gtk_window_close(w->gtk_window());
  ASSERT_TRUE(spin_until([&] { return w->ended(); }, 30s));
  EXPECT_EQ(w->run(), 0);
  EXPECT_EQ(record(), std::nullopt);
  EXPECT_EQ(swaps.load(), 0);
  for (const auto& seen : sink.seen()) EXPECT_EQ(seen.path, testing::UpdateSink::feed_path());
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
}

TEST_F(UpdateWindowOnScreen, AHeldUpdateLockIsAFailureWithOnlyClose) {
  start_agent();
  auto held = open_lock(state / "update.lock");
  ASSERT_TRUE(held);
  ASSERT_EQ(try_lock_exclusive(held->get()), 0);
  auto w = open_window();
  ASSERT_TRUE(w);
  const Shown want{"Update Acme", "Another update is already running.", false, true};
  EXPECT_EQ(wait_for(*w, want), want);
  {
    std::lock_guard hold(w->shared().progress.lock);
    EXPECT_TRUE(w->shared().progress.value.done);
  }
  ASSERT_TRUE(spin_until([&] { return record().has_value(); }, 30s));
  auto r = update_result::UpdateResult::read(*record());
  ASSERT_TRUE(r) << *record();
  EXPECT_EQ(r->outcome, update_result::Outcome::failed);
  EXPECT_EQ(r->mode, update_result::Mode::attended);
  EXPECT_EQ(r->version, "unknown");
  EXPECT_EQ(r->message, "Another update is already running.");
  gtk_window_close(w->gtk_window());
  ASSERT_TRUE(spin_until([&] { return w->ended(); }, 30s));
  EXPECT_EQ(w->run(), 0);
}

// While the routine checks, neither the close button nor close_update closes; an approval asked
// for before any offer changes nothing. Once up to date, the close button ends it with status 0.
TEST_F(UpdateWindowOnScreen, RefusesToCloseWhileCheckingAndClosesWhenUpToDate) {
  start_agent();
  sink.offer_nothing();
  GatedSigning gate(signing);
  system.signing = &gate;
  auto w = open_window();
  ASSERT_TRUE(w);
  // Released before the window goes, whatever the test found: the window waits for the routine.
  struct Release {
    GatedSigning& gate;
    ~Release() { gate.release(); }
  } release_on_exit{gate};
  const Shown checking{"Update Acme", "Checking for an update\u2026", false, false};
  ASSERT_EQ(wait_for(*w, checking), checking);
  gtk_window_close(w->gtk_window());
  EXPECT_EQ(in_page(w->view(), R"(
    const call = (cmd) => window.webkit.messageHandlers.tolvaran.postMessage(JSON.stringify({ cmd, args: {} }));
    return JSON.stringify([await call("close_update"), await call("install_update")]);
  )"),
            R"(["null","null"])");
  spin_for(1000ms);
  EXPECT_FALSE(w->ended());
  EXPECT_EQ(shown(w->view()), checking);
  EXPECT_NE(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), nullptr);

  gate.release();
  const Shown current{"Update Acme", std::string(up_to_date_text), false, true};
  ASSERT_EQ(wait_for(*w, current), current);
  gtk_window_close(w->gtk_window());
  ASSERT_TRUE(spin_until([&] { return w->ended(); }, 30s));
  EXPECT_EQ(w->run(), 0);
  EXPECT_EQ(record(), std::nullopt);
}

// Started by hand with no arguments: the launch fails, and the window says where updates start.
TEST_F(UpdateWindowOnScreen, StartedWithoutArgumentsPointsToTheTrayMenu) {
  std::optional<Shown> seen;
  CliSetup setup;
  setup.system = &launch;
  setup.modes.headless = [](Invocation) { return 99; };
  setup.modes.window = [&](Outcome<Invocation> launched) {
    auto w = UpdateWindow::open(std::move(launched), window::Setup{.system = system}, make_context());
    if (!w) return 98;
    const Shown want{"Software update", "Start updates from the agent's tray menu.", false, true};
    seen = wait_for(**w, want);
    in_page((*w)->view(), R"(document.getElementById("close").click(); return "";)");
    spin_until([&] { return (*w)->ended(); }, 30s);
    return (*w)->run();
  };
  const std::vector<std::string> argv{launch.self.string()};
  EXPECT_EQ(run_cli(argv, setup), 0);
  EXPECT_EQ(seen, (Shown{"Software update", "Start updates from the agent's tray menu.", false, true}));
  EXPECT_EQ(record(), std::nullopt);
}

// --- The real program -------------------------------------------------------------------------

// The page's background in the light appearance (the system's canvas colour), and whether a
// pixel is the dark of its text.
constexpr std::array<unsigned, 3> canvas{0xff, 0xff, 0xff};
bool is_ink(const std::array<unsigned, 3>& p) { return p[0] < 0x60 && p[1] < 0x60 && p[2] < 0x60; }

TEST(UpdaterProgramOnScreen, MapsTheWindowWithThePageAndClosesWithStatusZero) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  const char* argv[] = {TOLVARAN_UPDATER_PROGRAM, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TOLVARAN_UPDATER_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The page's background, and the words of its heading 26 pixels in from the corner.
  const auto seen = test_support::wait_until_painted(
      d, "Software update",
      [](GdkPixbuf* shot, const Found& w) {
        const auto& a = w.attributes;
        bool ink = false;
        for (int y = a.y + 26; y < a.y + 50 && !ink; ++y) {
          for (int x = a.x + 26; x < a.x + 200 && !ink; ++x) ink = is_ink(pixel(shot, x, y));
        }
        return ink && pixel(shot, a.x + a.width - 5, a.y + 5) == canvas;
      },
      TOLVARAN_SHOT_DIR "/updater-window.png");
  const std::optional<Found>& found = seen.window;
  ASSERT_TRUE(found) << seen.why;
  EXPECT_TRUE(seen.painted) << "the page's background and heading are not inside the window; see updater-window.png: "
                            << seen.why;
  EXPECT_EQ(found->attributes.width, 470);
  EXPECT_EQ(found->attributes.height, 250);

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(d, found->window, &hint));
  EXPECT_EQ(std::string(hint.res_name), std::string(build::bundle_id_prefix) + "updater");
  XFree(hint.res_name);
  XFree(hint.res_class);
  // The icon's first image, its width and height: the panel's 512-pixel mark, at the largest
  // size the property carries.
  const auto icon = test_support::window_property(d, found->window, "_NET_WM_ICON", 2);
  ASSERT_TRUE(icon) << "the window has no icon";
  EXPECT_EQ(*icon, (std::vector<unsigned long>{256, 256}));

  // The launch failed, so the routine is done and the close goes ahead.
  test_support::request_close(d, found->window);
  const std::optional<int> status = test_support::wait_for_end(pid, 60s);
  ASSERT_TRUE(status) << "the updater did not end after its window closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tolvaran::updater::window
