/*
 * Exercises read_plist_dict on property lists in XML, binary and old text form, covering both the
 * entries it returns and the input it refuses. Entries are compared in order, and a value that
 * isn't a string is expected as a key with nullopt. Binary input is built with libplist and
 * serialized by binary_of. Malformed binary lists come from changing one byte of a good one, which
 * leaves the rest of its layout intact.
 */
#include "tolvaran/updater/plist.hpp"

#include <plist/plist.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvaran::updater {
namespace {

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Takes ownership of `dict` and frees it, so a caller must not use the node afterwards. The string
// is built with the explicit length because binary lists contain zero bytes.
std::string binary_of(plist_t dict) {
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  std::string out(bin, len);
  std::free(bin);
  plist_free(dict);
  return out;
}

TEST(Plist, ReadsTheThreeForms) {
  // B is an array in the XML and text inputs but an integer in the binary one, and nullopt stands
  // for both. The A nested inside B must neither appear as an entry nor count as a repeat of the
  // outer A.
  const Entries want{{"A", "x"}, {"B", std::nullopt}, {"C", "y & z"}};
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!-- c --><plist version=\"1.0\"><dict><key>A</key><string>x</string>"
      "<key>B</key><array><dict><key>A</key><integer>1</integer></dict></array>"
      "<key>C</key><string>y &amp; z</string></dict></plist>\n<!-- after -->\n";
  auto from_xml = read_plist_dict(xml);
  ASSERT_TRUE(from_xml) << from_xml.error();
  EXPECT_EQ(from_xml->entries, want);

  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "A", plist_new_string("x"));
  plist_dict_set_item(dict, "B", plist_new_uint(5));
  plist_dict_set_item(dict, "C", plist_new_string("y & z"));
  auto from_binary = read_plist_dict(binary_of(dict));
  ASSERT_TRUE(from_binary) << from_binary.error();
  EXPECT_EQ(from_binary->entries, want);

  auto from_text = read_plist_dict("// old form\n{ A = x; B = ( 1, { A = 2; }, <0fab 12> ); /* c */ C = \"y & z\"; }\n");
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(from_text->entries, want);
}

TEST(Plist, RefusesRepeatedKeysInEveryForm) {
  EXPECT_EQ(read_plist_dict("<plist><dict><key>A</key><string>1</string><key>A</key><string>2</string></dict></plist>")
                .error(),
            "duplicate key `A`");
  // Equal once the entity is decoded.
  EXPECT_FALSE(read_plist_dict("<plist><dict><key>a&amp;b</key><true/><key>a&b</key><true/></dict></plist>"));
  // Within a nested dictionary too.
  EXPECT_FALSE(read_plist_dict(
      "<plist><dict><key>N</key><dict><key>x</key><true/><key>x</key><true/></dict></dict></plist>"));
  EXPECT_EQ(read_plist_dict("{ A = 1; A = 2; }").error(), "duplicate key `A`");
  // A binary list with two equal keys: written with two keys, then one renamed in place.
  plist_t dict = plist_new_dict();
  // Both keys have four characters, so the later rename leaves every length and offset in the
  // binary list valid.
  plist_dict_set_item(dict, "KeyA", plist_new_string("1"));
  plist_dict_set_item(dict, "KeyB", plist_new_string("2"));
  std::string bin = binary_of(dict);
  const auto at = bin.find("KeyB");
  ASSERT_NE(at, std::string::npos);
  // Offset 3 is the last letter, turning KeyB into a second KeyA.
  bin[at + 3] = 'A';
  EXPECT_EQ(read_plist_dict(bin).error(), "duplicate key `KeyA`");
}

// A NUL inside a binary list's key once stopped the whole program inside libplist.
TEST(Plist, RefusesABinaryListWhoseTextHoldsANul) {
  // One pass damages a key and the other a value. KeyB becomes K, NUL, yB with its stored length
  // still 4, so the NUL lies inside the text rather than ending it.
  for (const char* where : {"KeyB", "ValueB"}) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "KeyA", plist_new_string("ValueA"));
    plist_dict_set_item(dict, "KeyB", plist_new_string("ValueB"));
    std::string bin = binary_of(dict);
    const auto at = bin.find(where);
    ASSERT_NE(at, std::string::npos) << where;
    bin[at + 1] = '\0';
    EXPECT_EQ(read_plist_dict(bin).error(), "a text in the property list holds a NUL character") << where;
  }
}

TEST(Plist, RefusesOtherTopLevelsAndTrailingText) {
  // Covers text after the root, roots that aren't dictionaries, unclosed input, a key without a
  // value and a value without a key. `{ A = 1 }` fails for its missing semicolon, and the last
  // entry has the binary signature but no valid body.
  const char* refused[] = {
      "<plist><dict></dict></plist>garbage",
      "<plist><dict></dict></plist><plist><dict></dict></plist>",
      "<plist><array></array></plist>",
      "<plist><dict><key>A</key></dict>",
      "<plist><dict><key>A</key></dict></plist>",
      "<plist><dict><string>v</string></dict></plist>",
      "( a, b )",
      "{ A = 1; } x",
      "{ A = 1 }",
      "{ A = \"open; }",
      "",
      "bplist00garbage",
  };
  for (const char* text : refused) {
    auto r = read_plist_dict(text);
    EXPECT_FALSE(r) << text << " gives " << (r ? r->entries.size() : 0);
  }
}

}  // namespace
}  // namespace tolvaran::updater
