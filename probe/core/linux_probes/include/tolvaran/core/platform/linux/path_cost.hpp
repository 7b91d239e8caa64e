// The Linux path-cost reader: NetworkManager's `Metered` property of its manager object
// (org.freedesktop.NetworkManager at /org/freedesktop/NetworkManager), read over the system bus
// with GIO on demand, each reading waiting at most one second. `start` connects once; without a
// system bus, or without NetworkManager on it, the cost is undetermined.
//
// Included by the Linux sources and tests only; everyone else takes a `PathCost` from
// `system_path_cost()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tolvaran/core/platform/path_cost.hpp"

namespace tolvaran::platform {

// NetworkManager's metered values: 1 yes and 3 guessed yes are yes; 2 no and 4 guessed no are
// no; 0 unknown and anything else are undetermined.
Metered metered_of_nm(std::uint32_t value);

class NetworkManagerPathCost final : public PathCost {
 public:
  // The time one reading (and the connection, once) may take.
  static constexpr std::chrono::milliseconds call_timeout{1000};

  // `bus_address` empty: the system bus. Tests name a bus of their own ("unix:path=…").
  explicit NetworkManagerPathCost(std::string bus_address = {});
  ~NetworkManagerPathCost() override;
  NetworkManagerPathCost(const NetworkManagerPathCost&) = delete;
  NetworkManagerPathCost& operator=(const NetworkManagerPathCost&) = delete;

  void start() override;
  Metered metered() override;

 private:
  struct Bus;
  std::string address_;
  std::once_flag once_;
  std::unique_ptr<Bus> bus_;  // set by start when the connection succeeded
};

}  // namespace tolvaran::platform
