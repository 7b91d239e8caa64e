// The minisign public-key and signature file readers (the first byte picks one).
//
// A refusal is a sentence in UTF-8. An accepted key or signature, written back in the file's
// own lines, reads back to the same record, and writes the same text again.
#include "support.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/updater/signature.hpp"

namespace fuzz = tolvaran::fuzz;
namespace updater = tolvaran::updater;
namespace identity = tolvaran::identity;

namespace {

template <std::size_t... N>
std::string b64(const std::array<std::uint8_t, N>&... parts) {
  std::vector<std::uint8_t> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return identity::base64(all);
}

bool same(const updater::MinisignKey& a, const updater::MinisignKey& b) {
  return a.key_id == b.key_id && a.public_key == b.public_key;
}
bool same(const updater::MinisignSignature& a, const updater::MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

std::string write(const updater::MinisignKey& k) {
  return "untrusted comment: k\n" + b64(std::array<std::uint8_t, 2>{'E', 'd'}, k.key_id, k.public_key) + "\n";
}
std::string write(const updater::MinisignSignature& s) {
  const std::array<std::uint8_t, 2> alg{'E', static_cast<std::uint8_t>(s.prehashed ? 'D' : 'd')};
  return "untrusted comment: s\n" + b64(alg, s.key_id, s.signature) + "\ntrusted comment: " + s.trusted_comment + "\n" +
         b64(s.global_signature) + "\n";
}

template <class T>
void check(std::string_view text) {
  auto record = T::read(text);
  if (!record) {
    if (record.error().empty() || !tolvaran::utf8::valid(record.error())) fuzz::fail("a refusal without a sentence");
    return;
  }
  const std::string once = write(*record);
  auto again = T::read(once);
  if (!again) fuzz::fail("a written file does not read back", again.error() + "\n  " + once);
  if (!same(*again, *record)) fuzz::fail("a written file reads back as another", once);
  if (write(*again) != once) fuzz::fail("a file read back writes other bytes", once);
}

}  // namespace

// The Base64 decoder runs on libsodium, which starts once.
TOLVARAN_FUZZ_START(minisign_text) {
  if (!tolvaran::crypto::init()) fuzz::fail("libsodium does not start");
  return 0;
}

TOLVARAN_FUZZ_TARGET(minisign_text) {
  if (size > 4096) return 0;
  static constexpr std::array<void (*)(std::string_view), 2> readers{check<updater::MinisignKey>,
                                                                     check<updater::MinisignSignature>};
  fuzz::pick_reader(readers, data, size);
  return 0;
}
