// The Linux power notices: logind's `PrepareForSleep` and `PrepareForShutdown` signals of
// org.freedesktop.login1.Manager (/org/freedesktop/login1) on the system bus, read with GIO.
//
// `open` connects (each step waiting at most `call_timeout`), subscribes to both signals and takes
// a delay inhibitor ("sleep:shutdown"): logind then waits for us, up to its own limit, before it
// suspends or powers off. A signal with true runs the handler and then closes the inhibitor, which
// lets the change go ahead; the wake (`PrepareForSleep` false, or a shutdown called off) takes a
// new one. Without a bus, without logind on it, or when logind refuses the inhibitor, `open` gives
// false.
//
// Included by its own source, the factory and tests only; everyone else takes a `PowerNotices`
// from `system_power_notices()`.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tolvaran/core/platform/power.hpp"

namespace tolvaran::platform {

class LogindPowerNotices final : public PowerNotices {
 public:
  static constexpr std::chrono::milliseconds call_timeout{2000};

  // `who` and `why` name us in logind's list of inhibitors. `bus_address` empty: the system bus;
  // tests name a bus of their own ("unix:path=…").
  LogindPowerNotices(std::string who, std::string why, std::string bus_address = {});
  ~LogindPowerNotices() override;
  LogindPowerNotices(const LogindPowerNotices&) = delete;
  LogindPowerNotices& operator=(const LogindPowerNotices&) = delete;

  bool open() override;
  void run(const std::function<void(PowerChange)>& announced) override;
  void stop() override;

  // Whether an inhibitor is held now (for tests; read on the watching thread or after `run`).
  bool inhibiting() const;

 private:
  struct Bus;
  std::string who_;
  std::string why_;
  std::string address_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace tolvaran::platform
