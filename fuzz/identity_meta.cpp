// The identity meta file (identity.json) and the checks a load makes of it without the key file:
// the salt and the public key are canonical Base64, so whatever the decoder accepts encodes back
// to the very text it was given.
#include <string>

#include "support.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace fuzz = tolvaran::fuzz;
namespace identity = tolvaran::identity;
namespace json = tolvaran::json;

namespace {

constexpr std::string_view key_prefix = "ed25519:";

void check_canonical(const std::string& text) {
  auto bytes = identity::base64_decode(text);
  if (!bytes) return;
  if (identity::base64(*bytes) != text) fuzz::fail("Base64 text decoded that is not the encoding of its bytes", text);
}

}  // namespace

// The Base64 helpers need libsodium started, as every program starts it first.
TOLVARAN_FUZZ_START(identity_meta) {
  if (auto ready = tolvaran::crypto::init(); !ready) fuzz::fail("libsodium starts", ready.error().message);
  return 0;
}

TOLVARAN_FUZZ_TARGET(identity_meta) {
  const std::string_view text = fuzz::text_of(data, size);
  if (size > identity::meta_cap) return 0;  // a load reads no more
  auto meta = json::read<identity::Meta>(text);
  if (!meta) {
    fuzz::check_refusal(text, meta.error());
    return 0;
  }
  fuzz::check_round_trip(*meta, [](std::string_view t) { return json::read<identity::Meta>(t); },
                         [](const identity::Meta& m) { return m.to_json(); });

  check_canonical(meta->salt);
  if (meta->public_key.starts_with(key_prefix)) {
    const std::string encoded = meta->public_key.substr(key_prefix.size());
    check_canonical(encoded);
    auto key = identity::base64_decode(encoded);
    if (key && key->size() == identity::PublicKey{}.size()) {
      identity::PublicKey pk{};
      std::copy(key->begin(), key->end(), pk.begin());
      if (identity::public_key_string(pk) != meta->public_key) fuzz::fail("a public key text reads as another key");
    }
  }
  return 0;
}
