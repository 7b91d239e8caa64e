// The PNG writer: chunk framing and CRC, the header, and an image read back byte for byte.
#include "tolvaran/agent/tray/png.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tray/png_decode.hpp"

namespace tolvaran::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PngChunk, FramesTheDataWithItsLengthTypeAndCrc) {
  Bytes out{0xAA};
  chunk(out, "IEND", {});
  // The CRC of "IEND" alone, as every PNG file ends.
  EXPECT_EQ(out, (Bytes{0xAA, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));

  out.clear();
  const Bytes data{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  chunk(out, "tEXt", data);
  ASSERT_EQ(out.size(), 4 + 4 + data.size() + 4);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 9}));
  // CRC-32 over "tEXt123456789", computed apart from zlib (bitwise, reflected 0xEDB88320).
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 4; i < out.size() - 4; ++i) {
    crc ^= out[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{static_cast<std::uint8_t>(crc >> 24),
                                                   static_cast<std::uint8_t>(crc >> 16),
                                                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
}

TEST(PngEncode, WritesSignatureHeaderOneDataChunkAndEndAndReadsBackExactly) {
  for (const std::uint32_t n : {1u, 7u, 300u}) {
    Bytes rgba(std::size_t{n} * n * 4);
    std::mt19937 random(n);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(random());
    const auto file = encode_rgba(rgba, n);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    EXPECT_EQ(Bytes(file->begin(), file->begin() + 8), (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    // IHDR: 13 bytes, width and height big-endian, depth 8, colour type 6, then three zeros.
    const Bytes side{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    Bytes ihdr{0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    ihdr.insert(ihdr.end(), side.begin(), side.end());
    ihdr.insert(ihdr.end(), side.begin(), side.end());
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    EXPECT_EQ(Bytes(file->begin() + 8, file->begin() + 29), ihdr);
    // The zlib header of level 9: deflate, 32 KiB window, best compression.
    EXPECT_EQ((*file)[41], 0x78);
    EXPECT_EQ((*file)[42], 0xDA);

    const auto back = test_support::decode_png(*file);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(back->width, n);
    EXPECT_EQ(back->height, n);
    EXPECT_EQ(back->rgba, rgba);
  }
}

TEST(PngEncode, RefusesAnImageOfTheWrongSize) {
  const Bytes rgba(4 * 4 * 4 - 1);
  const auto file = encode_rgba(rgba, 4);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "a 4 x 4 RGBA image must hold 64 bytes, not 63");
  EXPECT_FALSE(encode_rgba({}, 0).has_value());
}

TEST(PngDecode, TheTestReaderCatchesADamagedChunk) {
  auto file = encode_rgba(Bytes(2 * 2 * 4, 0x40), 2);
  ASSERT_TRUE(file.has_value());
  (*file)[45] ^= 1;  // a byte inside the IDAT data
  const auto back = test_support::decode_png(*file);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), "bad CRC in IDAT");
}

}  // namespace
}  // namespace tolvaran::png
