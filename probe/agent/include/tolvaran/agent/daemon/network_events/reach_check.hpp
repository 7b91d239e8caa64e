// Thread: called only on the daemon's measuring thread.
// The reach check: the trace page of the speed-test host, asked now and then, finds sign-in pages
// (the captive rule) and this network's public address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/probe/reach.hpp"
#include "tolvaran/core/wire/partial.hpp"

namespace tolvaran::agent {

struct ReachContext {
  std::uint64_t generation = 0;
};

class ReachCheck {
 public:
  std::optional<probe::reach::Verdict> verdict;
  std::optional<std::int64_t> checked_ts;
  std::uint32_t misses = 0;
  double due = 0.0;
  bool captive = false;
  std::optional<double> captive_since;
  std::optional<Job<ReachAnswer, ReachContext>> job;
  std::uint64_t generation = 0;
  std::optional<wire::PublicAddr> fresh;
  bool answered_here = false;   // set by the tick before each poll
  bool lookups_failing = false;  // set by the tick before each poll

  void poll(double now);
  void reset();
  // Asks the trace page of the speed-test host `host`.
  void start(CheckRunner& checks, const std::string& host, double now);
  // The captive rule from the kept verdict and misses.
  void decide(double now);
  void shift_wall(const WallShift& shift) {
    shift(due);
    shift(captive_since);
    shift(job);
  }

 private:
  void take(const ReachAnswer& answer, double now);
};

}  // namespace tolvaran::agent
