// Failing name lookups with their diagnosis.
#include "tolvaran/agent/daemon/network_events/lookup_watch.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/open_events/journal.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"
#include "tolvaran/core/record/verdict.hpp"

namespace tolvaran::agent {
namespace {

namespace dc = probe::dns_check;

}  // namespace

// Keeps one dns-failing event open while name lookups fail and looks for the cause. step feeds the
// samples to fail_watch, whose changes open or close the event; while it is open, diagnose runs
// one check at a time through job and holds the latest finding, which becomes the event's detail
// at closing. Checks start at least lookup_check_every_s apart, but a last start that lies after
// now, as when the clock was set back, does not hold up the next one.
bool lookup_check_may_start(const std::optional<double>& last_start, double now) {
  return !last_start || now - *last_start >= lookup_check_every_s || *last_start > now;
}

dc::Finding complete_finding(const dc::Diagnosis& diagnosis, const dc::Checked& answer,
                             const std::optional<platform::Route>& route, double now) {
  dc::Finding f;
  f.cause = diagnosis.cause;
  f.resolver = diagnosis.resolver;
  f.addresses = diagnosis.addresses;
  f.at = now;
  const auto own = std::ranges::find_if(answer.own, [&](const dc::Asked& a) { return a.address == diagnosis.resolver; });
  // The tunnel is tested before the gateway, so a resolver that matches both is put down to the
  // VPN. One that matches neither is an ordinary server.
  if (own != answer.own.end() && own->route && vpn::through_tunnel(route, *own->route)) {
    f.whose = dc::Whose::vpn;
    f.interface = own->route->iface;
  } else if (route && route->gateway && *route->gateway == diagnosis.resolver) {
    f.whose = dc::Whose::router;
  } else {
    f.whose = dc::Whose::server;
  }
  return f;
}

// The finding, job and last start are dropped even when no event is open, so the next failure can
// be checked at once.
void LookupWatch::close_event(store::Store& store, double at) {
  const std::optional<dc::Finding> held = std::exchange(finding, std::nullopt);
  job.reset();
  last_start.reset();
  if (!event) return;
  // The id is taken out first, so event is empty afterwards whatever the store answers.
  const std::int64_t id = *std::exchange(event, std::nullopt);
  auto closed = held ? store.close_event_with_detail(id, whole_seconds(at), held->event())
                     : store.close_event(id, whole_seconds(at));
  if (!closed) {
    daemon_log()->error("store: close {} interval: {}", "dns-failing", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "dns-failing", id);
}

void LookupWatch::clear(store::Store& store, double at) {
  // Read before the watch is replaced, which would lose it.
  const bool was_failing = fail_watch.reported;
  fail_watch = probe::FailWatch{};
  if (was_failing) close_event(store, at);
}

void LookupWatch::step(store::Store& store, CheckRunner& checks, const LookupTick& tick) {
  if (!tick.zone) {
    clear(store, tick.now);
    return;
  }
  if (std::ranges::any_of(tick.samples, [](const Sample& s) { return s.rtt.has_value(); })) {
    // Noted before answered_here is asked, so an answer in this very tick already counts for the
    // network.
    answered_on.insert(tick.network);
  }
  const bool here = answered_here(tick.network);
  for (const probe::FailChange& change :
       fail_watch.observe(tick.samples, here, tick.legs_fine, tick.resumed, tick.now)) {
    if (change.kind == probe::FailChange::Kind::ended) {
      close_event(store, change.at);
      continue;
    }
    if (event) continue;
    const std::string& detail = verdict::rules().lookups.event;
    auto id = store.open_event(whole_seconds(change.at), EventKind::dns_failing, Severity::warn, {}, detail);
    if (!id) {
      daemon_log()->error("store: {} interval: {}", "dns-failing", id.error().text());
      // event stays empty when the store refuses, so no diagnosis runs for it.
      continue;
    }
    event = *id;
    daemon_log()->warn("event open: {} {}", "dns-failing", detail);
  }
  if (event) diagnose(store, checks, tick);
}

void LookupWatch::diagnose(store::Store&, CheckRunner& checks, const LookupTick& tick) {
  const double now = tick.now;
  if (!job) {
    if (lookup_check_may_start(last_start, now)) {
      // The zone can be dereferenced because step returns early without one.
      job.emplace(Job<dc::Checked>{checks.lookup_check(*tick.zone), now, {}, nullptr});
      last_start = now;
    }
    return;
  }
  auto polled = poll(job, now, job_limit::lookup_check, OnClosed::wait_for_limit);
  if (std::holds_alternative<Waiting>(polled) || std::holds_alternative<GivenUp<std::monostate>>(polled)) {
    // Dropped once 60 s have passed since its start; a new one may start at the next tick.
    if (job && last_start && now - *last_start >= lookup_check_every_s) job.reset();
    return;
  }
  auto* answered = std::get_if<Answered<dc::Checked, std::monostate>>(&polled);
  if (answered == nullptr) return;
  const std::optional<dc::Diagnosis> found = dc::diagnose(answered->answer.own, answered->answer.public_);
  if (!found) {
    // The checks no longer agree on a cause, so the earlier finding is dropped, and an event
    // closed now gets no detail from it.
    if (finding) daemon_log()->info("dns-failing: the resolvers' answers settle no cause");
    finding.reset();
    return;
  }
  dc::Finding next = complete_finding(*found, answered->answer, tick.route, now);
  // Logged only when resolver, cause or owner changes; the finding itself is replaced each time,
  // so its time and addresses stay current.
  if (!finding || finding->resolver != next.resolver || finding->cause != next.cause || finding->whose != next.whose) {
    daemon_log()->warn("dns-failing: {}", next.sentence());
  }
  finding = std::move(next);
}

}  // namespace tolvaran::agent
