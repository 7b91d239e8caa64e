// Failing name lookups with their diagnosis, and the reach check with its captive rule.
#include "tolvaran/agent/daemon/network_events/network_events.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/open_events/journal.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {
namespace {

namespace dc = probe::dns_check;
using probe::reach::Verdict;

constexpr double reach_after_open_s = 3600.0;
constexpr double reach_after_miss_s = 30.0;

}  // namespace

// ---- the lookup diagnosis ----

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

void LookupWatch::close_event(store::Store& store, double at) {
  const std::optional<dc::Finding> held = std::exchange(finding, std::nullopt);
  job.reset();
  last_start.reset();
  if (!event) return;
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
    if (finding) daemon_log()->info("dns-failing: the resolvers' answers settle no cause");
    finding.reset();
    return;
  }
  dc::Finding next = complete_finding(*found, answered->answer, tick.route, now);
  if (!finding || finding->resolver != next.resolver || finding->cause != next.cause || finding->whose != next.whose) {
    daemon_log()->warn("dns-failing: {}", next.sentence());
  }
  finding = std::move(next);
}

// ---- the reach check ----

void ReachCheck::reset() {
  ++generation;
  job.reset();
  verdict.reset();
  checked_ts.reset();
  misses = 0;
  due = 0.0;
  captive = false;
  captive_since.reset();
  fresh.reset();
}

void ReachCheck::start(CheckRunner& checks, const std::string& host, double now) {
  job.emplace(Job<ReachAnswer, ReachContext>{checks.reach(host), now,
                                              ReachContext{generation}, nullptr});
}

void ReachCheck::decide(double now) {
  bool set = false;
  if (verdict && misses >= 2) {
    switch (*verdict) {
      case Verdict::intercepted:
        set = true;
        break;
      case Verdict::silent:
        set = !lookups_failing;
        break;
      case Verdict::unresolved:
        set = !answered_here && !lookups_failing;
        break;
      case Verdict::open:
        break;
    }
  }
  if (set) {
    if (!captive) captive_since = now;
    captive = true;
  } else {
    captive = false;
    captive_since.reset();
  }
}

void ReachCheck::take(const ReachAnswer& answer, double now) {
  const Verdict v = answer.second;
  verdict = v;
  checked_ts = whole_seconds(now);
  if (v == Verdict::open) {
    misses = 0;
    fresh = answer.first;
    due = now + reach_after_open_s;
    captive = false;
    captive_since.reset();
    return;
  }
  const bool counts = v == Verdict::intercepted || (v == Verdict::silent && !lookups_failing) ||
                      (v == Verdict::unresolved && !answered_here && !lookups_failing);
  if (counts && misses < UINT32_MAX) ++misses;
  due = now + reach_after_miss_s;
  decide(now);
}

void ReachCheck::poll(double now) {
  auto polled = agent::poll(job, now, job_limit::reach, OnClosed::wait_for_limit);
  if (auto* given_up = std::get_if<GivenUp<ReachContext>>(&polled)) {
    if (given_up->context.generation != generation) return;
    take(ReachAnswer{std::nullopt, Verdict::silent}, now);
    return;
  }
  auto* answered = std::get_if<Answered<ReachAnswer, ReachContext>>(&polled);
  if (answered == nullptr || answered->context.generation != generation) return;
  take(answered->answer, now);
}

// ---- part of the internet unreachable ----

std::string_view part_group_name(partial::Episode episode) {
  switch (episode) {
    case partial::Episode::first_resolver:
      return "Cloudflare's network";
    case partial::Episode::second_resolver:
      return "Google's network";
    case partial::Episode::far:
      return "the service and the far target";
  }
  return "";
}

}  // namespace tolvaran::agent
