// A Wi-Fi source that answers what a test set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolvaran/core/platform/wifi.hpp"

namespace tolvaran::platform {

// Each slot answers its field; `ap_change_asks` counts the asks for access-point changes. For
// one thread.
class FakeWifiSource final : public WifiSource {
 public:
  bool is_available = true;
  std::optional<std::int32_t> rssi;
  std::optional<std::int32_t> noise;
  std::optional<double> tx_rate;
  std::optional<std::uint64_t> phy;
  std::optional<WifiChannel> chan;
  std::optional<std::uint64_t> changes;
  std::string name = "fake";
  int ap_change_asks = 0;

  bool available() override { return is_available; }
  std::optional<std::int32_t> rssi_dbm() override { return rssi; }
  std::optional<std::int32_t> noise_dbm() override { return noise; }
  std::optional<double> tx_rate_mbps() override { return tx_rate; }
  std::optional<std::uint64_t> phy_mode() override { return phy; }
  std::optional<WifiChannel> channel() override { return chan; }
  std::optional<std::uint64_t> ap_changes() override {
    ++ap_change_asks;
    return changes;
  }
  std::string source_name() const override { return name; }
};

}  // namespace tolvaran::platform
