/*
 * Feeds gzip-compressed tar archives built in memory to `unpack_checked` and compares the returned
 * bundle path or the exact error text. The helpers give a good baseline, an installed 1.0.0 and an
 * offered 1.1.0 bundle, so a case need change only what it is about. Staging is a folder inside a
 * temporary outer one, which lets the tests see a write that climbs out of it. The last test
 * drives `TarReader` directly, to pin how extended headers bind to entries.
 */
#include "tolvaran/updater/unpack.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "support/test_files.hpp"
#include "tar_fixture.hpp"
#include "tolvaran/updater/tar.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using testing::elf_header;
using testing::info_plist;
using testing::PlistKeys;
using testing::TarBuilder;
using testing::this_machine;

BundleInfo installed(std::string version = "1.0.0") {
  return BundleInfo{std::string(build::bundle_id_prefix) + "acme", std::move(version), "tolvaran-agent", "Acme"};
}

// A whole update bundle "X.app" of version `version`, with the entries `extra` adds before the
// programs.
TarBuilder bundle_tar(std::string version = "1.1.0", unsigned program_mode = 0755) {
  PlistKeys keys;
  keys.version = std::move(version);
  TarBuilder t;
  // With the three programs below this makes seven distinct paths: two folders, the plist, MacOS
  // and the programs. The limit test counts on that number, so an entry added here must be matched
  // there.
  t.dir("X.app/").dir("X.app/Contents/").file("X.app/Contents/Info.plist", info_plist(keys)).dir("X.app/Contents/MacOS/");
  for (const char* name : {"tolvaran-agent", "tolvaran-panel", "tolvaran-updater"}) {
    t.file(std::string("X.app/Contents/MacOS/") + name, elf_header(this_machine()), program_mode);
  }
  return t;
}

// Every path under `dir`, relative to it.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  // The iterator does not follow folder symlinks, so a link would be listed under its own name
  // without its target's content.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(UnpackChecked, UnpacksAGoodBundle) {
  TempDir outer;
  const fs::path staging = outer.path() / "staging";
  fs::create_directory(staging);
  // The inner "." must vanish from the written path, although a leading "./" is refused in the
  // next test. Resources has no folder entry of its own, so unpacking has to make the parent.
  auto archive = bundle_tar().file("X.app/Contents/Resources/./a", "abc", 06755).gzip();
  auto bundle = unpack_checked(archive, staging, installed(), "1.1.0");
  ASSERT_TRUE(bundle) << bundle.error().full_text();
  EXPECT_EQ(*bundle, staging / "X.app");
  EXPECT_EQ(test_support::slurp(staging / "X.app/Contents/Resources/a"), "abc");
  struct stat st{};
  ASSERT_EQ(::stat((staging / "X.app/Contents/Resources/a").c_str(), &st), 0);
  // Set-id and sticky bits are dropped; the time is the archive's.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(listing(outer.path()).count("staging/X.app/Contents/MacOS/tolvaran-updater"), 1u);
}

