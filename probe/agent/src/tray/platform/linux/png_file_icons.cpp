/*
 * Turns raw RGBA pixels into a PNG file on disk, because the indicator takes its icon as a path.
 * Encoding, writing and the optional load check must all succeed before the previous picture is
 * dropped, so a failure at any step leaves the last good file and its record as they were.
 */
#include "tolvaran/agent/tray/platform/linux/png_file_icons.hpp"

#include <fmt/format.h>

#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::tray {

PngFileIcons::PngFileIcons(std::filesystem::path dir, Load load) : dir_(std::move(dir)), load_(std::move(load)) {}

std::expected<StatusIcon, std::string> PngFileIcons::make(std::span<const std::uint8_t> rgba, std::uint32_t size) {
  auto bytes = png::encode_rgba(rgba, size);
  if (!bytes) return std::unexpected(bytes.error().text());
  std::error_code ec;
  // A folder error is not reported here; the result of the write below decides.
  if (std::filesystem::create_directories(dir_, ec); !ec) {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  }
  // The number goes up even when a later step fails, so a retry takes a new name.
  const std::filesystem::path file = dir_ / fmt::format("mark-{}.png", ++serial_);
  // Written whole before it takes its name: the indicator may read it at any moment.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = statefile::write_atomic(file, text, statefile::WriteMode{true, false}); !written) {
    return std::unexpected(fmt::format("could not write {}: {}", file.string(), written.error().text()));
  }
  if (load_) {
    if (auto loaded = load_(file); !loaded) {
      std::filesystem::remove(file, ec);
      return std::unexpected(fmt::format("could not load {}: {}", file.string(), loaded.error()));
    }
  }
  if (shown_) std::filesystem::remove(*shown_, ec);
  shown_ = file;
  return StatusIcon{size, file};
}

}  // namespace tolvaran::tray
