// Everything the status item says in words, computed from one snapshot: the tooltip, the menu
// rows with their kind and enabled state, the score at the top and the two update flags. The
// tray's loop calls `view` on each fresh copy and rebuilds its menu only when the view changed;
// the daemon calls the same functions for the tray section of live.json (the tooltip of a view
// with every option off, and the wide status lines). All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::tray {

// The kinds of menu rows, in this order; their words name them in the menu's ids.
enum class RowKind : std::uint8_t {
  score,
  compatibility,
  experience,
  hop_near,
  hop_isp,
  hop_internet,
  round_trip,
  spark,
  updated,
  checking,
  enrol,
  panel,
  download_report,
  open,
  pause,
  resume,
  update,
  leave,
  about,
  quit,
  allow_router,
};
inline constexpr json::Words<RowKind, 21> row_kind_words{
    {"score", "compatibility", "experience", "hop-near", "hop-isp", "hop-internet", "round-trip", "spark", "updated",
     "checking", "enrol", "panel", "download-report", "open", "pause", "resume", "update", "leave", "about", "quit",
     "allow-router"}};
constexpr const auto& json_words(RowKind) { return row_kind_words; }

struct TrayRow {
  std::string text;
  bool enabled = false;
  RowKind kind = RowKind::experience;

  friend bool operator==(const TrayRow&, const TrayRow&) = default;
};

struct TrayView {
  std::optional<std::int64_t> score;  // the index shown in the score row
  std::string tooltip;                // lines joined by a line feed
  std::vector<TrayRow> rows;          // in menu order
  bool update_required = false;       // as the snapshot says
  bool update_available = false;      // a notice names a version newer than this agent's

  friend bool operator==(const TrayView&, const TrayView&) = default;
};

// What the host offers and how it draws the menu.
struct ViewOptions {
  bool score_row = false;         // the score row heads the menu; a needed update row moves to the top
  bool updater = false;           // an updater program is present: the update row may self-update
  bool enrol_row = false;         // "Enter link or code" while not enrolled
  bool leave_row = false;         // "Leave this service" while enrolled
  bool panel = false;             // a panel program is present: "Show details", an enabled score row
  bool about_row = false;         // the version in an about row above a plain "Quit"
  bool allow_router_row = false;  // "Allow router access…" while the router probes are refused
  bool wide_menu = false;         // the menu is as wide as its widest row

  friend bool operator==(const ViewOptions&, const ViewOptions&) = default;
};

// The tooltip, the rows and the flags for the brand named `brand_name`.
TrayView view(const TraySnapshot& s, std::string_view brand_name, const ViewOptions& options);

// The information rows: the short verdict, the agent's update line, "Checking speed…", the hops,
// the round trip and the sparkline.
std::vector<std::pair<RowKind, std::string>> status_lines(const TraySnapshot& s, bool wide);

// "Round trip 12.3 ms · loss 0.5%"; unless `wide`, shortened to fit the menu budget.
std::string round_trip_line(const TraySnapshot& s, bool wide);

// The last hour's blocks line and its caption.
struct Sparkline {
  std::string blocks;
  std::string caption;

  friend bool operator==(const Sparkline&, const Sparkline&) = default;
};
Sparkline sparkline(const TraySnapshot& s);

// A leg's figure: one decimal below 10, none from 10 up, "—" when absent.
std::string hop_ms(std::optional<double> ms);

// "…" and the last 6 characters of a device id (the whole id when shorter).
std::string device_tail(std::string_view device_id);

}  // namespace tolvaran::tray
