// The recent connect (or lookup) times of one probe, by which an attempt 900 ms or more slower
// than their median counts as lost: such a delay is a retransmitted handshake packet, not a slow
// path. Used by the TCP probe, and for their connect and lookup times by the HTTP and DNS probes.
//
// One history belongs to one probe thread; it is not shared and starts empty with the thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace tolvaran::probe {

class Retransmits {
 public:
  // What to record for one observed time.
  enum class Judgement {
    as_reply,  // record the time as a reply
    as_loss,   // record a loss
    unjudged,  // record nothing: too few recent times to judge a slow one by
  };

  struct Entry {
    double at = 0.0;  // wall-clock seconds
    double ms = 0.0;  // the connect or lookup time
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::size_t capacity = 1024;
  static constexpr double window_s = 300.0;
  static constexpr double slow_ms = 900.0;
  static constexpr std::size_t enough = 8;

  // Judges the time `ms` observed at wall time `at`. Under 900 ms it is a reply; otherwise a
  // loss when it is at least 900 ms above the baseline (and then not recorded), a reply when
  // below that, and unjudged when there is no baseline. Every time but a loss enters the
  // history.
  Judgement observe(double at, double ms);

  // The median of the times recorded in the 300 s before `at`; none when fewer than 8.
  std::optional<double> baseline_ms(double at) const;

  const std::deque<Entry>& entries() const { return entries_; }

 private:
  void record(double at, double ms);

  std::deque<Entry> entries_;
};

}  // namespace tolvaran::probe
