// Thread: any; an implementation says which threads may share it.
// Where a departure is announced, and what came of the announcement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaran::agent {

// What the sink made of one announcement.
struct Announced {
  enum class Kind : std::uint8_t { told, out_of_time, failed };
  Kind kind = Kind::told;
  std::string failure;  // the sentence of `failed`
};

// Where a departure is announced.
class DepartureSink {
 public:
  virtual ~DepartureSink() = default;
  // Sends `line`, giving up after `time_left_s` seconds.
  virtual Announced announce(std::string_view line, double time_left_s) const = 0;
};

}  // namespace tolvaran::agent
