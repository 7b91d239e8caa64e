/*
 * Encodes a square RGBA image as a PNG held in memory. encode_rgba checks the size, puts a filter
 * byte before each row, compresses all rows as one zlib stream and wraps the result with chunk,
 * which adds length and checksum. The chunks must come in the order header, data, end.
 */
#include "tolvaran/agent/tray/png.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <array>

namespace tolvaran::png {
namespace {

// Most significant byte first, as PNG wants its integers: 256 is written as 0, 0, 1, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

// Appends one chunk to out. The type must be four ASCII letters, and data must not point into out,
// whose storage can move as it grows.
void chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
  // The length counts the data alone, while the checksum below covers type and data. An empty
  // chunk therefore has length 0 but still a CRC over its type.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // zlib's crc32 is the PNG standard's CRC (reflected 0xEDB88320, all-ones start and final XOR).
  // Its length argument is 32 bits wide, so a long chunk is fed in pieces.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // Taken after both inserts because they may reallocate out; the CRC itself is appended once the
  // span is no longer used.
  std::span<const std::uint8_t> rest(out.data() + type_at, out.size() - type_at);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
    crc = ::crc32(crc, rest.data(), static_cast<uInt>(n));
    rest = rest.subspan(n);
  }
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode_rgba(std::span<const std::uint8_t> rgba,
                                                                  std::uint32_t n) {
  // Widened before multiplying. For n = 22 a row is 88 bytes and the image must hold 1936.
  const std::size_t row = static_cast<std::size_t>(n) * 4;
  // The exact match keeps every subspan in the row loop within range.
  if (n == 0 || rgba.size() != row * n) {
    return std::unexpected(EncodeError{fmt::format("a {0} x {0} RGBA image must hold {1} bytes, not {2}", n,
                                                   row * n, rgba.size())});
  }
  std::vector<std::uint8_t> scanlines;
  scanlines.reserve((row + 1) * n);
  for (std::uint32_t y = 0; y < n; ++y) {
    scanlines.push_back(0);  // filter type: none
    const auto line = rgba.subspan(y * row, row);
    scanlines.insert(scanlines.end(), line.begin(), line.end());
  }
  // Goes in as the room available, the worst case for this input, and comes back from compress2 as
  // the bytes really written; the resize below cuts off the rest.
  uLongf packed_len = ::compressBound(static_cast<uLong>(scanlines.size()));
  std::vector<std::uint8_t> packed(packed_len);
  const int rc = ::compress2(packed.data(), &packed_len, scanlines.data(), static_cast<uLong>(scanlines.size()), 9);
  if (rc != Z_OK) return std::unexpected(EncodeError{fmt::format("zlib could not compress the image ({})", rc)});
  packed.resize(packed_len);

  std::vector<std::uint8_t> out(signature.begin(), signature.end());
  std::vector<std::uint8_t> header;
  // Width, then height; they are equal because the image is square.
  put_u32(header, n);
  put_u32(header, n);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace tolvaran::png
