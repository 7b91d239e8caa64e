// A status-icon facility for tests: keeps every image it is handed and refuses the first
// `refusals` of them with a fixed reason.
#pragma once

#include <string>
#include <vector>

#include "tolvaran/agent/tray/platform/status_icon.hpp"

namespace tolvaran::tray {

class FakeStatusIcons final : public StatusIcons {
 public:
  struct Handed {
    std::vector<std::uint8_t> rgba;
    std::uint32_t size = 0;
  };

  explicit FakeStatusIcons(int refusals = 0, std::string reason = "too wide for the bar")
      : refusals_(refusals), reason_(std::move(reason)) {}

  std::expected<StatusIcon, std::string> make(std::span<const std::uint8_t> rgba, std::uint32_t size) override {
    handed.push_back({std::vector<std::uint8_t>(rgba.begin(), rgba.end()), size});
    if (refusals_ > 0) {
      --refusals_;
      return std::unexpected(reason_);
    }
    return StatusIcon{size, {}};
  }

  std::vector<Handed> handed;

 private:
  int refusals_;
  std::string reason_;
};

}  // namespace tolvaran::tray
