#include "tolvaran/base/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/panic.hpp"

namespace tolvaran::crypto {

namespace {

std::atomic<bool> started{false};

}  // namespace

std::expected<void, InitError> init() {
  if (started.load(std::memory_order_acquire)) return {};
  // sodium_init may run on several threads at once (it takes its own lock) and any number of
  // times; it fails only when it cannot start, chiefly when the random source is out of reach.
  if (sodium_init() < 0)
    return std::unexpected(InitError{
        "the cryptography library (libsodium) could not start; the system's random source may be out of reach"});
  started.store(true, std::memory_order_release);
  return {};
}

bool ready() { return started.load(std::memory_order_acquire); }

void require_ready(std::string_view what) {
  if (ready()) [[likely]]
    return;
  log::get("tolvaran_core::crypto")
      ->critical("crypto: {} needs crypto::init() to have succeeded first; stopping", what);
  panic(fmt::format("tolvaran: {} needs crypto::init() to have succeeded first; stopping", what));
}

std::string sha256_hex(std::string_view bytes) {
  require_ready("SHA-256");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower(digest);
}

// ---- Base64 ----

std::string base64(std::span<const std::uint8_t> bytes) {
  require_ready("Base64");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // libsodium 1.0.18 reads a byte at or above 0x80 as '/', so "\xff\xff\xff\xff" would decode to
  // FF FF FF: refuse every byte outside the alphabet and the padding before it looks.
  const bool alphabet_only = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  if (!alphabet_only) return std::unexpected(std::string("not canonical padded Base64 text"));
  require_ready("Base64");
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium refuses a wrong alphabet, missing or extra padding and non-zero stray bits.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string("not canonical padded Base64 text"));
  out.resize(len);
  return out;
}

}  // namespace tolvaran::crypto
