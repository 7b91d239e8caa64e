// What the status item's menu entries do. Apart from the enrolment conversation, which enrols by
// itself, the tray never measures, stores or talks to the sink: everything that changes what the
// daemon does is a request written into `TrayShared`, taken at its next tick. Everything the
// actions reach outside (the dialogs, the browser, notices, the panel program, the report, a
// detached start) comes in through `TrayDeps`, so each action runs in tests without a desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/tray/panel.hpp"
#include "tolvaran/agent/tray/platform/dialog_host.hpp"
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/agent/tray/view.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/core/report/file.hpp"

namespace tolvaran::tray {

// The panel program as the actions start and stop it.
struct PanelControl {
  std::function<bool(panel::PanelSlot&)> is_open;
  std::function<void(panel::PanelSlot&, const StateDir& state_dir, const brand::BrandPack& brand,
                     std::optional<std::string_view> extra)>
      open;
  // Kills the panel in the slot, waits for it and empties the slot; the error of the kill.
  std::function<std::expected<void, std::string>(panel::PanelSlot&)> kill;

  static PanelControl system();
};

// A report of the last `hours` hours of a state directory.
using ReportBuilder =
    std::function<reportfile::Result<reportfile::Report>(const StateDir& state_dir, std::uint32_t hours)>;

// Everything outside the tray that its actions use.
struct TrayDeps {
  mac_dialog::DialogHost& dialogs;
  platform::Opener& opener;
  const clock::Source& clocks;
  std::function<brand::BrandPack()> brand_pack;
  PanelControl panel;
  std::function<void(const std::string& title, const std::string& body)> notify;  // a desktop notice
  std::function<std::optional<std::filesystem::path>()> downloads_folder;
  ReportBuilder build_report;
  std::function<std::optional<std::filesystem::path>()> own_executable;
  // Starts a program on its own, not waited for (the relaunch shell).
  std::function<std::expected<void, StartError>(const std::vector<std::string>&)> start_detached;
  mac_dialog::Enroller enroller;
  int pid = 0;  // this process, which the relaunch shell waits for
};

// What an action works on, besides its code.
struct ActionContext {
  TrayShared& shared;
  std::atomic<bool>& run_flag;
  StateDir state_dir;
  std::string brand_name;
  ViewOptions options;
  panel::PanelSlot& panel_slot;
};

// Performs the action `code` (a `RowKind`'s place; any other code does nothing). True when the
// tray's loop must end: after "quit" and after the relaunch of "allow-router".
bool handle_action(std::uint8_t code, const ActionContext& cx, TrayDeps& deps);

// ---- texts, each tested on its own ----

// "{brand} {version}\nprotocol {n}, spec {v}\n\nProvider: {}\nSink: {}\nDevice: {}".
std::string about_text(std::string_view brand_name, const TraySnapshot& snapshot);

// The "Report saved" notice's body: the path, and when the brand has a website, a line telling
// that the provider can open the file on its report page.
std::string report_saved_body(const std::filesystem::path& file, std::string_view website);

// What the router-access question says: why the probes to the router are refused here and the
// command that allows them.
std::string allow_router_text(std::string_view brand_name);

// The shell that starts the agent of `bundle` again once the process "$1" has ended: it checks
// every 0.2 seconds, at most 150 times.
inline constexpr std::string_view reopen_script =
    "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done; "
    "exec \"$0\"/Contents/MacOS/tolvaran-agent run";
std::vector<std::string> reopen_command(const std::filesystem::path& bundle, int pid);

}  // namespace tolvaran::tray
