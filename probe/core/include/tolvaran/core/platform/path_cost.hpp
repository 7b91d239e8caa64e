// Whether the current network path is metered: speed checks are skipped on a metered path.
//
// One interface, `PathCost`; the process-wide reader comes from `system_path_cost()`. The Linux
// reader (platform/linux/path_cost.hpp) asks NetworkManager over the system bus; where
// NetworkManager does not run, the cost is undetermined. Fails soft and logs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvaran::platform {

enum class Metered : std::uint8_t { no, yes, undetermined };

inline constexpr std::array<std::string_view, 3> metered_words{"no", "yes", "undetermined"};
constexpr std::string_view word(Metered m) { return metered_words[static_cast<std::size_t>(m)]; }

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