TEST(UnpackChecked, RefusesUnsafeAndForeignEntriesWritingNothingOutside) {
  // From staging/X.app the two ".." steps lead to staging and then to the outer folder, so a write
  // would appear as "x" beside staging.
  const std::string long_escape = "X.app/../../x";
  struct Case {
    std::string name;
    TarBuilder tar;
    const char* error;
    // The version cases that expect the downgrade error set this to the archive's own version, so
    // that a mismatch with the offer cannot be the reason for the refusal.
    std::string offered = "1.1.0";
  };
  std::vector<Case> cases;
  cases.push_back({"dot slash", TarBuilder().file("./X.app/a"), "archive contains an unsafe path"});
  cases.push_back({"dot dot", TarBuilder().file("../x"), "archive contains an unsafe path"});
  // This path resolves to staging/x, still inside staging: a ".." is refused wherever it would
  // lead.
  cases.push_back({"inner dot dot", TarBuilder().dir("X.app/").file("X.app/a/../../x"), "archive contains an unsafe path"});
  cases.push_back({"absolute", TarBuilder().file("/abs"), "archive contains an unsafe path"});
  cases.push_back({"gnu long", TarBuilder().dir("X.app/").gnu_long_name(long_escape).file("X.app/harmless"),
                   "archive contains an unsafe path"});
  cases.push_back({"pax", TarBuilder().dir("X.app/").pax("path", long_escape).file("X.app/harmless"),
                   "archive contains an unsafe path"});
  // A NUL byte in a long name ends the name where the file system reads it, not where the checks
  // do: each would name ".." for the system, or an earlier entry's path.
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after each NUL; a plain literal turned into a string would stop
  // at "X.app/..". Here the component "..\0x" compares unequal to "..", yet a C call reads it as
  // "..".
  const std::string nul_escape = "X.app/..\0x/..\0y/outside/f"s;
  cases.push_back({"pax nul", TarBuilder().dir("X.app/").pax("path", nul_escape).file("X.app/harmless"),
                   "archive contains an unsafe path"});
  cases.push_back({"gnu nul", TarBuilder().dir("X.app/").gnu_long_name(nul_escape).file("X.app/harmless"),
                   "archive contains an unsafe path"});
  // As strings the two paths differ, so a duplicate check alone would pass them, while the file
  // system would open X.app/name both times.
  cases.push_back({"nul twice",
                   TarBuilder().dir("X.app/").file("X.app/name", "first").pax("path", "X.app/name\0dup"s).file("X.app/x", "second"),
                   "archive contains an unsafe path"});
  cases.push_back({"nul link", TarBuilder().dir("X.app/").pax("linkpath", "a\0b"s).file("X.app/f"),
                   "archive contains an unsafe path"});
  cases.push_back({"trailing nul", TarBuilder().dir("X.app/").pax("path", "X.app/\0"s).file("X.app/f"),
                   "archive contains an unsafe path"});
  cases.push_back({"empty", TarBuilder().file(""), "empty archive path"});
  cases.push_back({"root", TarBuilder().file("//"), "archive contains an unsafe path"});
  cases.push_back({"no app", TarBuilder().file("X/a"), "archive must contain an app bundle"});
  cases.push_back({"bare .app", TarBuilder().dir(".app/"), "archive must contain an app bundle"});
  cases.push_back({"upper case", TarBuilder().dir("X.APP/"), "archive must contain an app bundle"});
  cases.push_back({"file beside", TarBuilder().dir("X.app/").file("README"), "archive must contain an app bundle"});
  cases.push_back({"two bundles", TarBuilder().dir("X.app/").dir("Y.app/"), "archive contains multiple bundles"});
  // The trailing slash does not make a different path, and a repeated folder counts as a duplicate
  // just as a file does.
  cases.push_back({"twice", TarBuilder().dir("X.app/").dir("X.app/C").dir("X.app/C/"),
                   "duplicate or excessive archive entries"});
  cases.push_back({"symlink", TarBuilder().dir("X.app/").entry("X.app/l", '2', {}, 0777, std::nullopt, "/etc"),
                   "links and special files are not allowed in an update"});
  // The target "A" is a plain neighbouring name, which shows that links are refused for their type
  // and not for where they point.
  cases.push_back({"deep symlink",
                   bundle_tar().entry("X.app/Contents/Frameworks/F/Current", '2', {}, 0777, std::nullopt, "A"),
                   "links and special files are not allowed in an update"});
  cases.push_back({"hard link",
                   TarBuilder().dir("X.app/").entry("X.app/h", '1', {}, 0644, std::nullopt, "X.app/Contents/Info.plist"),
                   "links and special files are not allowed in an update"});
  // The refusal has to come at the link itself; the file after it would otherwise be written
  // through ".." into staging.
  cases.push_back({"through a link",
                   TarBuilder().dir("X.app/").entry("X.app/l", '2', {}, 0777, std::nullopt, "..").file("X.app/l/escaped"),
                   "links and special files are not allowed in an update"});
  for (char special : {'3', '4', '6', '7', 'S', 'g', 'V'}) {
    cases.push_back({std::string("type ") + special, TarBuilder().dir("X.app/").entry("X.app/s", special),
                     "links and special files are not allowed in an update"});
  }
  // Only the header exists, with no data behind it, so this error shows that the recorded size is
  // judged before the content is read.
  cases.push_back({"too large", TarBuilder().dir("X.app/").entry("X.app/big", '0', {}, 0644, max_expanded_size + 1),
                   "expanded update is too large"});
  // A size this large would wrap a 64-bit running total: 1 + UINT64_MAX is 0. The limit check must
  // hold without relying on such a sum.
  cases.push_back({"huge size", TarBuilder().dir("X.app/").entry("X.app/big", '0', {}, 0644, UINT64_MAX),
                   "expanded update is too large"});
  cases.push_back({"nothing", TarBuilder(), "empty update archive"});
  // All three programs lack the execute bit here; the error names the agent.
  cases.push_back({"not executable", bundle_tar("1.1.0", 0644), "tolvaran-agent is not executable"});
  cases.push_back({"same version", bundle_tar("1.0.0"), "refusing to reinstall or downgrade the running version", "1.0.0"});
  cases.push_back({"older", bundle_tar("0.9.0"), "refusing to reinstall or downgrade the running version", "0.9.0"});
  cases.push_back({"other version", bundle_tar("1.2.0"), "archive brand/version does not match the offered update"});

  // Each case gets its own outer folder, so nothing left by one refusal can affect the next
  // listing.
  for (Case& c : cases) {
    TempDir outer;
    const fs::path staging = outer.path() / "staging";
    fs::create_directory(staging);
    auto result = unpack_checked(c.tar.gzip(), staging, installed(), c.offered);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().full_text(), c.error) << c.name;
    // Files within staging are allowed after a refusal, since entries before the bad one may
    // already be written; the rule tested is that nothing appears beside it.
    for (const std::string& p : listing(outer.path())) EXPECT_TRUE(p.starts_with("staging")) << c.name << ": " << p;
  }
}

