// The tray's loop: the status item on the desktop's thread beside the measuring thread. A turn
// runs at least once a second: it takes the menu's choices, copies the daemon's snapshot, redraws
// the icon, the title and the menu only where they changed, answers a second start of the program
// (open-request.json) and ends the loop once the run flag is down. The desktop is reached through
// `StatusHost` and the actions' `TrayDeps`, so every turn runs in tests without one; the GTK loop
// that drives the turns is tray/platform/linux/tray_gtk.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/tray/actions.hpp"
#include "tolvaran/agent/tray/mark.hpp"
#include "tolvaran/agent/tray/menu.hpp"
#include "tolvaran/agent/tray/panel.hpp"
#include "tolvaran/agent/tray/platform/status_host.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/agent/tray/view.hpp"
#include "tolvaran/base/clock.hpp"

namespace tolvaran::tray {

using RunFlag = std::shared_ptr<std::atomic<bool>>;

// What the `run` command hands the tray.
struct TrayStart {
  StateDir state_dir;
  RunFlag run_flag;
  bool opened = false;  // a person opened the app (no command, inside its bundle)
  // The body of the thread "measurement": builds the daemon on the shared block, sets `started`
  // once it is built (or logs why not and clears the run flag), runs it until the flag clears and
  // does its stop work.
  std::function<void(std::shared_ptr<TrayShared> shared, std::shared_ptr<std::atomic<bool>> started)> daemon;
  ReportBuilder build_report;
};

// Runs the tray until it ends; the program's exit status.
using TrayRunner = std::function<int(const TrayStart&)>;

// What was last written to tray-anchor.json.
struct AnchorRecord {
  double x = 0, y = 0, w = 0, h = 0;
  double t = 0;  // wall time of the write
};
// {"item":{"x":…,"y":…,"w":…,"h":…},"t":…}: the rectangle with one decimal, the time with three.
std::string anchor_text(const AnchorRecord& anchor);

// The title beside the icon: the index while scored and not paused, else the brand's first letter
// or digit in capitals, else "●".
std::string title_of(const TraySnapshot& snapshot, std::string_view brand_name);

// The icon's side for a display scale: 18 points, rounded half away from zero, kept in 8..256.
std::uint32_t mark_px_for(double scale);

// How the log names a mark: "Scored(87)", "Outage", "Lookups", "Idle", "Paused".
std::string mark_name(const TrayMark& mark);

// What the tray's menu offers: the score row, enrolling, leaving, router access and a wide menu,
// updating and the panel when their programs are installed; no about row.
ViewOptions tray_options(bool updater, bool panel);

// The snapshot with its enrolment filled in from disk while it says not enrolled: the identity's
// device and sink, the stored dashboard link (checked against the sink) and provider name.
TraySnapshot enrolment_from_disk(TraySnapshot snapshot, const StateDir& state_dir);

// The six marks of the screenshot walk, by their file names.
struct ShotEntry {
  std::string_view name;
  TrayMark mark;
};
extern const std::array<ShotEntry, 6> shot_entries;

// The status item's state.
struct TrayApp {
  TrayView view;
  std::optional<AnchorRecord> anchor;
  bool shot_active = false;
  std::uint8_t shot_step = 0;
  TrayMark mark;
  TrayMenu menu;
  std::string title;
  panel::PanelSlot panel_slot;
  clock::Instant created_at{};
  std::optional<std::pair<clock::Instant, std::string>> pending_open;
  ViewOptions options;
  std::uint32_t mark_px = 36;
  bool light = false;
  bool quit = false;
  std::uint8_t logged_stage = 0;
  std::optional<StatusIcon> icon;  // the icon shown now
};

class TrayLoop {
 public:
  struct Setup {
    StateDir state_dir;
    std::string brand_name;
    std::shared_ptr<TrayShared> shared;
    RunFlag run_flag;
    std::shared_ptr<std::atomic<bool>> started;
    std::thread daemon;  // the measuring thread, joined by `stop_daemon`
    bool opened = false;
    StatusHost* host = nullptr;  // none: no desktop to put an item on
    std::string no_host_reason;  // why there is none
    TrayDeps deps;
    bool updater = false;  // an updater program is installed
    bool panel = false;    // a panel program is installed
    // Offers the move into an Applications folder; true when a relaunch is under way.
    std::function<bool()> move_to_applications;
    // Where the screenshot walk writes (TOLVARAN_TRAY_SHOT at start); none: no walk.
    std::function<std::optional<std::filesystem::path>()> shot_dir;
  };

  explicit TrayLoop(Setup setup);
  ~TrayLoop();
  TrayLoop(const TrayLoop&) = delete;
  TrayLoop& operator=(const TrayLoop&) = delete;

  // The first wake-up and every later one; the exit status once the loop ends.
  std::optional<int> first_turn();
  std::optional<int> turn();

  // Clears the run flag and waits for the measuring thread; 0 when the daemon had started, else 1.
  int stop_daemon();

  // Runs the menu entry `id` as if it was chosen.
  void action_of(std::string_view id);

  const TrayApp* app() const { return app_ ? &*app_ : nullptr; }
  TrayApp* app() { return app_ ? &*app_ : nullptr; }

 private:
  void publish_anchor(double now);
  void update_title();
  std::string describe_item(bool specific) const;
  std::pair<std::uint32_t, bool> mark_size() const;
  void show_icon(const TrayMark& mark, std::uint32_t px, bool light);
  std::optional<TrayMark> shot_walk();
  void read_open_request(double now);
  void pending_open();
  std::optional<int> end_check();

  Setup s_;
  bool moved_ = false;
  std::optional<TrayApp> app_;
};

}  // namespace tolvaran::tray
