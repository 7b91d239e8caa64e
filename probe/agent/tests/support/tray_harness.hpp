// A tray without a desktop: a recording status item, scripted dialogs, a fake browser, fake
// clocks, a panel that only pretends to run, and notices and detached starts kept in lists.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_dialogs.hpp"
#include "support/fake_status_host.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/tray/loop.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/fake_opener.hpp"

namespace tolvaran::test_support {

// Stands in for what the tray's actions and loop reach outside themselves, so a test can drive
// them and read what they did from the lists and flags here. deps() wires the fakes up, context()
// serves a single action and loop() a whole tray, over the same shared state and run flag. The
// callbacks capture this harness and read its fields when called, so it must stay in place and
// outlive them, and a test may change a field after deps().
struct TrayHarness {
  TempDir dir;
  std::shared_ptr<tray::TrayShared> shared = tray::TrayShared::make();
  tray::RunFlag run = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(true);
  FakeStatusHost host;
  FakeDialogs dialogs;
  platform::FakeOpener opener;
  clock::ManualSource clocks{1'800'000'000.0, 1000.0};
  brand::BrandPack brand = config::brand_pack();

  bool panel_running = false;
  std::vector<std::string> panel_starts;  // each start's extra argument, "" for none
  std::vector<std::pair<std::string, std::string>> notices;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> executable;
  std::vector<std::vector<std::string>> detached;
  int enrolments = 0;

  tray::TrayDeps deps() {
    tray::PanelControl panel;
    // A panel that ended by itself is played by setting panel_running to false; the slot then
    // loses its pid at the next question.
    panel.is_open = [this](tray::panel::PanelSlot& slot) {
      if (slot.pid && !panel_running) slot.pid.reset();
      return slot.pid.has_value();
    };
    panel.open = [this](tray::panel::PanelSlot& slot, const StateDir&, const brand::BrandPack&,
                        std::optional<std::string_view> extra) {
      panel_starts.emplace_back(extra.value_or(""));
      // A made-up number that marks the slot as taken; kill clears it and signals no process.
      slot.pid = 4242;
      panel_running = true;
    };
    panel.kill = [this](tray::panel::PanelSlot& slot) -> std::expected<void, std::string> {
      slot.pid.reset();
      panel_running = false;
      return {};
    };
    return tray::TrayDeps{
        dialogs,
        opener,
        clocks,
        [this] { return brand; },
        std::move(panel),
        [this](const std::string& title, const std::string& body) { notices.emplace_back(title, body); },
        [this] { return downloads; },
        [](const StateDir&, std::uint32_t) -> reportfile::Result<reportfile::Report> {
          // Even with a good folder the build ends in this error, so no report is written.
          return std::unexpected(reportfile::Error{"no history here"});
        },
        [this] { return executable; },
        [this](const std::vector<std::string>& argv) -> std::expected<void, StartError> {
          detached.push_back(argv);
          return {};
        },
        [this](std::string_view, std::string_view) -> enrol::EnrolResult {
          // Counted before it fails, so a test can tell an attempt from none.
          ++enrolments;
          return std::unexpected(enrol::EnrolError(enrol::EnrolError::Other{"not in tests"}));
        },
        777};
  }

  // A loop on this harness; `panel`: a panel program is installed.
  std::unique_ptr<tray::TrayLoop> loop(bool panel = false, bool opened = false, bool with_host = true) {
    // The run and started flags go in as shared pointers, so a test sees and changes the ones the
    // loop uses. Without a host the loop gets a null pointer and "no display".
    tray::TrayLoop::Setup setup{StateDir(dir.path()), brand.name, shared, run, started, std::thread(), opened,
                                with_host ? &host : nullptr, "no display", deps(), false, panel, {}, {}};
    return std::make_unique<tray::TrayLoop>(std::move(setup));
  }

  // The context the actions run in, with these options.
  tray::panel::PanelSlot slot;
  // Each context is new, but the slot is the harness's, so a panel opened by one action is there
  // for the next.
  tray::ActionContext context(tray::ViewOptions options) {
    return tray::ActionContext{*shared, *run, StateDir(dir.path()), brand.name, options, slot};
  }

  void advance(double seconds) {
    clocks.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
  }
};

}  // namespace tolvaran::test_support
