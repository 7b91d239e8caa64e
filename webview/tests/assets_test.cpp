// The asset table made when building from tests/sample: what it serves, the digests of its
// scripts as an outside tool computes them, and the policy that names them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/openssl_digest.hpp"
#include "tolvaran/webview/assets.hpp"

namespace tolvaran::webview::testing {
// Declared here and not taken from a header, so its name and namespace must match the definition
// or linking fails.
const AssetTable& sample_assets();
}

namespace tolvaran::webview {
namespace {

const std::filesystem::path sample = TOLVARAN_SAMPLE_PAGE;

// Binary mode keeps line endings as they are, so the compare is byte for byte. A file that does
// not open reads as empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebviewAssets, ServesEveryFileUncompressedAndNothingElse) {
  const AssetTable& table = testing::sample_assets();
  ASSERT_EQ(table.entries().size(), 4u);
  for (const char* path : {"/index.html", "/assets/a.js", "/assets/b.js", "/assets/c.css"}) {
    // substr(1) drops the leading slash: joining a path with an absolute one would discard the
    // sample folder.
    EXPECT_EQ(table.get(path), slurp(sample / std::string(path).substr(1))) << path;
  }
  // Near misses show that the match is exact: a missing leading slash, a folder or a trailing
  // slash finds nothing.
  for (const char* path : {"/view.json", "index.html", "/assets", "/index.html/", ""}) EXPECT_FALSE(table.get(path)) << path;
}

TEST(WebviewAssets, ScriptDigestsAreThoseOfTheUncompressedFilesAndThePolicyNamesThem) {
  const AssetTable& table = testing::sample_assets();
  std::string digests;
  for (const Asset& a : table.entries()) {
    const bool script = a.path.ends_with(".js");
    EXPECT_EQ(a.sha256.empty(), !script) << a.path;
    if (!script) continue;
    const std::string expected = testing::openssl_digest(sample / std::string(a.path).substr(1));
    // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters. Any other length ends
    // the test before the compare.
    ASSERT_EQ(expected.size(), 44u) << "openssl is needed to check the digests";
    EXPECT_EQ(a.sha256, expected) << a.path;
    // Gathered in table order, as content_policy does, so the compare below fixes the order too.
    digests += " 'sha256-" + expected + "'";
  }
  EXPECT_EQ(content_policy(table),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
            "script-src 'self'" + digests);
}

TEST(WebviewAssets, AStreamThatDoesNotDecompressIsNotFound) {
  const AssetTable& sample_table = testing::sample_assets();
  const Asset& good = sample_table.entries()[0];
  static constexpr std::array<std::uint8_t, 5> garbage{1, 2, 3, 4, 5};
  // A stream cut in half asks for more input than there is, and so does an entry with no bytes;
  // neither reaches success.
  const std::array<Asset, 3> entries{
      Asset{"/cut", good.compressed.first(good.compressed.size() / 2), ""},
      Asset{"/garbage", garbage, ""},
      Asset{"/empty", {}, ""},
  };
  // The table refers to this array without copying it, so the array has to be a named variable
  // that outlives it.
  const AssetTable table(entries);
  for (const Asset& a : entries) EXPECT_FALSE(table.get(a.path)) << a.path;
}

TEST(WebviewAssets, MediaTypesByExtension) {
  EXPECT_EQ(media_type("/index.html"), "text/html");
  EXPECT_EQ(media_type("/assets/a.js"), "text/javascript");
  EXPECT_EQ(media_type("/assets/c.css"), "text/css");
  EXPECT_EQ(media_type("/assets/mark.png"), "image/png");
  EXPECT_EQ(media_type("/x"), "application/octet-stream");
}

}  // namespace
}  // namespace tolvaran::webview
