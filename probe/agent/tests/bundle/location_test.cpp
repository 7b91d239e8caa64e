/*
 * Tests how an executable's path leads to its app bundle and how the bundle's place on disk is
 * classified. The path rules are tried on plain strings, with the home folder passed in, so those
 * cases do not depend on the machine. Reading the identifier needs real files, so the OwnBundle
 * fixture builds an app folder in a temporary directory and each case rewrites its Info.plist.
 */
#include "tolvaran/agent/bundle/location.hpp"

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace tolvaran::appbundle {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

TEST(AppOfExecutable, OnlyTheMacOsFolderOfAnAppsContentsCounts) {
  // Several misses differ from the first path in one part only, such as Resources for MacOS or the
  // case of a single name, which pins the match as exact and case-sensitive. A relative path gives
  // a relative bundle.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/Applications/Tolvaran.app/Contents/MacOS/tolvaran-agent", fs::path("/Applications/Tolvaran.app")},
      {"rel/X.app/Contents/MacOS/tool", fs::path("rel/X.app")},
      {"/Applications/Tolvaran.app/Contents/Resources/tolvaran-agent", std::nullopt},
      {"/Applications/Tolvaran.APP/Contents/MacOS/tolvaran-agent", std::nullopt},
      {"/Applications/Tolvaran.app/contents/MacOS/tolvaran-agent", std::nullopt},
      {"/Applications/Tolvaran.app/Contents/macos/tolvaran-agent", std::nullopt},
      {"/Applications/Tolvaran/Contents/MacOS/tolvaran-agent", std::nullopt},
      {"/usr/bin/tolvaran-agent", std::nullopt},
      {"tolvaran-agent", std::nullopt},
  };
  for (const auto& [exe, app] : cases) {
    SCOPED_TRACE(exe);
    EXPECT_EQ(app_of_executable(exe), app);
  }
}

class OwnBundle : public ::testing::Test {
 protected:
  // Members are initialised in this order, and app and exe are built from the ones before them, so
  // dir has to stay first.
  TempDir dir;
  fs::path app = dir.path() / "Tolvaran.app";
  fs::path exe = app / "Contents" / "MacOS" / "tolvaran-agent";

  // Only the folders are made. The agent's file never exists, so these tests also show that
  // own_bundle does not need it.
  void SetUp() override { fs::create_directories(exe.parent_path()); }
  // Takes the whole element after the key rather than its text, so that a case can supply a wrong
  // tag or one that is never closed. The name's string comes first, so a reader that took the
  // first string would return "T".
  void plist(std::string_view identifier_xml) {
    put_file(app / "Contents" / "Info.plist",
             std::string("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n  <dict>\n"
                         "    <key>CFBundleName</key>\n    <string>T</string>\n"
                         "    <key>CFBundleIdentifier</key>\n") +
                 std::string(identifier_xml) + "\n  </dict>\n</plist>\n");
  }
};

TEST_F(OwnBundle, ReadsTheIdentifierTrimmedWithEachEntityDecodedOnce) {
  // The doubly escaped cases tell one decoding pass from two: "a&amp;lt;b" must stop at "a&lt;b",
  // while a second pass would make it "a<b".
  const std::pair<std::string, std::string> cases[] = {
      {"    <string>works.ostrel.tolvaran</string>", "works.ostrel.tolvaran"},
      {"    <string>\n  works.ostrel.x \t</string>", "works.ostrel.x"},
      {"<string>a&amp;lt;b</string>", "a&lt;b"},
      {"<string>a&amp;amp;b</string>", "a&amp;b"},
      {"<string>&lt;&gt;&quot;&apos;&amp;</string>", "<>\"'&"},
  };
  for (const auto& [xml, identifier] : cases) {
    SCOPED_TRACE(xml);
    plist(xml);
    const auto bundle = own_bundle(exe);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(*bundle, (AppBundle{app, exe, identifier}));
  }
}

