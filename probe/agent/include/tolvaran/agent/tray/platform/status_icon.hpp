// The status item's icon as the desktop takes it: made from straight RGBA bytes, and possibly
// refused with a reason. The Linux implementation is tray/platform/linux/png_file_icons.hpp;
// tests use a fake that records each image and refuses on demand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tolvaran::tray {

// An icon the desktop accepted.
struct StatusIcon {
  std::uint32_t size = 0;       // side in pixels
  std::filesystem::path file;   // the picture the indicator shows, where the facility keeps one
};

class StatusIcons {
 public:
  virtual ~StatusIcons() = default;
  // An icon of `size` × `size` pixels from `rgba` (straight RGBA rows from the top, size² × 4
  // bytes), or the reason it was refused, as words that fit "(…)" in a log line.
  virtual std::expected<StatusIcon, std::string> make(std::span<const std::uint8_t> rgba, std::uint32_t size) = 0;
};

}  // namespace tolvaran::tray
