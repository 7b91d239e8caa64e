// The dns probe: how long this computer's own name resolution takes, through the system's
// resolver, for a name no cache can hold. Every round makes a fresh name under the probe plan's
// zone, whose servers answer every name under it with an address from a documentation range;
// only such an answer is a reply (every 5 s at the least). Also here: the zone rule the probe
// plan applies to every dns instrument, the fresh names the DNS failure check asks for, and
// `FailWatch`, by which the daemon tells when system lookups have started and stopped failing.
//
// Each lookup runs on a short thread of its own ("dns-lookup"), so that a resolver that hangs
// holds up only that thread: the round gives up at its deadline, and while the lookup still
// hangs the following rounds start none. The loop's rules work through the lookup operation, the
// seam to the system's resolver (`system_lookup`); tests hand it a scripted lookup and a
// ManualSource.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/probe/retransmits.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::probe::dns {

// None when `zone` may be a dns instrument's zone, else the reason it may not. Trailing dots
// are removed first; then, in this order: an IP address is no zone, a zone is 1 to 236 bytes,
// has at least two labels, and each label is 1 to 63 bytes of ASCII letters, digits and
// hyphens, not starting or ending with a hyphen.
std::optional<std::string_view> valid_zone(std::string_view zone);

// A fresh label: 16 lower-case hexadecimal digits of one 64-bit value from the system's strong
// random source.
std::string label();

// The label, ".", and the zone without its trailing dots.
std::string query_name(std::string_view label, std::string_view zone);

// ---- one lookup ----

// The system's answer to a lookup: the addresses in the order it gave them, or its error.
struct LookupError {
  std::string text;
  friend bool operator==(const LookupError&, const LookupError&) = default;
};
using LookupResult = std::expected<std::vector<platform::IpAddr>, LookupError>;

// The lookup a round makes; blocks until the resolver answers or gives up.
using Lookup = std::function<LookupResult(const std::string& name)>;

// The system's resolver: every IPv4 and IPv6 address of `name` (port 0), each once. Defined with
// the platform code.
LookupResult system_lookup(const std::string& name);

// What a lookup thread sends back once: the result and how long the lookup took, in ms.
struct LookupMessage {
  LookupResult result;
  double ms = 0.0;
};

// What one round gives.
struct Expected {  // at least one address in 192.0.2.0/24 or 2001:db8::/32
  double ms = 0.0;
  friend bool operator==(const Expected&, const Expected&) = default;
};
struct OtherAnswer {  // addresses, none of them in those ranges
  friend bool operator==(const OtherAnswer&, const OtherAnswer&) = default;
};
struct Nothing {  // no address, an error, or no answer by the deadline
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Busy {  // the previous round's lookup is still in flight: none was started
  friend bool operator==(const Busy&, const Busy&) = default;
};
struct NotStarted {  // the lookup thread could not be started
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};
using RoundResult = std::variant<Expected, OtherAnswer, Nothing, Busy, NotStarted>;

// True while a lookup is in flight; shared by a probe thread and the lookup thread it started.
using BusyFlag = std::shared_ptr<std::atomic<bool>>;
BusyFlag make_busy_flag();

// How long a round waits for its lookup.
inline constexpr std::chrono::seconds deadline{4};

// The class of a lookup's result that took `ms`.
RoundResult outcome(const LookupResult& result, double ms);

// The round's result from what its lookup thread sent by the deadline (nothing when it sent
// nothing): an answer later than the deadline is nothing too.
RoundResult settle(const std::optional<LookupMessage>& message, std::chrono::nanoseconds deadline);

// One round: unless a lookup is still in flight (busy), starts a "dns-lookup" thread for `name`
// and waits for its answer until `deadline` on `clocks`. The thread holds only the busy flag and
// the round's channel; it clears the flag when its lookup returns, however late, and is never
// joined. `clocks` must outlive the lookup threads (the system's clocks do).
RoundResult ask(const std::string& name, const BusyFlag& busy, const Lookup& lookup, std::chrono::nanoseconds deadline,
                const clock::Source& clocks);

// What a round adds to the series.
struct RoundSample {
  enum class Kind : std::uint8_t { none, loss, reply };
  Kind kind = Kind::none;
  double ms = 0.0;  // a reply's time, 2 decimals
  friend bool operator==(const RoundSample&, const RoundSample&) = default;
};

// Other answers, nothing and busy are losses; not started adds nothing; an expected answer goes
// through the probe's recent lookup times, which may call a slow one a loss or leave it unjudged.
RoundSample record(Retransmits& history, const RoundResult& result, double at);

// The probe loop, on the control's clocks, until the probe is stopped: a fresh name under `zone`
// every round, asked with a deadline of 4 s.
void run(std::string_view zone, const ProbeControl& control, const Lookup& lookup = system_lookup);

}  // namespace tolvaran::probe::dns

namespace tolvaran::probe {

// Starts the dns probe for `zone` on a thread named dns-<key>, every 5 s (never less).
std::expected<ProbeHandle, ProbeError> spawn_dns(std::string key, std::string zone, SeriesRef series,
                                                 LoadPhase phase);

// One change `FailWatch::observe` reports.
struct FailChange {
  enum class Kind : std::uint8_t { began, ended };
  Kind kind = Kind::began;
  double at = 0.0;  // wall-clock seconds
  friend bool operator==(const FailChange&, const FailChange&) = default;
};

// The daemon's watch over failed system lookups, fed with the dns probe's samples. A run of
// losses is reported (`began`, at its first loss) once it holds three or more losses in a row
// whose first and newest are at least 10 s apart, while the newest is at most 14 s old, on a
// network where lookups have answered before, once the daemon has settled; it ends (`ended`) at
// the next reply, 14 s after its newest loss when nothing follows, or at once when the path is
// down.
struct FailWatch {
  std::optional<double> first_failure;   // the current run's first loss
  std::optional<double> newest_failure;  // the current run's newest loss
  std::optional<double> newest_seen;     // the newest sample taken in; older or equal ones are skipped
  bool reported = false;                 // `began` given for the current run, no `ended` since
  double reported_since = 0.0;           // the time given with that `began`
  std::uint64_t failures = 0;            // losses in a row in the current run

  // The silence after the newest loss that ends a run, and the spread a run needs.
  static constexpr double quiet_s = 14.0;
  static constexpr double spread_s = 10.0;
  static constexpr std::uint64_t min_failures = 3;

  // Takes in `samples` (in time order) and the daemon's flags at wall time `now`; returns the
  // changes, oldest first.
  std::vector<FailChange> observe(std::span<const Sample> samples, bool answered_here, bool path_up, bool settled,
                                  double now);
};

}  // namespace tolvaran::probe
