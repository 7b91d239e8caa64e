// The archive's signature: minisign public keys and signatures, given as the standard Base64 of
// the files the minisign tool writes, verified with libsodium (needs `crypto::init()`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/limits.hpp"

namespace tolvaran::updater {

inline constexpr std::size_t signature_text_limit = 2048;
inline constexpr std::size_t key_text_limit = 1024;

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};

  // The text of a public key file: an "untrusted comment: " line and the Base64 key line.
  static std::expected<MinisignKey, std::string> read(std::string_view file);
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // The text of a signature file: untrusted comment, signature line, trusted comment, global
  // signature line.
  static std::expected<MinisignSignature, std::string> read(std::string_view file);
};

// Whether `key_text` (white space around it allowed, at most 1024 bytes) is the Base64 of a
// readable minisign public key file.
bool valid_public_key(std::string_view key_text);

// Verifies `archive` against the Base64 signature text with the Base64 key text: key id, the
// signature over the data (legacy) or over its BLAKE2b-512 (pre-hashed), and the global signature
// over the signature and its trusted comment.
Outcome<void> verify_signature(std::string_view archive, std::string_view signature_text, std::string_view key_text);

}  // namespace tolvaran::updater
