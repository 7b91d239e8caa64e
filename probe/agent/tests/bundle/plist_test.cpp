/*
 * Tests the Info.plist text made from a brand pack, from the escaping of single values to the
 * finished file. One test compares the complete text, one puts markup characters into the pack,
 * and the last writes the result to disk and reads it through own_bundle, which ties the writer to
 * the reader.
 */
#include "tolvaran/agent/bundle/plist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvaran/agent/bundle/location.hpp"
#include "support/test_files.hpp"

namespace tolvaran::appbundle {
namespace {

using ::testing::HasSubstr;

TEST(XmlEscape, EscapesTheAmpersandFirstAndLeavesApostrophes) {
  // Were the ampersand replaced last, "<" would first become "&lt;" and then "&amp;lt;".
  EXPECT_EQ(xml_escape(R"(a&b<c>"d"'e')"), "a&amp;b&lt;c&gt;&quot;d&quot;'e'");
  // Text that already looks escaped is escaped again, so that decoding it once gives back the same
  // text.
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape("plain"), "plain");
}

TEST(InfoPlist, IsTheBrandsPropertyListWithEveryValueEscaped) {
  const brand::BrandPack pack{"Tolvaran", "tolvaran", "", "", "", "", {}};
  // The comparison covers every byte, including key order and the final newline. The version
  // 0.1.81 is not in the pack, so this text has to follow when the build's version changes.
  EXPECT_EQ(info_plist_text(pack), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
  <dict>
    <key>CFBundleDevelopmentRegion</key>
    <string>en</string>
    <key>CFBundleExecutable</key>
    <string>tolvaran-agent</string>
    <key>CFBundleIconFile</key>
    <string>icon</string>
    <key>CFBundleIdentifier</key>
    <string>works.ostrel.tolvaran</string>
    <key>CFBundleInfoDictionaryVersion</key>
    <string>6.0</string>
    <key>CFBundleName</key>
    <string>Tolvaran</string>
    <key>CFBundlePackageType</key>
    <string>APPL</string>
    <key>CFBundleShortVersionString</key>
    <string>0.1.81</string>
    <key>CFBundleVersion</key>
    <string>0.1.81</string>
    <key>LSApplicationCategoryType</key>
    <string>public.app-category.utilities</string>
    <key>LSMinimumSystemVersion</key>
    <string>12.0</string>
    <key>LSUIElement</key>
    <true/>
    <key>NSHighResolutionCapable</key>
    <true/>
    <key>NSLocalNetworkUsageDescription</key>
    <string>Tolvaran measures the link to your router to tell your Wi-Fi apart from your internet connection.</string>
    <key>NSLocationWhenInUseUsageDescription</key>
    <string>Tolvaran does not use your location. Tolvaran reads only the Wi-Fi signal strength and never the network name.</string>
    <key>NSSupportsAutomaticGraphicsSwitching</key>
    <true/>
  </dict>
</plist>
)");

  // The second value ends up in the identifier and the first in both the name and the usage
  // sentences, so each place has to escape for itself.
  const std::string odd = info_plist_text({"A&B <\"Co\">", "x&y", "", "", "", "", {}});
  EXPECT_THAT(odd, HasSubstr("<string>works.ostrel.x&amp;y</string>"));
  EXPECT_THAT(odd, HasSubstr("<string>A&amp;B &lt;&quot;Co&quot;&gt;</string>"));
  EXPECT_THAT(odd, HasSubstr("<string>A&amp;B &lt;&quot;Co&quot;&gt; measures the link"));
}

TEST(InfoPlist, ItsIdentifierReadsBackThroughOwnBundle) {
  test_support::TempDir dir;
  const auto exe = dir.path() / "A.app" / "Contents" / "MacOS" / "tolvaran-agent";
  std::filesystem::create_directories(exe.parent_path());
  // The file holds "odd&amp;&lt;slug&gt;", which reads back as "odd&<slug>" only if the reader
  // undoes exactly one round of escaping.
  test_support::put_file(dir.path() / "A.app" / "Contents" / "Info.plist",
                         info_plist_text({"A", "odd&<slug>", "", "", "", "", {}}));
  // Written escaped, read back decoded: the two ends agree on every character.
  const auto bundle = own_bundle(exe);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->identifier, "works.ostrel.odd&<slug>");
}

}  // namespace
}  // namespace tolvaran::appbundle
