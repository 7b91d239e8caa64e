// Opening a web page in the person's browser: the tray's dashboard and download items and the
// panel's links. One interface, `Opener`; the process-wide one comes from `system_opener()`
// (platform/linux/opener.hpp holds the Linux launchers), tests use `FakeOpener` (core testing).
//
// An opener hands the address over and returns: it never waits for the browser itself, and it
// never holds its caller (often the desktop's main thread) past its deadline.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace tolvaran::platform {

// Why an address was not handed over, in short words for a log line.
struct OpenError {
  enum class Kind : unsigned char {
    not_started,  // the launcher could not be started, or found no browser
    failed,       // the launcher ended unsuccessfully
    overran,      // the launcher was still busy at the deadline (it is left to finish on its own)
  };
  Kind kind = Kind::not_started;
  std::string detail;  // the system's or the launcher's words; empty when there are none

  // "cannot start: {detail}", "exited with status {n}" / "{detail}", "still busy after {n} s".
  std::string text() const;
};

// How long a launcher may take before its caller goes on without it.
inline constexpr std::chrono::seconds open_deadline{5};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `url` to the browser. Returns once the launcher has done so, has failed, or the
  // deadline has passed.
  virtual std::expected<void, OpenError> open(const std::string& url) = 0;
};

// The process-wide opener of this platform.
Opener& system_opener();

}  // namespace tolvaran::platform
