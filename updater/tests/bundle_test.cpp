/*
 * Tests how an app bundle is found, placed, read and matched with a processor, from the path of a
 * running program to the headers of the programs inside. The path tests work on plain strings and
 * need no files. The others write a bundle with make_bundle, or just its Info.plist, into a
 * temporary folder and then spoil one thing at a time. Many expectations compare the whole error
 * text, so a reworded message or a changed order of checks shows up here.
 */
#include "tolvaran/updater/bundle.hpp"

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "support/test_files.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;
using testing::elf_header;
using testing::info_plist;
using testing::make_bundle;
using testing::PlistKeys;

// The bundle is reached by going up from the program through MacOS and Contents to the app folder,
// and the error names the first step that has no parent. For "MacOS/x" the program's folder is
// "MacOS" and the next parent is the empty path, so the app folder is the one reported missing.
TEST(EnclosingBundle, FindsTheAppThatHoldsTheProgram) {
  EXPECT_EQ(enclosing_bundle("/Applications/Acme.app/Contents/MacOS/tolvaran-updater").value(), "/Applications/Acme.app");
  EXPECT_EQ(enclosing_bundle("rel/A.app/Contents/MacOS/x").value(), "rel/A.app");
  EXPECT_EQ(enclosing_bundle("A.app/Contents/MacOS/x").value(), "A.app");
  // The folder names and the ".app" ending are compared with their case, and a folder called just
  // ".app" is refused because nothing stands before the ending.
  const std::pair<const char*, const char*> refused[] = {
      {"/", "missing executable directory"},
      {"", "missing executable directory"},
      {"tolvaran-updater", "missing Contents directory"},
      {"MacOS/x", "missing app directory"},
      {"/Acme/Contents/MacOS/x", "Updates require an installed .app bundle."},
      {"/Acme.app/Contents/macos/x", "Updates require an installed .app bundle."},
      {"/Acme.app/contents/MacOS/x", "Updates require an installed .app bundle."},
      {"/.app/Contents/MacOS/x", "Updates require an installed .app bundle."},
      {"/Acme.APP/Contents/MacOS/x", "Updates require an installed .app bundle."},
  };
  for (const auto& [path, error] : refused) {
    auto r = enclosing_bundle(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().full_text(), error) << path;
  }
}

// An AppTranslocation component outranks the volume: "/Volumes/X/AppTranslocation/Acme.app" counts
// as translocated although it lies under /Volumes.
TEST(BundlePlace, TellsVolumeTranslocatedAndOther) {
  const BundlePlace place = bundle_place("/Volumes/Acme 1.2/Acme.app");
  const auto* volume = std::get_if<VolumePlace>(&place);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->volume, "/Volumes/Acme 1.2");
  EXPECT_TRUE(std::holds_alternative<TranslocatedPlace>(bundle_place("/Volumes/X/AppTranslocation/Acme.app")));
  EXPECT_TRUE(std::holds_alternative<TranslocatedPlace>(bundle_place("/private/var/AppTranslocation/1/d/Acme.app")));
  // "/Volumes" alone names no volume, and "Volumes/X/Acme.app" is relative, so neither is taken
  // for a disk image.
  for (const char* other : {"/Volumes", "Volumes/X/Acme.app", "/home/u/Applications/Acme.app"}) {
    EXPECT_TRUE(std::holds_alternative<OtherPlace>(bundle_place(other))) << other;
  }
  // The advice follows the same three places, so each kind of place gets its own sentence.
  EXPECT_TRUE(not_writable_words("/Volumes/X/Acme.app").starts_with("This copy is running from its disk image"));
  EXPECT_TRUE(not_writable_words("/a/AppTranslocation/Acme.app").starts_with("The system is running this copy from a read-only place"));
  EXPECT_EQ(not_writable_words("/opt/Acme.app"),
            "The application folder cannot be written to; install the app in your own Applications folder to update it");
}

TEST(BundleInfo, ReadsACheckedRecord) {
  TempDir dir;
  const fs::path app = dir.path() / "Acme.app";
  PlistKeys keys;
  // A version with a pre-release part must come through unchanged.
  keys.version = "2.0.0-rc.1";
  make_bundle(app, keys);
  auto info = BundleInfo::read(app);
  ASSERT_TRUE(info) << info.error().full_text();
  EXPECT_EQ(info->CFBundleIdentifier, std::string(build::bundle_id_prefix) + "acme");
  EXPECT_EQ(info->CFBundleShortVersionString, "2.0.0-rc.1");
  EXPECT_EQ(info->CFBundleName, "Acme");
  // The brand is what follows the fixed prefix in the identifier, and brand checks that prefix
  // itself, so a record built by hand is refused too.
  EXPECT_EQ(BundleInfo::brand(*info).value(), "acme");
  EXPECT_EQ(BundleInfo::brand(BundleInfo{"other.acme", "", "", ""}).error().full_text(), "unexpected bundle identifier");
}

