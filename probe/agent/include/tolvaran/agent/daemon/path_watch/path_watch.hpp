// Thread: called only on the daemon's measuring thread.
// What the probes say about the path, as a part of the daemon that owns its state: the two legs
// (router, and past it) with their outages and notices, whether refused sends count as lost
// samples, failing name lookups with their diagnosis, the reach check that finds sign-in pages
// and public addresses, and the watch over part of the internet being unreachable.
//
// Every tick that measures runs its five steps in this order: refused sends, legs and outages,
// failing lookups, the reach check, part of the internet unreachable. The rows of the captive
// portal and of the unreachable part are the journal's (`OpenEvents`); this part decides when
// they open and close. What it needs of the rest of the daemon it reads through a `PathView`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/daemon/legs/legs.hpp"
#include "tolvaran/agent/daemon/network_events/network_events.hpp"
#include "tolvaran/agent/daemon/open_events/open_events.hpp"
#include "tolvaran/agent/daemon/probe_set/probe_set.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/partial.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::agent {

// The rest of the daemon as the path watches see it.
class PathView {
 public:
  virtual ~PathView() = default;
  virtual store::Store& store() = 0;
  // The worker of the reach check and of the lookup diagnosis.
  virtual CheckRunner& checks() = 0;
  // The host whose trace page the reach check asks.
  virtual const std::string& speed_test_host() const = 0;
  virtual const ProbeSet& probes() const = 0;
  // The journal's open rows: the captive portal and the unreachable part are opened and closed
  // there.
  virtual OpenEvents& events() = 0;
  // The awake clock of this tick.
  virtual double awake_now() const = 0;
  virtual bool paused() const = 0;
  // The route is on Wi-Fi and the link watch sees it associated.
  virtual bool wifi_associated() const = 0;
  // Whether the wall clock has reached the time watching resumed, and that time (none before
  // any gap).
  virtual bool watching_resumed(double now) const = 0;
  virtual std::optional<double> watching_since() const = 0;
  // The identity of the network in use; none before one is taken.
  virtual std::optional<std::string> network() const = 0;
  // The reach check read a public address.
  virtual void public_addr_read(const wire::PublicAddr& addr, double now) = 0;
};

// Every probe's sends refused: the router probe and every non-observed internet and edge probe
// (at least one) blocked, none of them for lack of permission.
bool all_sends_refused(const ProbeSet& probes);
// The router's, then the internet and edge probes' blocked sends that are not counted as lost.
std::vector<BlockedProbe> blocked_probes(const ProbeSet& probes);
// For each internet slot of a destination group, what part-of-the-internet judging reads of it.
std::vector<partial::Destination> part_observations(const ProbeSet& probes, double now);

class PathWatch {
 public:
  // ---- the tick's steps, in their order ----
  // Refused sends count as lost samples while every send is refused with the Wi-Fi associated
  // (no network rather than a block); every probe follows the flag.
  void refused_sends(PathView& view);
  // The legs judge the samples of the last 12 s; a far leg that recovered starts the reach check
  // over.
  void legs_and_outages(PathView& view, double now);
  // The first dns instrument's lookups: a run of failures opens "dns-failing" and a diagnosis.
  void failing_lookups(PathView& view, double now);
  // The reach check while some internet instrument answers: started when due, its answer taken,
  // the captive rule decided; the captive row follows.
  void reach_checks(PathView& view, double now);
  // At most once a second: part of the internet unreachable opens or closes its row.
  void part_unreachable(PathView& view, double now);

  // ---- what the rest of the daemon asks ----
  // Paused, no route, captive, local down, tunnel down, wan down or ok.
  StateWord state_word(const ProbeSet& probes, bool paused, bool wifi_associated) const;
  bool captive() const { return reach_.captive; }
  // An outage on the router's leg or the far leg.
  bool outage() const { return legs_.local.outage() || legs_.far.outage(); }
  const Legs& legs() const { return legs_; }
  const LookupWatch& lookups() const { return lookups_; }
  const ReachCheck& reach() const { return reach_; }
  // The leg notices not yet taken by the desktop notices.
  std::vector<LegNotice>& leg_notices() { return legs_.notice_log; }

  // ---- what the rest of the daemon tells ----
  // The legs restart; their open events are withdrawn at `at`.
  void reset_legs(store::Store& store, double at) { legs_.reset(store, at); }
  // The far leg counts as judged at `now`.
  void note_far_leg_judged(double now, double awake) { legs_.note_far_leg_judged(now, awake); }
  // A phone hotspot and a sighted VPN choose the legs' words.
  void set_profiles(bool hotspot, bool vpn) { legs_.set_profiles(hotspot, vpn); }
  // The reach check starts over: a fresh public address is asked at the next step.
  void reset_reach() { reach_.reset(); }
  // The outcome of an upload to the sink, for judging part of the internet.
  void note_upload(const std::optional<std::string>& network, partial::UploadReach reach, double now) {
    part_watch_.note_upload(network, reach, now);
  }
  // Watching ended at `at`: failing lookups end, the captive row closes, the reach check starts
  // over and an open unreachable part is closed as withdrawn. The legs are reset apart.
  void end_watching(PathView& view, double at);
  // The router's return, the reach check's and the diagnosis' times move with a clock step.
  void shift_wall(const WallShift& shift);

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  void close_captive(PathView& view, double at);
  void close_part(PathView& view, bool withdraw, double at);

  Legs legs_;
  bool refusals_as_lost_ = false;  // refused sends count as lost samples
  LookupWatch lookups_;
  ReachCheck reach_;
  partial::PartWatch part_watch_;
};

}  // namespace tolvaran::agent
