/*
 * Pins down how a file is read under a byte cap: whole mode refuses a file above the cap, while
 * tail mode keeps its end and starts at a full line. Each test writes its own files into a
 * temporary folder, then compares the bytes, the truncated flag or the refusal status. The last
 * test opens and reads in two separate steps, so that the file can grow between them.
 */
#include "tolvaran/core/support/capped.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using support::CapMode;
using support::ReadStatus;
using test_support::put_file;
using test_support::TempDir;

namespace {

// Each line takes exactly width bytes with its line feed, so the text is count * width long.
// Neighbouring lines use different letters, so a cut that is off by one line shows. width must be
// at least 1, as width - 1 is unsigned.
std::string lines_of(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(width - 1, static_cast<char>('a' + i % 26));
    out += '\n';
  }
  return out;
}

}  // namespace

TEST(SupportCappedRead, RefusalsAreTheirStatusWords) {
  TempDir dir;
  put_file(dir.path() / "target", "readable");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  // A reader that opened a named pipe with no writer and waited would hang this test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // One byte above the 4096 cap used below, the smallest size that whole mode must refuse.
  put_file(dir.path() / "big", std::string(4097, 'x'));

  struct Case {
    const char* name;
    CapMode mode;
    ReadStatus status;
  };
  const Case cases[] = {
      {"nothing-here", CapMode::whole, ReadStatus::missing},
      {"link", CapMode::whole, ReadStatus::unreadable},  // even though its target is readable
      {"link", CapMode::tail, ReadStatus::unreadable},
      {"folder", CapMode::whole, ReadStatus::invalid},
      {"fifo", CapMode::whole, ReadStatus::invalid},
      {"fifo", CapMode::tail, ReadStatus::invalid},
      {"big", CapMode::whole, ReadStatus::invalid},
  };
  for (const Case& c : cases) {
    auto r = support::read_file_capped(dir.path() / c.name, 4096, c.mode);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.status) << c.name;
  }
  EXPECT_EQ(support::read_file_capped(dir.path() / "missing-folder" / "x", 4096, CapMode::whole).error(),
            ReadStatus::missing);
  EXPECT_EQ(support::word(ReadStatus::missing), "missing");
  EXPECT_EQ(support::word(ReadStatus::unreadable), "unreadable");
  EXPECT_EQ(support::word(ReadStatus::invalid), "invalid");
}

TEST(SupportCappedRead, WholeModeReadsUpToTheCapExactly) {
  TempDir dir;
  const std::string exact(4096, 'y');
  put_file(dir.path() / "exact", exact);
  auto r = support::read_file_capped(dir.path() / "exact", 4096, CapMode::whole);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, exact);
  EXPECT_FALSE(r->truncated);

  // A short file in tail mode is read whole, untouched.
  put_file(dir.path() / "short", "first\nsecond");
  r = support::read_file_capped(dir.path() / "short", 4096, CapMode::tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "first\nsecond");
  EXPECT_FALSE(r->truncated);
}

TEST(SupportCappedRead, TailModeDropsTheStartAndThePartialLineAfterTheCut) {
  TempDir dir;
  // 600 KiB of 100-byte lines: the cut 524288 bytes before the end falls at 90112, inside the
  // line that runs from 90100 to its line feed at 90199.
  const std::string log = lines_of(6144, 100);
  ASSERT_EQ(log.size(), 600u * 1024);
  put_file(dir.path() / "agent.log", log);
  auto r = support::read_file_capped(dir.path() / "agent.log", 524288, CapMode::tail);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  // 614400 - 90200 = 524200 bytes remain, 88 fewer than the cap, because the rest of the cut line
  // goes too.
  EXPECT_EQ(r->bytes.size(), log.size() - 90200);
  EXPECT_EQ(r->bytes, log.substr(90200));

  // A cut inside a last line that has no line feed leaves nothing.
  put_file(dir.path() / "one-line", "a\n" + std::string(5000, 'b'));
  // The file has 5002 bytes, so the cut falls at 4002, among the b's, with no later line feed to
  // start from.
  r = support::read_file_capped(dir.path() / "one-line", 1000, CapMode::tail);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->bytes, "");
}

TEST(SupportCappedRead, AFileThatGrowsPastTheCapWhileReadIsCutAndTruncated) {
  TempDir dir;
  const fs::path path = dir.path() / "live.json";
  put_file(path, "0123456789");
  for (CapMode mode : {CapMode::whole, CapMode::tail}) {
    // The size is taken at opening, before the file grows, so the size check sees 10 bytes and
    // only the read itself can meet the cap.
    auto file = statefile::open_regular(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size, 10u);
    {
      // Appending keeps the same file behind the open handle, and the end of this block flushes
      // the bytes before the read.
      std::ofstream grow(path, std::ios::binary | std::ios::app);
      grow << std::string(5000, 'z');
    }
    auto r = support::detail::read_open(*file, 4096, mode);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->truncated);
    ASSERT_EQ(r->bytes.size(), 4096u);
    // The start is kept even in tail mode, since the file was under the cap when opened.
    EXPECT_EQ(r->bytes.substr(0, 12), "0123456789zz");
    put_file(path, "0123456789");
  }
}
