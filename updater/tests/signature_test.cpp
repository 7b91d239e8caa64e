/*
 * Exercises signature verification against files signed by the real minisign program, so the tests
 * are skipped where it is not installed. The fixture makes a fresh key pair and writes the archive
 * to disk for signing, while verification gets the same bytes from memory. One test accepts both
 * signature kinds; the other takes a valid signature apart, changes one input per case and expects
 * a refusal with a message.
 */
#include "tolvaran/updater/signature.hpp"

#include <gtest/gtest.h>

#include "minisign_fixture.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;
using testing::base64_of;
using testing::KeyPair;

class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh)";
    key = KeyPair::make(dir.path(), "release");
    put_file(archive_path(), archive);
  }
  fs::path archive_path() const { return dir.path() / "a.tgz"; }

  TempDir dir;
  KeyPair key;
  // 17 leading bytes plus 3000 of 'z' make 3017, so offset 100, changed by the tampering test,
  // lies in the filler.
  std::string archive = std::string("\x1f\x8b archive bytes ") + std::string(3000, 'z');
};

TEST_F(Signature, AcceptsPreHashedAndLegacySignaturesOfTheKey) {
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(archive_path(), legacy);
    // The added newline, space and CRLF check that whitespace around either text is tolerated.
    auto ok = verify_signature(archive, base64_of(sig) + "\n", " " + key.key_text() + "\r\n");
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "pre-hashed: ") << ok.error().full_text();
  }
  EXPECT_TRUE(valid_public_key(key.key_text()));
  EXPECT_TRUE(valid_public_key(key.key_text() + "\n"));
  EXPECT_EQ(key.key_text().size(), 152u);
}

TEST_F(Signature, RefusesEveryTampering) {
  const std::string sig = key.sign(archive_path());
  const std::string k = key.key_text();
  // The lines of the .minisig file: untrusted comment, signature, trusted comment, global.
  std::vector<std::string> lines;
  // A final newline yields no empty last line, because `at` then equals the size; without one,
  // substr clamps the oversized length to the rest.
  for (std::size_t at = 0; at < sig.size();) {
    std::size_t end = sig.find('\n', at);
    lines.push_back(sig.substr(at, end - at));
    at = end == std::string::npos ? sig.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  auto with_line = [&](std::size_t i, std::string text) {
    std::vector<std::string> l = lines;
    l[i] = std::move(text);
    std::string out;
    for (const auto& s : l) out += s + "\n";
    return base64_of(out);
  };
  auto flip = [](std::string s, std::size_t at) {
    // The result always differs from the original yet stays in the base64 alphabet, so the line
    // still decodes. Character 20 falls in decoded byte 15, past the 10 bytes of algorithm and key
    // id that open a minisign signature line.
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  std::string flipped_archive = archive;
  flipped_archive[100] ^= 1;
  const KeyPair other = KeyPair::make(dir.path(), "other");
  struct Case {
    const char* name;
    std::string archive, sig, key;
  };
  const Case cases[] = {
      {"other key", archive, base64_of(other.sign(archive_path())), k},
      {"archive byte", flipped_archive, base64_of(sig), k},
      {"archive halved", archive.substr(0, archive.size() / 2), base64_of(sig), k},
      {"signature byte", archive, with_line(1, flip(lines[1], 20)), k},
      {"trusted comment", archive, with_line(2, lines[2] + "x"), k},
      {"global signature", archive, with_line(3, flip(lines[3], 20)), k},
      {"not base64", archive, base64_of(sig) + "\x80", k},
      {"inner not UTF-8", archive, with_line(0, "untrusted comment: \x80"), k},
      {"no key", archive, base64_of(sig), ""},
      {"signature too long", archive, std::string(2049, 'A'), k},
      {"key too long", archive, base64_of(sig), std::string(1025, 'A')},
  };
  for (const Case& c : cases) {
    auto r = verify_signature(c.archive, c.sig, c.key);
    // Must be fatal: the next line reads error(), which needs a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().message().empty()) << c.name;
  }
  // An oversized signature and an oversized archive give the same text, which does not tell which
  // input was too long.
  EXPECT_EQ(verify_signature(archive, std::string(2049, 'A'), k).error().full_text(),
            "signature input exceeds its size limit");
  EXPECT_EQ(verify_signature(std::string(archive_limit + 1, 'a'), base64_of(sig), k).error().full_text(),
            "signature input exceeds its size limit");
  EXPECT_FALSE(valid_public_key(std::string(1025, ' ')));
  EXPECT_FALSE(valid_public_key(""));
  EXPECT_FALSE(valid_public_key(base64_of(sig)));
}

}  // namespace
}  // namespace tolvaran::updater
