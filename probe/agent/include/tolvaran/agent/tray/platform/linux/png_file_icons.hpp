// The status item's icon on Linux: the indicator shows a picture file, so each icon is written
// as a PNG file in a folder of the tray's and handed over by path. A write that fails, or a load
// the indicator refuses, is the refusal of the icon.
#pragma once

#include <functional>
#include <optional>

#include "tolvaran/agent/tray/platform/status_icon.hpp"

namespace tolvaran::tray {

class PngFileIcons final : public StatusIcons {
 public:
  // How the indicator takes a written file; its error is the icon's refusal.
  using Load = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

  // Writes into `dir` (created when missing, owner only). Without `load` a written file counts
  // as taken.
  explicit PngFileIcons(std::filesystem::path dir, Load load = {});

  // Each icon gets a new name ("mark-1.png", "mark-2.png", …), so an indicator that caches
  // pictures by name never shows an old one; the file before it is removed once the new one is
  // taken, and a refused one at once.
  std::expected<StatusIcon, std::string> make(std::span<const std::uint8_t> rgba, std::uint32_t size) override;

 private:
  std::filesystem::path dir_;
  Load load_;
  std::uint64_t serial_ = 0;
  std::optional<std::filesystem::path> shown_;
};

}  // namespace tolvaran::tray