TEST(BundleInfo, RefusesWhatIsNotThisAgentsBundle) {
  const std::string prefix(build::bundle_id_prefix);
  struct Case {
    PlistKeys keys;
    const char* error;
  };
  // The first case has a wrong executable and a wrong identifier and expects the executable's
  // error, which fixes the order of the two checks. The next ones move along the identifier: a
  // prefix one character short is no prefix, the bare prefix leaves an empty brand, and a leading
  // hyphen, a capital letter or 65 characters make the brand invalid.
  const Case cases[] = {
      {{.identifier = "com.other.acme", .executable = "tolvaran-panel"}, "this bundle is not an agent installation"},
      {{.identifier = "com.other.acme"}, "unexpected bundle identifier"},
      {{.identifier = prefix.substr(0, prefix.size() - 1)}, "unexpected bundle identifier"},
      {{.identifier = prefix}, "invalid bundle brand"},
      {{.identifier = prefix + "-acme"}, "invalid bundle brand"},
      {{.identifier = prefix + "Acme"}, "invalid bundle brand"},
      {{.identifier = prefix + std::string(65, 'a')}, "invalid bundle brand"},
      {{.version = "1.2"}, "unexpected end of input after minor version number"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The same bundle is written over for each case; the keys a case leaves out keep the valid
    // defaults of PlistKeys.
    const fs::path app = dir.path() / "A.app";
    make_bundle(app, c.keys);
    auto info = BundleInfo::read(app);
    ASSERT_FALSE(info) << c.keys.identifier;
    EXPECT_EQ(info.error().full_text(), c.error) << c.keys.identifier;
  }
  // The upper edge of the brand's length: 64 characters pass, while the 65 above fail.
  PlistKeys longest{.identifier = prefix + std::string(64, 'a')};
  make_bundle(dir.path() / "B.app", longest);
  EXPECT_TRUE(BundleInfo::read(dir.path() / "B.app"));
}

TEST(BundleInfo, RefusesABrokenInfoPlist) {
  TempDir dir;
  const fs::path app = dir.path() / "A.app";
  make_bundle(app);
  const fs::path plist = app / "Contents" / "Info.plist";
  const std::string good = info_plist({});
  // 65537 spaces are one byte more than 64 KiB, and the size error comes before any complaint that
  // the text is no property list. The short lists lack other keys too, yet the error is about
  // CFBundleIdentifier.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(65537, ' '), "file exceeds its size limit"},
      {"<plist><dict><key>CFBundleName</key><string>A</string></dict></plist>", "missing key `CFBundleIdentifier`"},
      {"<plist><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>",
       "invalid type for key `CFBundleIdentifier`, expected a string"},
      {good + "<x/>", "trailing text after the property list"},
  };
  for (const auto& [text, error] : cases) {
    put_file(plist, text);
    auto info = BundleInfo::read(app);
    ASSERT_FALSE(info) << error;
    EXPECT_EQ(info.error().full_text(), error);
  }
  std::string twice = good;
  // The extra key goes in before the closing tag, so the list stays well formed and the repeated
  // CFBundleName is its one fault.
  twice.insert(twice.find("</dict>"), "<key>CFBundleName</key><string>B</string>");
  put_file(plist, twice);
  EXPECT_EQ(BundleInfo::read(app).error().full_text(), "duplicate key `CFBundleName`");
  fs::remove(plist);
  // Just the start is compared, because the system's own error text follows the path.
  EXPECT_TRUE(BundleInfo::read(app).error().full_text().starts_with("reading " + plist.string() + ": "));
}

// Lays the words out in the chosen byte order and pads with zeros up to `size`, without ever
// shortening. With `big` false, 0xFEEDFACF becomes CF FA ED FE, as the shifts run 0, 8, 16, 24;
// with `big` true they run 24, 16, 8, 0.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint32_t> words, bool big, std::size_t size = 32) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) {
      const int shift = big ? 24 - 8 * i : 8 * i;
      out.push_back(static_cast<std::uint8_t>(w >> shift));
    }
  }
  if (out.size() < size) out.resize(size, 0);
  return out;
}

