#include "tolvaran/core/testing/manual_source.hpp"

namespace tolvaran::clock {

// Each clock moves with one atomic addition, so moves from several threads all count.
void ManualSource::advance(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  wall_.fetch_add(s);
  awake_.fetch_add(s);
  mono_ns_.fetch_add(d.count());
}

void ManualSource::sleep(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  wall_.fetch_add(s);
  awake_.fetch_add(s);
}

}  // namespace tolvaran::clock