TEST_F(OwnBundle, GivesNoneForAnEmptyOrMarkedUpIdentifierAndForAPlistThatIsNotText) {
  for (const std::string xml : {"<string>  </string>", "<string><b>x</b></string>", "<integer>1</integer>",
                                "<string>never closed"}) {
    SCOPED_TRACE(xml);
    plist(xml);
    EXPECT_FALSE(own_bundle(exe).has_value());
  }
  // D1 followed by 01 is not valid UTF-8. The rest holds a complete key and string, so the refusal
  // cannot come from a missing identifier.
  put_file(app / "Contents" / "Info.plist", "bplist00\xd1\x01\x02<key>CFBundleIdentifier</key><string>x</string>");
  EXPECT_FALSE(own_bundle(exe).has_value());
  fs::remove(app / "Contents" / "Info.plist");
  EXPECT_FALSE(own_bundle(exe).has_value());
  // This path is beside the app, not inside one, so there is no bundle to read.
  EXPECT_FALSE(own_bundle(dir.path() / "tolvaran-agent").has_value());
}

TEST(AppLocation, TellsApplicationsVolumesTranslocationAndEverywhereElse) {
  const std::optional<fs::path> home = fs::path("/home/pat");
  struct Case {
    const char* bundle;
    std::optional<fs::path> home;
    AppLocation location;
  };
  // An app counts as being in an Applications folder only when it lies directly in it, and the one
  // under home counts only when home is known. Doubled and trailing slashes make no difference.
  // AppTranslocation in the path wins over /Volumes.
  const Case cases[] = {
      {"/opt/Tolvaran.app", home, InApplications{}},
      {"/opt//Tolvaran.app/", home, InApplications{}},
      {"/opt/Tolvaran.app", std::nullopt, InApplications{}},
      {"/opt/tolvaran/Tolvaran.app", home, Elsewhere{}},
      // The macOS folder is no Applications folder here.
      {"/Applications/Tolvaran.app", home, Elsewhere{}},
      {"/home/pat/Applications/Tolvaran.app", home, InApplications{}},
      {"/home/pat//Applications/Tolvaran.app", home, InApplications{}},
      {"/home/pat/Applications/Tolvaran.app", std::nullopt, Elsewhere{}},
      {"/opt/Utilities/Tolvaran.app", home, Elsewhere{}},
      {"/Volumes/Disk/Tolvaran.app", home, OnVolume{"/Volumes/Disk"}},
      {"/Volumes/Disk/AppTranslocation/X/Tolvaran.app", home, Translocated{}},
      {"/private/var/folders/x/AppTranslocation/Y/d/Tolvaran.app", home, Translocated{}},
      {"/home/pat/Downloads/Tolvaran.app", home, Elsewhere{}},
      {"Tolvaran.app", home, Elsewhere{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(app_location(c.bundle, c.home), c.location);
  }
}

TEST(AgentFiles, NameAndPlainFileChecks) {
  EXPECT_TRUE(is_agent_file_name("/x/Contents/MacOS/tolvaran-agent"));
  EXPECT_TRUE(is_agent_file_name("tolvaran-agent"));
  EXPECT_FALSE(is_agent_file_name("/x/tolvaran-agent.old"));
  EXPECT_FALSE(is_agent_file_name("/x/Tolvaran-Agent"));

  TempDir dir;
  put_file(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  EXPECT_TRUE(is_plain_file(dir.path() / "file"));
  // The link points to a plain file and still fails, so the check looks at the link itself and not
  // at its target.
  EXPECT_FALSE(is_plain_file(dir.path() / "link"));
  EXPECT_FALSE(is_plain_file(dir.path() / "missing"));
  EXPECT_FALSE(is_plain_file(dir.path()));
}

TEST(AgentFiles, OwnExecutableIsThisTestProgram) {
  const auto exe = own_executable();
  ASSERT_TRUE(exe.has_value());
  // This is the name of the test binary, so renaming that program means changing this line.
  EXPECT_EQ(exe->filename(), "agent_tests");
}

}  // namespace
}  // namespace tolvaran::appbundle
