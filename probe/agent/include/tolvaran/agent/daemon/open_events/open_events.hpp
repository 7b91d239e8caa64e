// Thread: called only on the daemon's measuring thread.
// The network events the journal holds open, as a part of the daemon that owns them: no route, a
// captive portal, part of the internet unreachable, the VPN in use and the phone hotspot with its
// label, each with the stored row it opened; and the pacing of the part-unreachable pass.
//
// The rules that decide when an event opens (the route, the legs, the reach check) are the
// daemon's; this part opens and closes the rows in the store, never two of a kind at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent {

// An event row the journal holds open: its id and when it began.
struct OpenEvent {
  std::int64_t id = 0;
  double opened = 0.0;
};

class OpenEvents {
 public:
  static constexpr double part_pass_s = 1.0;

  // ---- no route ----
  bool no_route_open() const { return no_route_.has_value(); }
  // Opens the no-route row at `at` (store failures are logged).
  void open_no_route(store::Store& store, double at);
  // Closes it at `now` (not before it began).
  void close_no_route(store::Store& store, double now);

  // ---- captive portal ----
  bool captive_open() const { return captive_.has_value(); }
  void open_captive(store::Store& store, double at);
  void close_captive(store::Store& store, double at);

  // ---- part of the internet unreachable ----
  // Whether the part pass runs at `now`: at most once a second; a pass counts as run.
  bool part_pass_due(double now);
  const std::optional<OpenEvent>& part() const { return part_; }
  // Opens the row at `start` (whole seconds) unless one is open.
  void open_part(store::Store& store, double start, std::string_view group);
  // Closes it at `at` (not before it began); `withdraw`: measuring stopped, so the row says so.
  void close_part(store::Store& store, bool withdraw, double at);

  // ---- the VPN in use ----
  const std::optional<OpenEvent>& vpn() const { return vpn_; }
  // Opens the VPN row at `now` with `detail` unless one is open.
  void open_vpn(store::Store& store, const std::string& detail, double now);
  void close_vpn(store::Store& store, double now);

  // ---- the phone hotspot ----
  const std::optional<std::string>& tether_label() const { return tether_label_; }
  // The hotspot seen on the route now (none: no hotspot): a new label closes the old row; a row is
  // opened for the label unless one is. True when the label changed.
  bool tether(store::Store& store, const std::optional<std::string>& label, double now);
  void close_tether(store::Store& store, double at);

  // ---- when watching ends ----
  // The no-route row closes at `at` (not before it began) saying that measuring stopped.
  void withdraw_no_route(store::Store& store, double at);
  // The next part pass runs at once.
  void restart_part_pass() { last_part_pass_.reset(); }

  // The part pass's pacing moves with a clock step; the open rows' starts do not: they are the
  // start times of stored rows, and the step's end of watching closes those rows at the previous
  // tick's time on the same clock.
  void shift_wall(const WallShift& shift) { shift(last_part_pass_); }

 private:
  std::optional<OpenEvent> no_route_;
  std::optional<std::int64_t> captive_;
  std::optional<OpenEvent> part_;
  std::optional<OpenEvent> vpn_;
  std::optional<std::string> tether_label_;  // the hotspot seen; its row below when journalled
  std::optional<std::int64_t> tether_;
  std::optional<double> last_part_pass_;
};

}  // namespace tolvaran::agent
