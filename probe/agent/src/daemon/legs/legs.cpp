// The legs: judging, leg events, withdrawals, leg notices, refused sends and the state word.
#include "tolvaran/agent/daemon/legs/legs.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {
namespace {

// Turns the readings of two legs, local and far, into journal events and notices. On each tick
// step derives the legs' states and passes them to judge, whose watch reports a change; open,
// update and close_recovered then move the leg's event between quiet, outage and closed. The far
// leg is judged only while the local leg can carry it, and a leg left unjudged too long is
// withdrawn. router_out and router_returned carry the router's failure and return across ticks, so
// that a far outage right after it gets its own wording.
constexpr std::string_view local_quiet = "Router stopped answering pings; traffic through it kept working";
constexpr std::string_view far_quiet = "Scored probes went quiet; another instrument on the same path kept answering";
constexpr std::string_view no_internet_yet = "No internet yet";
constexpr std::string_view router_back_body = "The router is back, but nothing past it answers yet.";
constexpr std::string_view brief = "brief interruption, recovered on its own";

// The rows are picked by the numeric value of LegProfile, so their order must follow that enum.
// The fields are filled by position, and two swapped texts would still compile.
constexpr std::array<ProfileTexts, 5> profiles{{
    {OutageLeg::local, EventKind::gateway_quiet, local_quiet, "router unreachable", "Router unreachable",
     "Nothing on the local network is answering.", no_internet_yet, router_back_body, "Local network recovered",
     "The router is answering again.", "Internet back through the router",
     "Traffic flows through the router again; it still does not answer pings.", brief},
    {OutageLeg::local, EventKind::gateway_quiet, local_quiet, "router unreachable", "Phone unreachable",
     "Your phone is not answering.", no_internet_yet, "Your phone is back, but nothing past it answers yet.",
     "Phone reachable again", "Your phone is answering again.", "Internet back through your phone",
     "Traffic flows through your phone again; it still does not answer pings.", brief},
    {OutageLeg::wan, EventKind::icmp_quiet, far_quiet, "router answers, nothing past it does", "No internet",
     "The router answers but nothing past it does — the fault is on the ISP side.", no_internet_yet, router_back_body,
     "Internet recovered", "Replies from the internet again.", "Internet recovered",
     "Replies from the internet again.", brief},
    {OutageLeg::wan, EventKind::icmp_quiet, far_quiet, "router answers, nothing past it does", "No internet",
     "Your phone answers, but nothing past it does.", no_internet_yet,
     "Your phone is back, but nothing past it answers yet.", "Internet recovered", "Replies from the internet again.",
     "Internet recovered", "Replies from the internet again.", brief},
    {OutageLeg::tunnel, EventKind::icmp_quiet, far_quiet, "VPN tunnel silent; the router answered",
     "No connection through the VPN", "The router answers; the tunnel or its server does not.", no_internet_yet,
     router_back_body, "VPN connection recovered", "Replies through the tunnel again.", "VPN connection recovered",
     "Replies through the tunnel again.", "Brief interruption through the VPN, recovered on its own"},
}};

// How long an outage waits before its notice, and the silence that turns quiet into an outage.
constexpr double confirm_s = 5.0;
// Counted from pending_since, the first update that finds no recent reply.
constexpr double silence_s = 4.0;
// How far back a reply from another probe still counts as traffic getting through.
constexpr double recent_s = 4.0;

}  // namespace

const ProfileTexts& profile_texts(LegProfile profile) { return profiles.at(static_cast<std::size_t>(profile)); }

// Copies the profile's texts into the event state. An event already in the journal is not
// rewritten, but its later notices use the new profile's texts.
void Leg::set_profile(LegProfile p) {
  profile = p;
  const ProfileTexts& t = texts();
  event.leg_name = t.leg_name;
  event.plain_kind = t.quiet_kind;
  event.plain_detail = t.quiet_detail;
  event.outage_detail = t.outage_detail;
  event.down_notices = {leg::Notice{std::string(t.outage_title), std::string(t.outage_body)},
                        leg::Notice{std::string(t.returned_title), std::string(t.returned_body)}};
  event.back_notices = {leg::Notice{std::string(t.recovery_title), std::string(t.recovery_body)},
                        leg::Notice{std::string(t.back_title), std::string(t.back_body)}};
}

// For the far leg the VPN outranks the hotspot: with both true, local becomes local_hotspot and
// far becomes tunnel.
void Legs::set_profiles(bool hotspot, bool vpn) {
  local.set_profile(hotspot ? LegProfile::local_hotspot : LegProfile::local);
  far.set_profile(vpn ? LegProfile::tunnel : hotspot ? LegProfile::wan_hotspot : LegProfile::wan);
}

