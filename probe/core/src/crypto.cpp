#include "tolvaran/core/crypto.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tolvaran/model/log.hpp"
#include "tolvaran/model/panic.hpp"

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

}  // namespace tolvaran::crypto
