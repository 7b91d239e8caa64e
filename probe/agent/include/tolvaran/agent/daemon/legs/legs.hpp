// Thread: called only on the daemon's measuring thread.
// The two legs of the path: the local leg (this computer to the router) and the far leg (past the
// router: the internet, or the VPN tunnel while one is sighted). Every tick the daemon hands the
// legs what the probes saw (`LegReading`); each leg's `LegWatch` decides down, up or blip, and the
// legs turn that into journal events (outage, quiet, disruption) and leg notices.
//
// A leg whose samples stop for more than 6 s of awake time is withdrawn once: its open event is
// closed with a reason instead of being left open, and its watcher starts over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/daemon/open_events/journal.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/leg.hpp"
#include "tolvaran/model/series.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::agent {

// Which words a leg speaks with.
enum class LegProfile : std::uint8_t { local, local_hotspot, wan, wan_hotspot, tunnel };

struct ProfileTexts {
  OutageLeg leg_name;
  EventKind quiet_kind;
  std::string_view quiet_detail;
  std::string_view outage_detail;
  std::string_view outage_title;
  std::string_view outage_body;
  std::string_view returned_title;
  std::string_view returned_body;
  std::string_view recovery_title;
  std::string_view recovery_body;
  std::string_view back_title;
  std::string_view back_body;
  std::string_view disruption_detail;
};
const ProfileTexts& profile_texts(LegProfile profile);

// The detail of a far outage that opens while the router has just come back.
inline constexpr std::string_view router_returned_detail = "internet not back yet after the router returned";

// A leg notice, waiting for the desktop notices to take it.
struct LegNotice {
  std::string title;
  std::string body;
  double at = 0.0;
  bool trouble = false;
  friend bool operator==(const LegNotice&, const LegNotice&) = default;
};

// One leg: its watcher, its event record and when it was last judged.
struct Leg {
  explicit Leg(LegProfile p) { set_profile(p); }

  LegWatch watch;
  // `open_event` the open event's id, `open_kind` its kind, `notice_at` when an outage's notice is
  // due, `pending_since` since when nothing past the leg answered, `notified`, `router_back`.
  LegArbiter event;
  LegProfile profile = LegProfile::local;
  std::optional<double> judged;  // wall time the leg was last judged
  double judged_awake = 0.0;     // the awake clock then
  bool withdrawn = false;        // its event was withdrawn as its samples stopped

  void set_profile(LegProfile p);
  const ProfileTexts& texts() const { return profile_texts(profile); }
  bool outage() const { return event.real_outage(); }
  bool quiet() const { return event.open_kind && !event.real_outage(); }
  // The leg's watcher restarts at `at`, with its 30-second grace.
  void restart(double at) { watch.restart(at); }
};

// Replies seen of a set of instruments: whether one came with from <= time < to.
using ReplyBetween = std::function<bool(double from, double to)>;

// What one tick hands the legs.
struct LegReading {
  double now = 0.0;
  double awake = 0.0;  // the awake clock at `now`
  std::vector<Sample> router;    // the router's samples of the last 12 s, oldest first
  std::vector<Sample> internet;  // the seated internet instruments' samples of the last 12 s, oldest first
  ReplyBetween any_reply;        // internet and edge instruments
  ReplyBetween internet_reply;   // internet instruments alone
  bool router_blocked = false;   // the router probe exists and its sends are blocked
  bool internet_blocked = false;  // some seated internet instrument has a probe, and every such probe is blocked
  bool resumed = true;           // the watching-resumed time has come
};

// Seconds of samples the legs read, and the awake time without samples that withdraws a leg.
inline constexpr double leg_window_s = 12.0;
inline constexpr double leg_silence_s = 6.0;

class Legs {
 public:
  Leg local{LegProfile::local};
  Leg far{LegProfile::wan};
  bool router_out = false;                 // on the last tick the far leg was not judged, the router was out
  std::optional<double> router_returned;   // when the far leg was judged again after the router was out
  std::vector<LegNotice> notice_log;       // leg notices not yet taken

  // One tick. True when the far leg recovered (the reach check starts over).
  bool step(store::Store& store, const LegReading& reading);
  // Withdraws each open leg event (reason 0) at `at`; both watchers restart at `at` with their
  // grace; judged times, withdrawn marks, the router-out note and router-returned mark cleared.
  void reset(store::Store& store, double at);
  // The far leg counts as judged at `now`.
  void note_far_leg_judged(double now, double awake);
  // Logs "NOTIFY {}: {}" and keeps the notice.
  void post_notice(std::string_view title, std::string_view body, double now, bool trouble);
  // Hotspot and VPN choose the words: the local leg speaks of a phone on a hotspot; the far leg
  // is the tunnel while a VPN is sighted.
  void set_profiles(bool hotspot, bool vpn);

  // Whether the local leg can carry a judgement of the far leg at `now`.
  bool local_usable(const std::optional<LegState>& local_state) const;

 private:
  void judge(store::Store& store, Leg& leg, const LegState& state, const LegReading& r, const ReplyBetween& replies,
             bool is_far, bool& far_recovered);
  void open(store::Store& store, Leg& leg, double t, double now, bool internet_answered, bool router_back);
  void close_recovered(store::Store& store, Leg& leg, double now);
  void disruption(store::Store& store, const Leg& leg, double start, double end);
  void update(store::Store& store, Leg& leg, double now, bool recent);
  void withdraw(store::Store& store, Leg& leg, double at, Withdrawal reason);
};

// ---- refused sends ----

// One probe's sends as the refusal rules see them.
struct SendState {
  bool has_probe = false;
  std::optional<probe::Blocked> blocked;
  bool observed = false;
};
// Every probe's sends refused: the router probe exists and is blocked, and every non-observed
// instrument with a probe is blocked (at least one), none of them for lack of permission.
bool all_sends_refused(const SendState& router, std::span<const SendState> instruments);

// One blocked probe for the tray.
struct BlockedProbe {
  std::string key;
  std::string description;
  std::string refusal;
  double since = 0.0;
  friend bool operator==(const BlockedProbe&, const BlockedProbe&) = default;
};
// The probes whose sends are blocked while their refusals are not counted as lost, in the order
// given.
std::vector<BlockedProbe> blocked_probes(std::span<const probe::ProbeHandle* const> probes);

// ---- the state word ----

struct StateFacts {
  bool paused = false;
  bool route_usable = false;
  bool has_route = false;
  bool all_sends_refused = false;
  bool refusals_as_lost = false;
  bool captive = false;
  bool wifi_associated = false;  // the route is on Wi-Fi, associated and not disassociated
};
// Paused, no route, captive, local down, tunnel down, wan down or ok.
StateWord leg_state_word(const StateFacts& facts, const Legs& legs);

}  // namespace tolvaran::agent
