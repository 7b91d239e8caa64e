/*
 * Checks that starting the crypto library again does no harm, that base64 text has a single
 * accepted spelling, and that SHA-256 digests come out as lower-case hex.
 */
#include "tolvaran/base/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

TEST(Crypto, StartsOnceAndAgainWithoutHarm) {
  EXPECT_TRUE(tolvaran::crypto::ready());
  EXPECT_TRUE(tolvaran::crypto::init());
  tolvaran::crypto::require_ready("a test");
}

TEST(CryptoBase64, RefusesAnythingButCanonicalPaddedText) {
  // The bits 11111011 11111111 split into 62, 63 and 60, so the text holds '+' and '/', the two
  // characters that the URL-safe alphabet replaces.
  EXPECT_EQ(tolvaran::crypto::base64(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(*tolvaran::crypto::base64_decode("+/8="), (std::vector<std::uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(tolvaran::crypto::base64_decode("")->size(), 0u);
  // "AB==" is refused because B leaves a 1 among the unused low bits.
  for (std::string_view bad : {"AB==", "AA", "AA=", "AA===", "-_8=", "AA==AA==", " AA==", "A A="})
    EXPECT_FALSE(tolvaran::crypto::base64_decode(bad)) << bad;
  // Bytes outside the alphabet are refused, also those at or above 0x80 that libsodium alone
  // would read as '/'.
  for (std::string_view bad : {"\x80\x80\x80\x80", "\xff\xff\xff\xff", "AA\xff=", "\xc3\xa9\xc3\xa9"})
    EXPECT_FALSE(tolvaran::crypto::base64_decode(bad)) << bad;
}

TEST(CryptoSha256, HexOfTheDigest) {
  EXPECT_EQ(tolvaran::crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tolvaran::crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