// Gives exactly `n` bytes, which is how a case gets below the 32 that bytes pads to.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(MachO, FindsTheWantedSlice) {
  constexpr std::uint32_t x64 = 0x1000007, arm = 0x100000c;
  struct Case {
    std::vector<std::uint8_t> b;
    const char* arch;
    bool want;
  };
  // A fat file starts with two words, the magic and the entry count. Entries take five words after
  // 0xCAFEBABE and eight after 0xCAFEBABF, so two entries need 8 + 2 * 20 = 48 or 8 + 2 * 32 = 72
  // bytes. The 17 entries would need 348 bytes and have 4096, so the count itself is what refuses
  // them. In the last case the wanted type is present, but its entry ends beyond the 32 bytes.
  const Case cases[] = {
      {bytes({0xFEEDFACF, x64}, false), "x86_64", true},   // thin, little-endian (CF FA ED FE)
      {bytes({0xFEEDFACF, x64}, false), "aarch64", false},
      {bytes({0xFEEDFACF, arm}, true), "aarch64", true},   // thin, big-endian
      {bytes({0xFEEDFACE, x64}, false), "x86_64", false},  // 32-bit Mach-O
      {cut(bytes({0xFEEDFACF, x64}, false), 31), "x86_64", false},
      {bytes({0xFEEDFACF, x64}, false), "mips", false},
      // Fat files: the second entry is the wanted one.
      {bytes({0xCAFEBABE, 2, arm, 0, 0, 0, 0, x64, 0, 0, 0, 0}, true, 48), "x86_64", true},
      {bytes({0xCAFEBABF, 2, arm, 0, 0, 0, 0, 0, 0, 0, x64, 0, 0, 0, 0, 0, 0, 0}, true, 72), "x86_64", true},
      {bytes({0xCAFEBABE, 2, arm, 0, 0, 0, 0, x64, 0, 0, 0, 0}, false, 48), "x86_64", true},  // BE BA FE CA
      {bytes({0xCAFEBABF, 1, x64, 0, 0, 0, 0, 0, 0, 0}, false, 40), "x86_64", true},
      {bytes({0xCAFEBABE, 17, x64}, true, 4096), "x86_64", false},  // too many entries
      {bytes({0xCAFEBABE, 0, x64}, true), "x86_64", false},
      {bytes({0xCAFEBABE, 2, arm, 0, 0, 0, 0, x64}, true, 32), "x86_64", false},  // entries cut off
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(macho_supports_arch(cases[i].b, cases[i].arch), cases[i].want) << "case " << i;
  }
}

TEST(CheckBundleArch, NamesTheFirstProgramWithoutTheSlice) {
  TempDir dir;
  const fs::path app = dir.path() / "A.app";
  // The header's machine is fixed instead of taken from this computer, so the expectations hold on
  // either processor.
  make_bundle(app, {}, elf_header(62));
  EXPECT_TRUE(check_bundle_arch(app, "x86_64"));
  EXPECT_EQ(check_bundle_arch(app, "aarch64").error().full_text(),
            "tolvaran-agent does not support this computer's architecture");
  // A big-endian ELF of the other machine, a short file, and a missing program.
  std::string big = elf_header(0);
  // Byte 5 is the ELF data encoding, where 2 means big-endian. Bytes 18 and 19 are then read as 0
  // * 256 + 183, which is aarch64; read as little-endian they would give another number.
  big[5] = 2;
  big[18] = 0;
  big[19] = 183;
  put_file(app / "Contents" / "MacOS" / "tolvaran-panel", big);
  EXPECT_EQ(check_bundle_arch(app, "x86_64").error().full_text(),
            "tolvaran-panel does not support this computer's architecture");
  // The panel would now pass for aarch64, but the agent is checked before it and is still x86_64.
  EXPECT_EQ(check_bundle_arch(app, "aarch64").error().full_text(),
            "tolvaran-agent does not support this computer's architecture");
  put_file(app / "Contents" / "MacOS" / "tolvaran-panel", elf_header(62).substr(0, 31));
  EXPECT_EQ(check_bundle_arch(app, "x86_64").error().full_text(),
            "tolvaran-panel does not support this computer's architecture");
  // With the panel whole again the check gets as far as the updater, whose absence gives the
  // system's error and not the sentence about the architecture.
  put_file(app / "Contents" / "MacOS" / "tolvaran-panel", elf_header(62));
  fs::remove(app / "Contents" / "MacOS" / "tolvaran-updater");
  EXPECT_NE(check_bundle_arch(app, "x86_64").error().full_text().find("No such file"), std::string::npos);
  // This very test program runs here, so its own header supports this build's processor.
  auto self = test_support::slurp("/proc/self/exe").substr(0, 4096);
  EXPECT_TRUE(program_supports_arch(std::span(reinterpret_cast<const std::uint8_t*>(self.data()), self.size()),
                                    build::arch));
}

}  // namespace
}  // namespace tolvaran::updater
