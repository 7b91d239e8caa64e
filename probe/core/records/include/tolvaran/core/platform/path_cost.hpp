// Whether the current network path is metered: speed checks are skipped on a metered path.
//
// One interface, `PathCost`; the process-wide reader comes from `system_path_cost()`. The Linux
// reader (platform/linux/path_cost.hpp) asks NetworkManager over the system bus; where
// NetworkManager does not run, the cost is undetermined. Fails soft and logs nothing.
#pragma once

#include <cstdint>

namespace tolvaran::platform {

enum class Metered : std::uint8_t { no, yes, undetermined };

class PathCost {
 public:
  virtual ~PathCost() = default;
  // Prepares the reading once per process (later calls return at once).
  virtual void start() = 0;
  // Starts when not yet started, then reads the cost of the path now.
  virtual Metered metered() = 0;
};

// The process-wide reader of this platform.
PathCost& system_path_cost();

}  // namespace tolvaran::platform
