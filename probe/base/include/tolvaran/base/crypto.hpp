// The one start of the cryptography library.
//
// Hashing, signing, Base64 and the identity's random key material use libsodium, which must be
// started once before any of them runs. Every program calls `crypto::init()` first thing in
// `main`, before it starts a thread, and stops with the sentence it gives when it fails; test
// binaries call it in a global test environment. The functions that need it say so ("Needs
// `crypto::init()`"). Reaching one of them without a successful start is a programming error:
// it stops the program with a message that names what was reached, never silently.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran::crypto {

struct InitError {
  std::string message;
  const std::string& text() const { return message; }
};

// Starts libsodium. Safe to call again and from any thread: once it has succeeded, later calls
// do nothing. Fails when the library cannot start (it needs the system's random source).
std::expected<void, InitError> init();

// Whether `init()` has succeeded in this process.
bool ready();

// Returns at once when `init()` has succeeded; otherwise writes "<what> needs crypto::init()
// ..." to standard error and the log, and stops the program.
void require_ready(std::string_view what);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`. Needs `crypto::init()`.
std::string sha256_hex(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding). Needs `crypto::init()`.
std::string base64(std::span<const std::uint8_t> bytes);
// The inverse, refusing anything but canonical padded text without stray bits. Needs
// `crypto::init()`.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace tolvaran::crypto
