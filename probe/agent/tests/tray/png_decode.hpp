// A strict reader of the PNG files the agent writes, for the tests: it checks the signature,
// every chunk's CRC, the header, and inflates the zlib stream back into RGBA rows. It takes only
// what the writer makes (8-bit RGBA, no interlace, unfiltered rows) and says why it refuses.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran::test_support {

// Reads a PNG held in memory in two stages and returns either the picture or a text naming the
// first check that failed. The first stage walks the chunks, checks each one, notes its type and
// joins the IDAT data. The second inflates that data once and drops each row's leading filter
// byte, so `rgba` holds width * height * 4 bytes, top row first.
struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::string> chunks;  // the chunk types, in order
};

inline std::expected<DecodedPng, std::string> decode_png(std::span<const std::uint8_t> file) {
  static constexpr std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() < 8 || !std::equal(sig, sig + 8, file.begin())) return std::unexpected("no PNG signature");
  const auto u32 = [](const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  DecodedPng png;
  std::vector<std::uint8_t> idat;
  std::size_t at = 8;
  bool header = false, end = false;
  while (at < file.size()) {
    if (end) return std::unexpected("bytes after IEND");
    // A chunk has 12 bytes besides its data: length, type and CRC, four each. Checking this first
    // keeps the subtraction in the next length check from wrapping below zero.
    if (file.size() - at < 12) return std::unexpected("a cut chunk");
    const std::uint32_t len = u32(&file[at]);
    if (file.size() - at - 12 < len) return std::unexpected("a chunk longer than the file");
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::uint8_t* data = &file[at + 8];
    // The CRC covers the type and the data but not the length field, hence `len + 4` bytes from
    // `at + 4`.
    const auto crc = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), &file[at + 4], len + 4));
    if (crc != u32(data + len)) return std::unexpected("bad CRC in " + type);
    png.chunks.push_back(type);
    if (type == "IHDR") {
      if (len != 13 || header) return std::unexpected("bad IHDR");
      png.width = u32(data);
      png.height = u32(data + 4);
      if (data[8] != 8 || data[9] != 6 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return std::unexpected("not 8-bit RGBA without interlace");
      }
      header = true;
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      if (len != 0) return std::unexpected("IEND with data");
      end = true;
    }
    // An IHDR at 8 with 13 data bytes puts the next chunk at 33.
    at += 12 + len;
  }
  if (!header || !end) return std::unexpected("no IHDR or no IEND");
  const std::size_t row = std::size_t{png.width} * 4;
  // Each row has one filter byte before its pixels: a 2 by 3 picture needs (8 + 1) * 3 = 27 bytes.
  // The spare byte lets a stream that is one byte too long inflate and then fail the exact length
  // check.
  std::vector<std::uint8_t> raw((row + 1) * png.height + 1);
  uLongf raw_len = raw.size();
  if (::uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK) return std::unexpected("bad zlib stream");
  if (raw_len != (row + 1) * png.height) return std::unexpected("wrong amount of image data");
  for (std::uint32_t y = 0; y < png.height; ++y) {
    const std::uint8_t* line = &raw[y * (row + 1)];
    if (line[0] != 0) return std::unexpected("a filtered row");
    png.rgba.insert(png.rgba.end(), line + 1, line + 1 + row);
  }
  return png;
}

inline std::expected<DecodedPng, std::string> decode_png(std::string_view file) {
  return decode_png(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

}  // namespace tolvaran::test_support