void Legs::post_notice(std::string_view title, std::string_view body, double now, bool trouble) {
  if (trouble) {
    daemon_log()->warn("NOTIFY {}: {}", title, body);
  } else {
    daemon_log()->info("NOTIFY {}: {}", title, body);
  }
  notice_log.push_back(LegNotice{std::string(title), std::string(body), now, trouble});
}

// The local leg can carry the far one if the router replied, or if its watch is down without an
// outage being open, as with a router that ignores pings while traffic still passes. A missing
// state alone does not rule it out.
bool Legs::local_usable(const std::optional<LegState>& local_state) const {
  if (local_state && local_state->replied) return true;
  return local.watch.down.has_value() && !local.outage();
}

// Ends an event because measuring stopped, not because the leg recovered, so no notice is posted.
// The journal detail is derived from the open event and must be read before the fields are reset.
void Legs::withdraw(store::Store& store, Leg& leg, double at, Withdrawal reason) {
  if (leg.event.open_event) {
    journal_withdraw(store, *leg.event.open_event, at, withdrawn_detail(leg.event.open_detail(), reason));
  }
  leg.event.open_event.reset();
  leg.event.open_kind.reset();
  leg.event.notice_at.reset();
  leg.event.pending_since.reset();
  leg.event.notified = false;
  leg.event.router_back = false;
}

// Opens a quiet event if something else answered, otherwise an outage. The event starts at t,
// which may lie in the past, while the notice delay runs from now: down since 100 and opened at
// 104 gives a notice no earlier than 109.
void Legs::open(store::Store& store, Leg& leg, double t, double now, bool internet_answered, bool router_back) {
  // A leg holds one event at a time; one left over is withdrawn first, so its journal row does not
  // stay open.
  if (leg.event.open_event) withdraw(store, leg, now, Withdrawal::stopped_measuring);
  const ProfileTexts& texts = leg.texts();
  leg.event.notice_at.reset();
  leg.event.notified = false;
  leg.event.router_back = false;
  if (internet_answered) {
    leg.event.open_event = journal_open(store, t, texts.quiet_kind, Severity::warn, texts.leg_name, texts.quiet_detail);
    if (leg.event.open_event) leg.event.open_kind = texts.quiet_kind;
    // A quiet event sets no notice_at, so the user is not disturbed by it.
    return;
  }
  const std::string_view detail = router_back ? router_returned_detail : texts.outage_detail;
  leg.event.open_event = journal_open(store, t, EventKind::outage, Severity::critical, texts.leg_name, detail);
  // If the journal gave no id, neither the kind nor the notice time is set, and no notice can
  // follow for an event that was not recorded.
  if (!leg.event.open_event) return;
  leg.event.open_kind = EventKind::outage;
  leg.event.notice_at = now + confirm_s;
  leg.event.router_back = router_back;
}

void Legs::close_recovered(store::Store& store, Leg& leg, double now) {
  if (leg.event.open_event) journal_close(store, *leg.event.open_event, now);
  // Recovery is told only if the outage was. One that ends before its notice came due closes
  // silently. This test must come before the resets below, which clear what it reads.
  if (leg.outage() && leg.event.notified) post_notice(leg.texts().recovery_title, leg.texts().recovery_body, now, false);
  leg.event.open_event.reset();
  leg.event.open_kind.reset();
  leg.event.notice_at.reset();
  leg.event.pending_since.reset();
  leg.event.notified = false;
  leg.event.router_back = false;
}

void Legs::disruption(store::Store& store, const Leg& leg, double start, double end) {
  const ProfileTexts& texts = leg.texts();
  const auto id =
      journal_open(store, start, EventKind::disruption, Severity::warn, texts.leg_name, texts.disruption_detail);
  // The journal row lasts at least one second: a blip from 100.0 to 100.3 is closed at 101.0,
  // while the log line still gives 0.3 s.
  if (id) journal_close(store, *id, std::max(end, start + 1.0));
  daemon_log()->info("disruption on {}: {:.1f} s", word(event_leg(texts.leg_name)), end - start);
}

