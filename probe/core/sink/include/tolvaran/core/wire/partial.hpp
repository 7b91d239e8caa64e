// Partial reach: part of the internet stops answering while the rest still answers. Either every
// destination of one public resolver's network goes silent while the other resolver's network
// answers, or the far destinations and the uploads to the sink fail while other destinations
// answer. Such an episode is not an outage of this computer's line; the daemon journals it as a
// "part-unreachable" event.
//
// The daemon owns one `PartWatch`. About once a second it builds one `Destination` per grouped
// instrument and calls `observe`, which answers with the episodes that opened or closed; it hands
// every upload's outcome to `note_upload` (a failed upload classified by `upload_reach`) and calls
// `lost_sight` when it stops watching. The watch keeps no event itself. Times are wall-clock
// seconds. Only the measuring thread touches a watch.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/model/bench.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::partial {

using wire::WireError;

// The network a destination belongs to: one of the two public resolvers' networks that the
// built-in plan probes, the far destinations, or any other target by its normalised name.
struct Group {
  enum class Tag : std::uint8_t { first_resolver, second_resolver, far, host };
  Tag tag = Tag::host;
  std::string host;  // the normalised target, for `host` only

  static Group first_resolver() { return {Tag::first_resolver, {}}; }
  static Group second_resolver() { return {Tag::second_resolver, {}}; }
  static Group far() { return {Tag::far, {}}; }
  static Group of_host(std::string name) { return {Tag::host, std::move(name)}; }
  friend bool operator==(const Group&, const Group&) = default;
};

// The group of one probe instrument, or none. Name lookups (dns, dns-common) are no destination;
// a key starting "http-far-" or "icmp-far-" is far; otherwise the target, trimmed of white space
// and trailing dots and lower-cased, names a resolver's network or a host.
std::optional<Group> group_of(std::string_view key, bench::Kind kind, std::string_view target);

// The kind of an episode, and the daemon's log name of the network it concerns.
enum class Episode : std::uint8_t {
  first_resolver = 0,   // the first public resolver's network silent
  second_resolver = 1,  // the second one's silent
  far = 2,              // the far destinations and the sink silent
};
std::string_view network_name(Episode kind);

// One grouped instrument as the watch sees it at one moment.
struct Destination {
  Group group;
  double latest_at = 0.0;             // the newest sample not later than now + 1 s
  std::optional<bool> latest_ok;      // whether it had a reply; absent without samples
  double previous_at = 0.0;           // the sample before it
  std::optional<bool> previous_ok;    // absent when there is none
  std::uint64_t recent = 0;           // samples from now - 60 s to now + 1 s
  bool recent_ok = false;             // at least one of those had a reply
  std::string key;
  bool slow = false;    // an HTTP instrument: its newest two samples decide, not the last minute
  bool scored = false;  // counts toward the score (not merely observed)

  // From the instrument's samples, oldest first. The newest two are taken whatever their age;
  // only `recent` and `recent_ok` look at the last minute.
  static Destination of(Group group, std::string key, bool slow, bool scored,
                        std::span<const series::Sample> samples, double now);

  // Answering now: a slow one's newest sample had a reply and is at most 133 s old; any other
  // had a reply in the last minute.
  bool ok_now(double now) const;
  // Gone silent: a slow one's newest two samples were both lost and the newest is at most 133 s
  // old; any other lost all of at least 3 samples in the last minute.
  bool failed(double now) const;
};

// The verdict on one upload attempt.
enum class UploadReach : std::uint8_t {
  reached = 0,      // the sink answered, whatever it said
  unreachable = 1,  // the connection to it failed
  unknown = 2,      // nothing can be said (the name did not resolve, TLS, a local fault)
};

// Any answer of the sink is reached. A network failure from a libcurl transfer is judged by its
// result code: a lookup that failed or timed out (host or proxy) is unknown, a refused, reset or
// timed-out connection unreachable, TLS and every other code unknown. A failure without a code
// is judged by its text: the name-lookup phrases first (unknown), then the connection phrases
// (unreachable), else unknown.
UploadReach upload_reach(const WireError& error);

// One change that `observe` reports.
struct Opened {
  Episode kind;
  double start = 0.0;
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Closed {
  double end = 0.0;
  friend bool operator==(const Closed&, const Closed&) = default;
};
using PartChange = std::variant<Opened, Closed>;

// What `lost_sight` gives: whether an episode was open, and its end time.
struct LostSight {
  bool was_open = false;
  double end = 0.0;
  friend bool operator==(const LostSight&, const LostSight&) = default;
};

class PartWatch {
 public:
  // One look at the destinations. `network` is the current network's identity, `settled` the
  // away watch's settled time, `judge` whether that time has passed, `hold` the daemon's signal
  // that partial reach is not to be judged now. At most one episode is open at a time; the
  // changes come in the order they happened.
  std::vector<PartChange> observe(const std::optional<std::string>& network, std::span<const Destination> destinations,
                                  double now, double settled, bool hold, bool judge);
  // The outcome of one upload to the sink. A new network starts the watch afresh; an open
  // episode is left to the next `observe`.
  void note_upload(const std::optional<std::string>& network, UploadReach reach, double now);
  // The daemon stopped watching: ends an open episode and starts afresh on the same network.
  LostSight lost_sight(double now);

  // What the watch holds, for the daemon's log and for tests.
  std::optional<Episode> open() const { return open_; }
  double opened_at() const { return opened_at_; }
  std::optional<double> quiet_since() const { return quiet_since_; }
  const std::optional<std::string>& network() const { return network_; }
  std::uint64_t failed_uploads() const { return failed_uploads_; }
  bool upload_reached() const { return upload_reached_; }
  bool last_upload_reached() const { return last_upload_reached_; }
  const std::set<std::string>& seen() const { return seen_; }

 private:
  void start_afresh(const std::optional<std::string>& network, double now);
  double end_time(double now) const;
  std::optional<Closed> close(double now);

  std::optional<double> quiet_since_;
  std::optional<std::string> network_;
  std::uint64_t failed_uploads_ = 0;
  bool upload_reached_ = false;
  bool last_upload_reached_ = false;
  double opened_at_ = 0.0;
  std::optional<Episode> open_;
  std::set<std::string> seen_;
};

}  // namespace tolvaran::partial
