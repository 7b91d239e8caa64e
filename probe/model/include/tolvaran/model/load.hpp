// Samples taken while a speed check loaded the line, apart from the idle ones, and what the
// difference says: bufferbloat (how much worse latency is under load) and the drain after the
// load (how long latency took to fall back to normal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::load {

// A minute's load tag: the line was idle, loaded, mixed, or a speed check ran in it.
enum class Tag : std::uint8_t { idle, loaded, mixed, check };
// Stored as a plain string before it was an enumeration: the type error names "a string".
inline constexpr json::Words<Tag, 4> tag_words{{"idle", "loaded", "mixed", "check"}, "a string"};
constexpr const auto& json_words(Tag) { return tag_words; }
// A load tag as a stored minute holds it: one of the four, or another word (a row another
// agent wrote) kept and sent on as it is; such a tag counts as neither quiet nor busy.
using OpenTag = json::OpenWord<Tag>;

struct Split {
  Stats idle;    // merged statistics of every sample taken while the line was idle
  Stats loaded;  // merged statistics of every sample taken under load
  // For each input list, in input order: its idle samples and its loaded samples, each in the
  // list's order.
  std::vector<std::pair<std::vector<Sample>, std::vector<Sample>>> pairs;

  friend bool operator==(const Split&, const Split&) = default;
};

// How long latency stayed high after the load ended. "No reading" is the default value.
struct Drain {
  // Whole milliseconds: the time to drain when settled, how long it was still draining when not.
  std::optional<double> ms;
  // Position, in the input lists, of the list whose reading was chosen.
  std::optional<std::size_t> source;
  // The first reply after the load was already back to normal: the drain was faster than the
  // probe spacing, so no time can be given.
  bool unresolved = false;
  // true: drained after ms; false: still draining after ms; empty: no reading or unresolved.
  std::optional<bool> settled;

  friend bool operator==(const Drain&, const Drain&) = default;
};

struct Bufferbloat {
  std::optional<double> lag_idle;    // lag figure of the idle Stats; empty when no idle sample replied
  std::optional<double> lag_loaded;  // lag figure of the loaded Stats
  // Loaded lag over idle lag, at least 1.0, 2 decimals: only with 10 samples on each side, an
  // idle lag above 0 and a ratio of at least 0.95 (0.95 to 1.0 is written as 1.0).
  std::optional<double> ratio;
  std::optional<double> loaded_p50;
  std::optional<double> loaded_p95;
  std::optional<double> idle_p50;
  Drain drain;
  std::uint64_t loaded_count = 0;  // samples, lost ones included
  std::uint64_t idle_count = 0;

  friend bool operator==(const Bufferbloat&, const Bufferbloat&) = default;
};

// Separates each list's idle and loaded samples and merges each side across the lists.
Split split(std::span<const std::vector<Sample>> lists);

// Bufferbloat of the lists, with the drain reading of the list that shows it best: the first
// unresolved one, else the settled one that drained soonest, else the open one that has been
// draining longest (the earliest list on equal times).
Bufferbloat bufferbloat(std::span<const std::vector<Sample>> lists);

// `bufferbloat` of a window that moves on between calls (the pass's last 300 s and 60 s every two
// seconds): the same figures for the same lists, without sorting every reply again each call.
// Each list's idle and loaded replies are kept sorted from one call to the next; a call finds how
// the list moved (samples gone from its start, new ones at its end), takes the gone ones out and
// merges the sorted new ones in. A list that changed in any other way (a late sample placed among
// earlier ones, another instrument at its place, fewer or more lists) is sorted afresh.
class MovingBufferbloat {
 public:
  Bufferbloat update(std::span<const std::vector<Sample>> lists);

  // Lists sorted afresh since the start (each list of the first call counts once).
  std::uint64_t fresh_sorts() const { return fresh_sorts_; }

 private:
  // A reply and the number of its sample in its list (counted across calls), which orders equal
  // replies as a stable sort does: in time order.
  struct Ranked {
    double rtt = 0.0;
    std::uint64_t serial = 0;
  };
  struct List {
    std::vector<Sample> seen;   // the list as last given
    std::uint64_t first = 0;    // the serial of seen[0]
    std::vector<Ranked> idle;   // replies of idle samples, ascending
    std::vector<Ranked> loaded; // replies of loaded samples, ascending
  };
  void move_on(List& list, std::span<const Sample> samples);
  void sort_afresh(List& list, std::span<const Sample> samples);

  std::vector<List> lists_;
  std::vector<Ranked> added_;
  std::vector<Ranked> merged_;
  std::uint64_t fresh_sorts_ = 0;
};

}  // namespace tolvaran::load