// Runs while the watch stays down and moves the event between its two kinds. Replies seen
// elsewhere turn an outage into quiet; lasting silence turns quiet into an outage.
void Legs::update(store::Store& store, Leg& leg, double now, bool recent) {
  if (recent) {
    // Any recent reply restarts the silence count, so scattered replies keep a quiet event from
    // becoming an outage.
    leg.event.pending_since.reset();
    if (!leg.outage()) return;
    // Kept in a local because open clears the flag before the event goes on as quiet.
    const bool notified = leg.event.notified;
    journal_close(store, *leg.event.open_event, now);
    leg.event.open_event.reset();
    leg.event.open_kind.reset();
    if (notified) post_notice(leg.texts().back_title, leg.texts().back_body, now, false);
    open(store, leg, now, now, true, false);
    return;
  }
  if (!leg.event.pending_since) leg.event.pending_since = now;
  if (leg.quiet() && now - *leg.event.pending_since >= silence_s) {
    // The quiet event closes and the outage opens at the moment the silence began, so the two rows
    // meet without gap or overlap. With pending_since at 200, the change comes at 204, both rows
    // use 200, and the notice is due at 209.
    const double from = *leg.event.pending_since;
    journal_close(store, *leg.event.open_event, from);
    leg.event.open_event.reset();
    leg.event.open_kind.reset();
    open(store, leg, from, now, false, false);
    return;
  }
  if (leg.outage() && !leg.event.notified && leg.event.notice_at && now >= *leg.event.notice_at) {
    // Set before posting, so the notice goes out once per outage.
    leg.event.notified = true;
    const ProfileTexts& texts = leg.texts();
    if (leg.event.router_back) {
      post_notice(texts.returned_title, texts.returned_body, now, true);
    } else {
      post_notice(texts.outage_title, texts.outage_body, now, true);
    }
  }
}

// Feeds one state to the leg's watch and acts on the change it reports. With no change and the leg
// still down, update decides whether the event must change kind.
void Legs::judge(store::Store& store, Leg& leg, const LegState& state, const LegReading& r,
                 const ReplyBetween& replies, bool is_far, bool& far_recovered) {
  const double now = r.now;
  const std::optional<LegChange> change = leg.watch.sample(state, now);
  if (change == LegChange::Down) {
    // The watch may date the failure earlier than this tick. The event starts there, and replies
    // are looked for from there on.
    const double since = leg.watch.down.value_or(now);
    const bool answered = replies(since, now);
    bool router_back = false;
    if (is_far) {
      // The router's return is used up by the first far Down after it, whether or not it fits, so
      // it cannot colour a later outage.
      const std::optional<double> returned = std::exchange(router_returned, std::nullopt);
      // The special wording needs silence that began no later than the router's return, no reply
      // from any other instrument, and the wan leg; through a tunnel the ordinary text is used.
      router_back = returned && *returned >= since && !answered && leg.texts().leg_name == OutageLeg::wan;
    }
    open(store, leg, since, now, answered && !router_back, router_back);
  } else if (change == LegChange::Up) {
    close_recovered(store, leg, now);
    if (is_far) far_recovered = true;
  } else if (change == LegChange::Blip) {
    // The blip is taken out of the watch in either case, but recorded only if nothing else replied
    // during it. Otherwise the probe was quiet while the path worked.
    if (const auto blip = std::exchange(leg.watch.blip, std::nullopt); blip && !replies(blip->first, blip->second)) {
      disruption(store, leg, blip->first, blip->second);
    }
  } else if (leg.watch.down) {
    // The window reaches one second past now, so a reply stamped slightly ahead of this tick still
    // counts.
    update(store, leg, now, replies(now - recent_s, now + 1.0));
  }
}

// Must run before judge on the same tick: it restarts a withdrawn watch and sets router_returned,
// both of which judge relies on.
void Legs::note_far_leg_judged(double now, double awake) {
  if (far.withdrawn) {
    far.withdrawn = false;
    const bool was_out = std::exchange(router_out, false);
    far.restart(now);
    if (was_out) {
      far.watch.quiet_until = now;  // no grace: the router's return is the moment to judge from
      router_returned = now;
    }
  }
  far.judged = now;
  far.judged_awake = awake;
}

