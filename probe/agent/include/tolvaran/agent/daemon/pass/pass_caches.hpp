// Thread: called only on the daemon's measuring thread (`last_band_change` also keeps a lock of its own).
// What the two-second pass keeps between passes, as a part of the daemon that owns it: the store
// figures it reuses while fresh (the upload queue's length, the reliability figure, the newest band
// change), the own-traffic level with the time its "most" began, and the file the last pass wrote.
// Also the reading one pass builds, from which live.json and the tray snapshot are made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/load.hpp"

namespace tolvaran::agent {

// What one pass reads at `now`: the figures and surroundings as live.json carries them, and the
// values the status item shows beside them. The tray snapshot is made from it, and the words
// live.json repeats from the snapshot the tray reads.
struct PassReading {
  double now = 0.0;
  std::optional<wire::Network> network;
  StateWord state = StateWord::ok;
  live::LiveFile file;
  std::optional<double> reliability;
  score::SpeedReading speed;
  std::optional<double> speed_at;
  std::optional<std::int64_t> index;
  std::optional<std::string> router_reason;
  std::optional<std::string> internet_reason;
  std::vector<std::optional<double>> spark;
  std::uint64_t outages = 0;
  std::uint64_t drops = 0;
  std::optional<double> last_event_at;
};

class PassCaches {
 public:
  // A store figure is reused this long while the store's generation stays the same.
  static constexpr double cache_s = 60.0;

  // The upload queue's length (a store error counts 0).
  std::int64_t queue_len(store::Store& store, double now);
  // The reliability figure (an error counts none).
  std::optional<double> reliability(store::Store& store, double now);
  // The newest band-change event at or before `now`; one reader at a time.
  std::optional<double> last_band_change(store::Store& store, double now);

  // The own-traffic level of the last pass; none without a link rate or while paused.
  const std::optional<live::LiveOwnTraffic>& own_level() const { return own_level_; }
  // This pass's level; a level that stays "most" keeps the time it began.
  void own_level_is(std::optional<live::LiveOwnTraffic> level, double now);

  // The bufferbloat readings of the last 300 s and of the last 60 s, their replies kept sorted
  // from one pass to the next.
  load::MovingBufferbloat& long_load() { return long_load_; }
  load::MovingBufferbloat& short_load() { return short_load_; }

  // The file the last pass wrote (kept for the panel request and the tests).
  const std::optional<live::LiveFile>& last_live() const { return last_live_; }
  void wrote(live::LiveFile file) { last_live_ = std::move(file); }

  // Moves the times the figures were read with a clock step, so each stays fresh as long as it had
  // left.
  void shift_wall(const WallShift& shift);

 private:
  template <class T>
  struct StoreFigure {
    std::int64_t generation = 0;
    double at = 0.0;
    T value{};
  };
  struct BandChangeCache {
    std::mutex lock;  // one reader at a time
    bool filled = false;
    std::int64_t generation = 0;
    double filled_at = 0.0;
    std::optional<double> answer;
  };

  std::optional<StoreFigure<std::int64_t>> queue_;
  std::optional<StoreFigure<std::optional<double>>> reliability_;
  std::unique_ptr<BandChangeCache> band_change_ = std::make_unique<BandChangeCache>();
  std::optional<live::LiveOwnTraffic> own_level_;
  std::optional<live::LiveFile> last_live_;
  load::MovingBufferbloat long_load_;
  load::MovingBufferbloat short_load_;
};

}  // namespace tolvaran::agent
