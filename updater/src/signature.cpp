/*
 * Checks a minisign signature over an archive held in memory. Key and signature each arrive as
 * Base64 text around a small text file: the outer layer is removed, the file is split into lines,
 * and the decoded lines are cut at fixed offsets into a key or signature value. Verification then
 * compares the key ids, checks the signature over the archive, and last checks the global
 * signature over the first signature and the trusted comment. Success needs all three, and each
 * failure returns its own message at once.
 */
#include "tolvaran/updater/signature.hpp"

#include <sodium.h>

#include <algorithm>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::updater {
namespace {

using Fail = std::unexpected<std::string>;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a key or signature file, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this break, `end + 1` would wrap to 0 on the last line, nothing would be removed and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view trim_ascii(std::string_view s);

// The lines of a key or signature file that must hold `count` lines (blank lines at its end
// aside), the first an untrusted comment.
std::expected<std::vector<std::string_view>, std::string> file_lines(std::string_view file, std::size_t count,
                                                                     std::string_view what) {
  auto lines = lines_of(file);
  while (!lines.empty() && trim_ascii(lines.back()).empty()) lines.pop_back();
  // The exact count is what lets callers index lines without further checks. A blank line between
  // others still counts and is refused; only those at the end are dropped.
  if (lines.size() != count) return Fail("a minisign " + std::string(what) + " has " + std::to_string(count) + " lines");
  if (!lines[0].starts_with(untrusted_prefix)) return Fail("the minisign " + std::string(what) + " lacks its untrusted comment");
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t size,
                                                                  std::string_view what) {
  auto bytes = crypto::base64_decode(trim_ascii(line));
  if (!bytes) return Fail("invalid encoding in the minisign " + std::string(what));
  // Callers copy from fixed offsets, so a decoded line of another length must not get past this
  // point.
  if (bytes->size() != size) return Fail("invalid minisign " + std::string(what) + " length");
  return std::move(*bytes);
}

// The Base64 outer layer and the UTF-8 inside it, as both texts carry them.
std::expected<std::string, std::string> unwrap(std::string_view text) {
  auto bytes = crypto::base64_decode(utf8::trim(text));
  if (!bytes) return Fail(bytes.error());
  std::string inner(bytes->begin(), bytes->end());
  // `inner` is a copy of its own; the line views made from it later are valid only while the
  // caller keeps it.
  if (!utf8::valid(inner)) return Fail("the decoded text is not valid UTF-8");
  return inner;
}

}  // namespace

std::expected<MinisignKey, std::string> MinisignKey::read(std::string_view file) {
  auto lines = file_lines(file, 2, "public key");
  if (!lines) return Fail(lines.error());
  // 42 bytes: 2 algorithm letters, 8 of key id, 32 of public key.
  auto bytes = decode_line((*lines)[1], 42, "public key");
  if (!bytes) return Fail(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Fail("unsupported minisign key algorithm");
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> MinisignSignature::read(std::string_view file) {
  auto found = file_lines(file, 4, "signature");
  if (!found) return Fail(found.error());
  const auto& lines = *found;
  // 74 bytes: 2 algorithm letters, 8 of key id, 64 of signature.
  auto sig = decode_line(lines[1], 74, "signature");
  if (!sig) return Fail(sig.error());
  MinisignSignature out;
  // The case of the second letter chooses what was signed: "Ed" the archive itself, "ED" its
  // BLAKE2b digest.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') out.prehashed = true;
  else return Fail("unsupported minisign signature algorithm");
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  if (!lines[2].starts_with(trusted_prefix)) return Fail("the minisign signature lacks its trusted comment");
  // The prefix is not part of the signed text. The rest is kept untrimmed, spaces included,
  // because the global signature covers these bytes.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return Fail(global.error());
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

// Tests the form only: size, encoding, line count, key length and algorithm letters. The 32 key
// bytes themselves are not examined.
bool valid_public_key(std::string_view key_text) {
  if (key_text.size() > key_text_limit) return false;
  auto inner = unwrap(key_text);
  return inner && MinisignKey::read(*inner).has_value();
}

Outcome<void> verify_signature(std::string_view archive, std::string_view signature_text, std::string_view key_text) {
  crypto::require_ready("verify_signature");
  // Sizes are checked before any decoding or hashing, which bounds the work and memory spent on
  // the inputs.
  if (archive.size() > archive_limit || signature_text.size() > signature_text_limit || key_text.size() > key_text_limit) {
    return std::unexpected(Failure("signature input exceeds its size limit"));
  }
  auto key_file = unwrap(key_text);
  if (!key_file) return std::unexpected(Failure(key_file.error()));
  auto key = MinisignKey::read(*key_file);
  if (!key) return std::unexpected(Failure(key.error()));
  auto sig_file = unwrap(signature_text);
  if (!sig_file) return std::unexpected(Failure(sig_file.error()));
  auto sig = MinisignSignature::read(*sig_file);
  if (!sig) return std::unexpected(Failure(sig.error()));

  // Gives a wrong key its own message. Neither signature covers the id, so a match proves nothing
  // and the checks below still decide.
  if (sig->key_id != key->key_id) {
    return std::unexpected(Failure("the signature was made with a different key than the one given"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
  bool good = false;
  if (sig->prehashed) {
    // The digest must be the full 64 bytes and made without a key, as the signer made it; another
    // length would give a different hash.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, archive.size(), nullptr, 0);
    good = crypto_sign_verify_detached(sig->signature.data(), digest, sizeof digest, key->public_key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(sig->signature.data(), data, archive.size(), key->public_key.data()) == 0;
  }
  if (!good) return std::unexpected(Failure("the signature does not match the archive"));
  // The signed message is the 64 raw signature bytes followed directly by the comment, so a
  // 20-byte comment makes 84 bytes. This ties the comment to this one signature.
  std::string global(sig->signature.begin(), sig->signature.end());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->public_key.data()) != 0) {
    return std::unexpected(Failure("the global signature does not match the trusted comment"));
  }
  return {};
}

}  // namespace tolvaran::updater