// Returns true when the far leg recovered on this tick. The local leg is handled first because its
// result decides whether the far one may be judged.
bool Legs::step(store::Store& store, const LegReading& r) {
  bool far_recovered = false;
  const double now = r.now;
  const std::optional<LegState> local_state = leg::leg_state(r.router, now);
  const std::optional<LegState> far_state = leg::leg_state(r.internet, now);

  // Before watching resumes only recoveries are taken; both legs count as judged.
  if (!r.resumed) {
    // A reply does not close the local event while sends to the router are blocked.
    if (local.event.open_event && !r.router_blocked && local_state && local_state->replied) {
      close_recovered(store, local, now);
    }
    if (far.event.open_event && far_state && far_state->replied) {
      close_recovered(store, far, now);
      far_recovered = true;
    }
    if (local.withdrawn) {
      local.withdrawn = false;
      local.restart(now);
    }
    // Refreshing the judged times here keeps the pause before watching resumes from counting as
    // probe silence, which would withdraw the legs on the first resumed tick.
    local.judged = now;
    local.judged_awake = r.awake;
    note_far_leg_judged(now, r.awake);
    return far_recovered;
  }

  // The local leg.
  if (local_state) {
    if (local.withdrawn) {
      local.withdrawn = false;
      local.restart(now);
    }
    local.judged = now;
    local.judged_awake = r.awake;
    // Silence is measured on r.awake, not on now, against the value kept when the leg was last
    // judged.
    judge(store, local, *local_state, r, r.any_reply, false, far_recovered);
  } else if (!local.withdrawn && local.judged && r.awake - local.judged_awake > leg_silence_s) {
    // The event ends at the last time the leg was judged, since nothing is known of it after that.
    const double at = *local.judged;
    withdraw(store, local, at, r.router_blocked ? Withdrawal::could_not_send : Withdrawal::probes_silent);
    local.restart(at);
    local.withdrawn = true;
  }

  // The far leg, judged only while the local leg can carry it.
  const bool usable = local_usable(local_state);
  if (far_state && usable) {
    note_far_leg_judged(now, r.awake);
    judge(store, far, *far_state, r, r.internet_reply, true, far_recovered);
    return far_recovered;
  }
  const bool local_reads_down = local_state && !local_state->replied;
  // Remembered until the far leg is judged again, when note_far_leg_judged turns it into
  // router_returned.
  router_out = local_reads_down && local.outage();
  if (!far.withdrawn && far.judged && r.awake - far.judged_awake > leg_silence_s) {
    // The reason names the nearest cause: a usable local leg points to the far probes themselves,
    // a silent router outranks them, and with no local reading the blame falls on the router's
    // probes.
    Withdrawal reason = Withdrawal::probes_silent;
    if (usable) {
      reason = r.internet_blocked ? Withdrawal::could_not_send : Withdrawal::probes_silent;
    } else if (local_reads_down) {
      reason = Withdrawal::router_silent;
    } else {
      reason = r.router_blocked ? Withdrawal::could_not_send : Withdrawal::probes_silent;
    }
    const double at = *far.judged;
    withdraw(store, far, at, reason);
    far.restart(at);
    far.withdrawn = true;
  }
  return far_recovered;
}

// With judged empty, step cannot withdraw a leg again until a new state has been judged.
void Legs::reset(store::Store& store, double at) {
  for (Leg* leg : {&local, &far}) {
    withdraw(store, *leg, at, Withdrawal::stopped_measuring);
    leg->restart(at);
    leg->judged.reset();
    leg->judged_awake = 0.0;
    leg->withdrawn = false;
  }
  router_out = false;
  router_returned.reset();
}

// ---- refused sends ----

bool all_sends_refused(const SendState& router, std::span<const SendState> instruments) {
  // A refusal for lack of permission does not count, since it says nothing about the network.
  auto refused = [](const SendState& s) { return s.has_probe && s.blocked && !s.blocked->error.for_permission(); };
  if (!refused(router)) return false;
  std::size_t counted = 0;
  for (const SendState& s : instruments) {
    // Instruments that merely observe, or have no probe, neither prove nor disprove a refusal. If
    // none is left to count, the answer is false even with the router's sends refused.
    if (s.observed || !s.has_probe) continue;
    if (!refused(s)) return false;
    ++counted;
  }
  return counted > 0;
}

std::vector<BlockedProbe> blocked_probes(std::span<const probe::ProbeHandle* const> probes) {
  std::vector<BlockedProbe> out;
  for (const probe::ProbeHandle* handle : probes) {
    if (handle == nullptr) continue;
    const probe::ProbeControl& control = handle->control();
    // Where refusals count as lost they already show up as loss, so listing them as blocked too
    // would report them twice.
    if (control.refusals_count_as_lost()) continue;
    if (auto blocked = control.blocked()) {
      out.push_back(BlockedProbe{handle->key(), handle->description(), blocked->error.text, blocked->since});
    }
  }
  return out;
}

// ---- the state word ----

StateWord leg_state_word(const StateFacts& f, const Legs& legs) {
  // The order of the tests is the precedence: a captive portal hides a local outage, and a local
  // outage hides a far one, as the far leg depends on it.
  if (f.paused) return StateWord::paused;
  if (f.route_usable) {
    if (!f.has_route) return StateWord::no_route;
    if (f.all_sends_refused && !f.refusals_as_lost) return StateWord::no_route;
    if (f.captive) return StateWord::captive;
    if (legs.local.outage()) return StateWord::local_down;
    if (legs.far.outage()) return down_state(legs.far.texts().leg_name);
    return StateWord::ok;
  }
  // Without a usable route, an outage on the local leg is still worth naming while Wi-Fi is
  // associated; otherwise there is simply no route.
  if (f.wifi_associated && legs.local.outage()) return StateWord::local_down;
  return StateWord::no_route;
}

}  // namespace tolvaran::agent
