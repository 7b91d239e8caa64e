// Each minute row's span of samples: it ends a settling time before the row's step, and the next
// begins where it ended.
#include "tolvaran/agent/daemon/minute_rows/minute_window.hpp"

namespace tolvaran::agent {

SampleSpan MinuteWindow::step(double now, double settle_s) {
  const double to = now - settle_s;
  const double from = end_ && *end_ < to ? *end_ : to - minute_s;
  end_ = to;
  return SampleSpan{from, to};
}

}  // namespace tolvaran::agent
