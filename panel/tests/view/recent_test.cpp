// The panel's reading of recent.json: what reads, and what gives no recent points.
#include "tolvaran/panel/view/recent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_files.hpp"
#include "tolvaran/base/state_dir.hpp"

namespace tolvaran::panel::view {
namespace {

using test_support::put_file;
using test_support::TempDir;

// Checks how read_recent turns recent.json into a RecentFile, or into nothing when any part of it
// is wrong. read_text gives each JSON text its own temporary directory, while the last test keeps
// one and swaps what stands at the path. The first test holds what a point may leave out or set to
// null, the second what refuses the file, and the third the limits on the file itself.
std::optional<RecentFile> read_text(std::string_view text) {
  TempDir dir;
  put_file(dir.path() / "recent.json", text);
  return read_recent(StateDir(dir.path()));
}

TEST(PanelRecent, APointWithOnlyItsTimeHasNoFigures) {
  auto file = read_text(R"({"v":1,"t":1700000003.5,"bucket_s":5,"points":[{"t":1700000000},)"
                        R"({"t":1700000005,"local":null,"vpn":true,"sig":-61}],"extra":{"a":[1]}})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bucket_s, 5.0);
  ASSERT_EQ(file->points.size(), 2u);
  RecentPoint bare;
  bare.t = 1700000000.0;
  // Comparing with a bare point shows that the left-out figures stay absent and don't turn into
  // zeros.
  EXPECT_EQ(file->points[0], bare);
  EXPECT_FALSE(file->points[0].vpn);
  EXPECT_FALSE(file->points[1].local);
  EXPECT_TRUE(file->points[1].vpn);
  EXPECT_EQ(file->points[1].sig, -61);

  // An empty list of points is a valid file, unlike one without the points key.
  auto empty = read_text(R"({"v":1,"t":0,"bucket_s":5,"points":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->points.empty());
}

TEST(PanelRecent, OneBadPartRefusesTheWholeFile) {
  // A point's local may be null, but its vpn may not. sig has to be whole and fit a signed 32-bit
  // integer: 2147483648 is one above the largest. v is refused as 1.0, as -1 and when it is
  // repeated. A byte that isn't valid UTF-8 counts even under an unknown key.
  const char* const cases[] = {
      "",
      R"({"t":0,"bucket_s":5,"points":[]})",                              // no `v`
      R"({"v":1,"t":0,"bucket_s":5})",                                    // no points
      R"({"v":1,"t":0,"bucket_s":5,"points":[]}{"v":1})",                 // a second object
      R"({"v":1,"t":0,"bucket_s":5,"points":[]} x)",
      R"({"v":1,"t":0,"bucket_s":5,"points":[{"t":5,"vpn":null}]})",
      R"({"v":1,"t":0,"bucket_s":5,"points":[{"t":5},{"local":2}]})",     // a point without `t`
      R"({"v":1,"t":0,"bucket_s":5,"points":[{"t":5,"sig":-61.5}]})",
      R"({"v":1,"t":0,"bucket_s":5,"points":[{"t":5,"sig":2147483648}]})",
      R"({"v":1.0,"t":0,"bucket_s":5,"points":[]})",
      R"({"v":-1,"t":0,"bucket_s":5,"points":[]})",
      R"({"v":1,"v":1,"t":0,"bucket_s":5,"points":[]})",
      "{\"v\":1,\"t\":0,\"bucket_s\":5,\"points\":[],\"x\":\"\xff\"}",
  };
  for (const char* text : cases) EXPECT_FALSE(read_text(text)) << text;
}

TEST(PanelRecent, AFileOverTheCapALinkOrAPipeIsNone) {
  TempDir dir;
  const auto path = dir.path() / "recent.json";
  EXPECT_FALSE(read_recent(StateDir(dir.path())));

  std::string big = R"({"v":1,"t":0,"bucket_s":5,"points":[])";
  // The filler spaces stand before the last brace, where JSON allows them. The 1 leaves room for
  // that brace, so the file has exactly the cap's size.
  big.append(StateDir::recent.cap - big.size() - 1, ' ');
  big += "}";
  put_file(path, big);
  EXPECT_TRUE(read_recent(StateDir(dir.path())));
  put_file(path, big + " ");
  EXPECT_FALSE(read_recent(StateDir(dir.path())));

  // The name must be free before the link is made. Its target would read on its own, so only the
  // link can be the reason for refusing it.
  std::filesystem::remove(path);
  put_file(dir.path() / "elsewhere.json", R"({"v":1,"t":0,"bucket_s":5,"points":[]})");
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", path);
  EXPECT_FALSE(read_recent(StateDir(dir.path())));

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A blocking open of a pipe without a writer would hang the test here, so the reader has to turn
  // it down without waiting.
  EXPECT_FALSE(read_recent(StateDir(dir.path())));
}

}  // namespace
}  // namespace tolvaran::panel::view