TEST(UnpackChecked, CountsPathsAndSizesAtTheirLimits) {
  TempDir outer;
  // Staging is emptied before each run, so `many` can be unpacked twice without meeting its own
  // earlier files.
  auto run = [&](const TarBuilder& t, std::string_view offered = "1.1.0") {
    const fs::path staging = outer.path() / "s";
    fs::remove_all(staging);
    fs::create_directory(staging);
    auto r = unpack_checked(t.gzip(), staging, installed(), offered);
    return r ? std::string("ok") : r.error().full_text();
  };
  // 4096 distinct paths pass the count (7 of them the bundle's own); one more does not.
  TarBuilder many = bundle_tar();
  // i runs from 7 to 4095, which adds 4089 folders to the bundle's 7 paths and gives exactly 4096.
  for (int i = 7; i < 4096; ++i) many.dir("X.app/d" + std::to_string(i));
  EXPECT_EQ(run(many), "ok");
  many.dir("X.app/one-more");
  EXPECT_EQ(run(many), "duplicate or excessive archive entries");
  // Exactly 512 MiB recorded passes the size check: the reader then finds the data missing.
  const std::string exact = run(TarBuilder().dir("X.app/").entry("X.app/big", '0', {}, 0644, max_expanded_size));
  EXPECT_EQ(exact, "the archive ends early");
  // A gzip stream cut short gives the reader's own error.
  const std::string whole = bundle_tar().gzip();
  const fs::path staging = outer.path() / "cut";
  fs::create_directory(staging);
  // Half of the compressed bytes still begin with a valid gzip header, so the failure comes from
  // the missing end of the stream.
  auto cut = unpack_checked(std::string_view(whole).substr(0, whole.size() / 2), staging, installed(), "1.1.0");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().full_text(), "the gzip stream ends early");
  // One byte above 128 MiB. The zeros are not a gzip stream, so getting the size error proves that
  // the length is checked before decompression starts.
  EXPECT_EQ(unpack_checked(std::string(134217728 + 1, '\0'), staging, installed(), "1.1.0").error().full_text(),
            "update archive is too large");
}

TEST(UnpackChecked, NamesTheFirstMissingProgram) {
  PlistKeys keys;
  keys.version = "1.1.0";
  TarBuilder t;
  t.dir("X.app/").file("X.app/Contents/Info.plist", info_plist(keys));
  // The agent and the panel are both absent, and the expected error names the agent. Mode 0700
  // gives the one program present its owner execute bit.
  t.file("X.app/Contents/MacOS/tolvaran-updater", elf_header(this_machine()), 0700);
  TempDir staging;
  EXPECT_EQ(unpack_checked(t.gzip(), staging.path(), installed(), "1.1.0").error().full_text(),
            "update is missing tolvaran-agent");
}

TEST(TarReader, AppliesLongNamesAndPaxToTheNextEntryOnly) {
  TarBuilder t;
  t.gnu_long_name("X.app/" + std::string(150, 'n')).file("short1", "a");
  // Each `pax` call writes a separate extended header, so the path from the first must survive the
  // second until the entry itself arrives. The recorded size agrees with the three bytes of data.
  t.pax("path", "X.app/pax-name").pax("size", "3").entry("short2", '0', "abc");
  t.file("short3", "b");
  // The reader keeps a view of the compressed bytes: they must outlive it.
  const std::string gz = t.gzip();
  TarReader reader(gz);
  std::vector<std::string> names;
  for (;;) {
    auto e = reader.next();
    ASSERT_TRUE(e) << e.error();
    // An empty optional inside a successful result marks the end of the archive; a failed result
    // is an error and stops the test above.
    if (!*e) break;
    names.push_back((*e)->path);
  }
  // "short3" keeps its own header name, which shows that the overrides were cleared after the
  // entry they belonged to.
  EXPECT_EQ(names, (std::vector<std::string>{"X.app/" + std::string(150, 'n'), "X.app/pax-name", "short3"}));
  std::string bad = TarBuilder().file("X.app/a").tar();
  // Byte 10 lies in the unused part of the name field, after the seven characters of "X.app/a", so
  // the flip turns a 0 into a 1 and the header's sum is off by one.
  bad[10] ^= 1;  // the checksum no longer holds
  // Compression happens after the flip, so the gzip layer is intact and only the tar checksum can
  // fail. The compressed temporary lives until the end of the full expression, long enough for the
  // reader's view of it.
  EXPECT_EQ(TarReader(TarBuilder::compress(bad)).next().error(), "invalid checksum in a tar header");
}

}  // namespace
}  // namespace tolvaran::updater
