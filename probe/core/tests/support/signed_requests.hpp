// A device identity made from a fixed seed, and the check that a request's "ed25519:" signature
// header verifies against it: what the loopback sink tests share.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>

#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::test_support {

// An identity whose secret seed is `fill` repeated; different fills give different keys.
inline identity::Identity test_identity(std::uint8_t fill) {
  identity::SecretKey seed{};
  seed.fill(fill);
  return identity::Identity::from_parts(StateDir("/nowhere"), seed, identity::Salt{});
}

// True when `header` is "ed25519:" and a base64 signature of `text` by `id`.
inline bool verifies(const identity::Identity& id, const std::string& header, const std::string& text) {
  if (!header.starts_with("ed25519:")) return false;
  auto sig = identity::base64_decode(header.substr(8));
  return sig && sig->size() == 64 &&
         crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     id.public_key().data()) == 0;
}

}  // namespace tolvaran::test_support
