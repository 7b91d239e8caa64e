#include "tolvaran/core/wire/partial.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "tolvaran/core/probe/curl_cause.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::partial {

namespace {

// The two public resolvers that the built-in plan probes and the DNS check asks: the first by
// its two anycast addresses and its host name, the second by its host name and its address.
constexpr std::array<std::string_view, 3> first_resolver_names{"1.1.1.1", "1.0.0.1", "one.one.one.one"};
constexpr std::array<std::string_view, 2> second_resolver_names{"dns.google", "8.8.8.8"};

// A destination's newest sample counts for a slow one up to this age.
constexpr double slow_fresh_s = 133.0;
// The window of `recent`, and how far ahead of now a sample may lie (clocks of threads differ).
constexpr double recent_s = 60.0;
constexpr double ahead_s = 1.0;

bool one_of(std::string_view s, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Texts of failures that carry no libcurl code. A name that did not resolve says nothing about
// the sink's reach; these are tried first, so a lookup that timed out stays unknown.
constexpr std::array<std::string_view, 10> lookup_phrases{
    "host not found", "lookup address", "name resolution", "name or service not known", "nodename nor servname",
    "no such host",   "os error 11001", "os error 11002",  "os error 11003",            "os error 11004"};
constexpr std::array<std::string_view, 11> connection_phrases{
    "timeout", "timed out",      "refused",        "reset",           "connection failed", "broken pipe",
    "aborted", "forcibly closed", "did not properly respond", "os error 10053", "os error 10054"};

bool holds_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

UploadReach by_phrases(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (holds_any(lower, lookup_phrases)) return UploadReach::unknown;
  if (holds_any(lower, connection_phrases)) return UploadReach::unreachable;
  return UploadReach::unknown;
}

UploadReach by_code(const WireError::NetworkFailure& f) {
  // classify_curl reads a lookup time of 0 as "not finished".
  const wire::CurlFailure c = wire::classify_curl(*f.curl_code, f.os_errno, f.lookup_done ? 1 : 0);
  switch (c.cause) {
    case wire::CurlCause::lookup: return UploadReach::unknown;
    case wire::CurlCause::timeout: return c.before_lookup ? UploadReach::unknown : UploadReach::unreachable;
    case wire::CurlCause::connect:
    case wire::CurlCause::reset: return UploadReach::unreachable;
    case wire::CurlCause::os:
      switch (c.os_errno) {
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case ETIMEDOUT:
        case EPIPE: return UploadReach::unreachable;
        default: return UploadReach::unknown;
      }
    case wire::CurlCause::tls:
    case wire::CurlCause::other: return UploadReach::unknown;
  }
  return UploadReach::unknown;
}

// The state of one group over the destinations, in their order.
enum class State : std::uint8_t { unknown = 0, reached = 1, silent = 2, unclear = 3 };

State state_of(const Group& g, std::span<const Destination> ds, const std::set<std::string>& seen, double now) {
  for (const Destination& d : ds)
    if (d.group == g && d.ok_now(now)) return State::reached;
  bool any = false;
  bool all_failed = true;
  for (const Destination& d : ds) {
    if (d.group != g || !seen.contains(d.key)) continue;
    any = true;
    all_failed = all_failed && d.failed(now);
  }
  if (!any) return State::unknown;
  return all_failed ? State::silent : State::unclear;
}

bool silent_or_unclear(State s) { return s == State::silent || s == State::unclear; }

// At least one scored destination has been seen answering on this network, and every such one
// has failed since: nothing answers any more.
bool all_seen_scored_failed(std::span<const Destination> ds, const std::set<std::string>& seen, double now) {
  bool any = false;
  for (const Destination& d : ds) {
    if (!d.scored || !seen.contains(d.key)) continue;
    if (!d.failed(now)) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::optional<Group> group_of(std::string_view key, bench::Kind kind, std::string_view target) {
  if (kind == bench::Kind::dns || kind == bench::Kind::dns_common) return std::nullopt;
  if (key.starts_with("http-far-") || key.starts_with("icmp-far-")) return Group::far();
  std::string_view t = utf8::trim(target);
  while (t.ends_with('.')) t.remove_suffix(1);
  std::string name = ascii_lower(t);
  if (one_of(name, first_resolver_names)) return Group::first_resolver();
  if (one_of(name, second_resolver_names)) return Group::second_resolver();
  return Group::of_host(std::move(name));
}

std::string_view network_name(Episode kind) {
  switch (kind) {
    case Episode::first_resolver: return "Cloudflare's network";
    case Episode::second_resolver: return "Google's network";
    case Episode::far: return "the service and the far target";
  }
  return "";
}

// ---- Destination ----

Destination Destination::of(Group group, std::string key, bool slow, bool scored,
                            std::span<const series::Sample> samples, double now) {
  Destination d;
  d.group = std::move(group);
  d.key = std::move(key);
  d.slow = slow;
  d.scored = scored;
  // The samples are in time order: the newest one not ahead of now + 1 s is the last such.
  std::size_t end = samples.size();
  while (end > 0 && !(samples[end - 1].at <= now + ahead_s)) --end;
  if (end >= 1) {
    d.latest_at = samples[end - 1].at;
    d.latest_ok = samples[end - 1].rtt.has_value();
  }
  if (end >= 2) {
    d.previous_at = samples[end - 2].at;
    d.previous_ok = samples[end - 2].rtt.has_value();
  }
  for (const series::Sample& s : samples) {
    if (s.at >= now - recent_s && s.at <= now + ahead_s) {
      ++d.recent;
      d.recent_ok = d.recent_ok || s.rtt.has_value();
    }
  }
  return d;
}

bool Destination::ok_now(double now) const {
  if (slow) return latest_ok == true && now - latest_at <= slow_fresh_s;
  return recent_ok;
}

bool Destination::failed(double now) const {
  if (slow) return latest_ok == false && previous_ok == false && now - latest_at <= slow_fresh_s;
  return recent >= 3 && !recent_ok;
}

// ---- upload_reach ----

UploadReach upload_reach(const WireError& error) {
  const auto* f = error.get<WireError::NetworkFailure>();
  if (f == nullptr) return UploadReach::reached;
  return f->curl_code ? by_code(*f) : by_phrases(f->text);
}

// ---- PartWatch ----

void PartWatch::start_afresh(const std::optional<std::string>& network, double now) {
  network_ = network;
  seen_.clear();
  failed_uploads_ = 0;
  upload_reached_ = false;
  last_upload_reached_ = false;
  quiet_since_ = now;
}

double PartWatch::end_time(double now) const {
  // fmax passes over a NaN `opened_at`.
  return std::fmax(now, opened_at_);
}

std::optional<Closed> PartWatch::close(double now) {
  if (!open_) return std::nullopt;
  open_.reset();
  return Closed{end_time(now)};
}

std::vector<PartChange> PartWatch::observe(const std::optional<std::string>& network,
                                           std::span<const Destination> destinations, double now, double settled,
                                           bool hold, bool judge) {
  std::vector<PartChange> changes;
  auto closing = [&] {
    if (auto c = close(now)) changes.emplace_back(*c);
  };

  if (network != network_) {
    closing();
    start_afresh(network, now);
  }

  for (const Destination& d : destinations)
    if (d.recent_ok || d.latest_ok == true || d.previous_ok == true) seen_.insert(d.key);

  if (hold) {
    quiet_since_ = now;
    closing();
    return changes;
  }

  const State first = state_of(Group::first_resolver(), destinations, seen_, now);
  const State second = state_of(Group::second_resolver(), destinations, seen_, now);
  const State far = state_of(Group::far(), destinations, seen_, now);

  if (open_ == Episode::far) {
    const bool stays = silent_or_unclear(far) && upload_reached_ && !last_upload_reached_ &&
                       !all_seen_scored_failed(destinations, seen_, now);
    if (!stays) closing();
    return changes;
  }
  if (open_) {
    const bool own_first = *open_ == Episode::first_resolver;
    const State own = own_first ? first : second;
    const State other = own_first ? second : first;
    if (!(silent_or_unclear(own) && other != State::silent)) closing();
    return changes;
  }
  if (!judge) return changes;

  std::optional<Episode> opens;
  if (first == State::silent && second == State::reached) {
    opens = Episode::first_resolver;
  } else if (first == State::reached && second == State::silent) {
    opens = Episode::second_resolver;
  } else if (far == State::silent && upload_reached_ && !last_upload_reached_ && failed_uploads_ >= 2 &&
             std::any_of(destinations.begin(), destinations.end(),
                         [&](const Destination& d) { return d.scored && d.ok_now(now); })) {
    opens = Episode::far;
  }
  if (!opens) return changes;

  // Never dated before the watch started afresh or was held, nor before the away watch settled,
  // nor more than a minute back; never after now. A time that is not a number is passed over.
  double start = now - recent_s;
  for (const std::optional<double>& t : {quiet_since_, std::optional<double>(settled)})
    if (t && !std::isnan(*t) && (std::isnan(start) || *t > start)) start = *t;
  if (!std::isnan(now) && (std::isnan(start) || start > now)) start = now;

  opened_at_ = start;
  open_ = opens;
  changes.emplace_back(Opened{*opens, start});
  return changes;
}

void PartWatch::note_upload(const std::optional<std::string>& network, UploadReach reach, double now) {
  if (network != network_) start_afresh(network, now);
  switch (reach) {
    case UploadReach::reached:
      upload_reached_ = true;
      last_upload_reached_ = true;
      failed_uploads_ = 0;
      break;
    case UploadReach::unreachable:
      last_upload_reached_ = false;
      ++failed_uploads_;
      break;
    case UploadReach::unknown: break;
  }
}

LostSight PartWatch::lost_sight(double now) {
  LostSight out;
  if (open_) {
    out.was_open = true;
    out.end = end_time(now);
  }
  open_.reset();
  start_afresh(network_, now);
  return out;
}

}  // namespace tolvaran::partial
