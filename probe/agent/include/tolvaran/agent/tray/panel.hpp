// Starting the panel program, `tolvaran-panel`, installed beside the agent's executable. The tray
// keeps the one panel process it started last in a `PanelSlot` and asks `is_open` before it
// starts another. The panel learns what it needs from its command line and the brand variables
// of its environment; every other variable with the product's prefix is taken out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/config/brand.hpp"

namespace tolvaran::tray::panel {

inline constexpr std::string_view program_name = "tolvaran-panel";

// The panel beside `executable`: counted only when it is a regular file with at least one
// execute bit. Logs (debug) what it found. None without an executable.
std::optional<std::filesystem::path> find_panel(const std::optional<std::filesystem::path>& executable);

// `find_panel` of this program, found once per process on first use (from any thread) and kept:
// a panel installed later is seen after a restart.
std::optional<std::filesystem::path> panel_path();

// The tray's handle of the panel it started last: its process id, or empty. Used on the main
// thread only.
struct PanelSlot {
  std::optional<int> pid;
};

// Whether the panel in the slot still runs. An exited panel is reaped and the slot emptied; when
// the system cannot tell, a warning is logged and the slot emptied too.
bool is_open(PanelSlot& slot);

// The environment the panel gets: `environment` ("NAME=value" texts, as `environ`) less every
// variable whose name begins with "TOLVARAN_", then the brand's variables: the name and slug
// always, the tagline and website when not blank, the home services (a compact JSON array) when
// the brand has a usable one.
std::vector<std::string> panel_environment(char* const* environment, const brand::BrandPack& brand);

// The home services variable's value: "[{"region":…,"url":…,"zones":[…]},…]", "zones" left out
// for a service without zones; none when there is no usable service.
std::optional<std::string> home_services_json(const brand::BrandPack& brand);

// Starts `panel` (none: a warning, nothing started) with "--state-dir DIR" and `extra` when
// given ("--download"), standard input on the null device, the agent's standard output and
// error, and `panel_environment` of this process. On success the slot holds the new panel and a
// panel it held before is handed to a thread that reaps it once it ends; on failure the slot
// keeps what it had. Callers ask `is_open` first.
void open_program(PanelSlot& slot, const std::optional<std::filesystem::path>& panel,
                  const StateDir& state_dir, const brand::BrandPack& brand,
                  std::optional<std::string_view> extra = std::nullopt);

// `open_program` with `panel_path()`.
void open(PanelSlot& slot, const StateDir& state_dir, const brand::BrandPack& brand,
          std::optional<std::string_view> extra = std::nullopt);

}  // namespace tolvaran::tray::panel
