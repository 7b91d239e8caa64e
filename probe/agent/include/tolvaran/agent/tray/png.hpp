// A small PNG writer for the drawn marks and the application icon: straight 8-bit RGBA, one
// IDAT holding the whole zlib stream (deflate at level 9) of unfiltered scanlines.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran::png {

// Appends one chunk to `out`: the data length (big-endian), the 4 type bytes, the data, and the
// CRC-32 of the type bytes and the data (big-endian).
void chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

struct EncodeError {
  std::string message;
  const std::string& text() const { return message; }
};

// The PNG file of an n × n straight RGBA image, rows from the top. Refuses an image that does
// not hold exactly n·n·4 bytes, and a side of 0.
std::expected<std::vector<std::uint8_t>, EncodeError> encode_rgba(std::span<const std::uint8_t> rgba,
                                                                  std::uint32_t n);

}  // namespace tolvaran::png
