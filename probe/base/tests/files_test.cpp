/*
 * Checks how state files are written whole and read with a size limit, in temporary folders on the
 * real file system. Write tests call write_atomic, then look at the content, the mode and the
 * complete folder listing, so a leftover temporary file shows up too. The detail form takes the
 * source of name suffixes as an argument, which lets a test force collisions. Two tests run again
 * under strace to see the system calls themselves. Read tests first use a scripted reader in
 * memory, then real files, links, FIFOs and folders.
 */
#include "tolvaran/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "support/traced_run.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using statefile::ErrorKind;
using statefile::WriteMode;

namespace {

using tolvaran::test_support::slurp;
using tolvaran::test_support::TempDir;

// Gives bare names in sorted order, since directory iteration has no fixed order and the tests
// compare the whole list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type and keeps the permission bits, so a plain private file compares equal to 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}


}  // namespace

TEST(StateFileWrite, ReplaceTwiceLeavesOnePrivateFileWithTheSecondContent) {
  TempDir dir;
  const fs::path live = dir.path() / "live.json";
  ASSERT_TRUE(statefile::write_atomic(live, "first", WriteMode{.replace = true, .flush = false}));
  ASSERT_TRUE(statefile::write_atomic(live, "second", WriteMode{.replace = true, .flush = false}));
  EXPECT_EQ(slurp(live), "second");
  EXPECT_EQ(mode_of(live), 0600u);
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("live.json"));
}

TEST(StateFileWrite, CreateOnlyOverAnExistingTargetFailsAndKeepsIt) {
  TempDir dir;
  const fs::path key = dir.path() / "identity.key";
  ASSERT_TRUE(statefile::write_atomic(key, "original bytes", WriteMode{.replace = false, .flush = true}));
  EXPECT_EQ(mode_of(key), 0600u);
  auto again = statefile::write_atomic(key, "other", WriteMode{.replace = false, .flush = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::already_exists);
  // The system's code is kept beside the general kind, so a caller can test for either.
  EXPECT_EQ(again.error().os_code, EEXIST);
  EXPECT_EQ(slurp(key), "original bytes");
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("identity.key"));
}

TEST(StateFileWrite, APathWithoutAFileNameIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  // Each path lacks a usable last part in its own way: the root, a trailing slash, "..", or a name
  // with the byte 0xff, which is not valid UTF-8. All of them give the same kind and sentence.
  for (const fs::path& p : {fs::path("/"), fs::path(""), dir.path() / "sub/", dir.path() / "..",
                            dir.path() / std::string("bad\xff name")}) {
    auto r = statefile::write_atomic(p, "x", WriteMode{});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << p;
    EXPECT_EQ(r.error().text(), "no file name to write") << p;
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StateFileWrite, AMissingFolderGivesTheSystemsErrorAndLeavesNothing) {
  TempDir dir;
  // The parent folder is not created on the way, so the caller has to make it first.
  auto r = statefile::write_atomic(dir.path() / "nope" / "live.json", "x", WriteMode{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::not_found);
  EXPECT_THAT(r.error().text(), testing::HasSubstr("No such file or directory"));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StateFileWrite, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  { std::ofstream(elsewhere) << "keep"; }
  const fs::path target = dir.path() / "live.json";
  fs::create_symlink(elsewhere, target);

  // The link itself is the existing entry, so a create-only write is refused without looking at
  // where the link leads.
  auto create_only = statefile::write_atomic(target, "new", WriteMode{.replace = false, .flush = false});
  ASSERT_FALSE(create_only);
  EXPECT_EQ(create_only.error().kind, ErrorKind::already_exists);
  EXPECT_TRUE(fs::is_symlink(target));

  // Replacing swaps the directory entry, so the link goes away and the file it pointed to keeps
  // its bytes.
  ASSERT_TRUE(statefile::write_atomic(target, "new", WriteMode{.replace = true, .flush = false}));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(elsewhere), "keep");

  // A dangling link counts as an existing entry for a create-only write as well.
  const fs::path dangling = dir.path() / "left.json";
  fs::create_symlink(dir.path() / "missing", dangling);
  auto r = statefile::write_atomic(dangling, "x", WriteMode{.replace = false, .flush = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::already_exists);
  // Had the write gone through the dangling link, it would have created this file.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("elsewhere", "left.json", "live.json"));
}

TEST(StateFileWrite, EveryTemporaryNameTakenNamesTheTargetAndLeavesAllAsItWas) {
  TempDir dir;
  const fs::path target = dir.path() / "last-test.json";
  const fs::path taken = dir.path() / "last-test.json.0123456789abcdef.tmp";
  test_support::put_file(taken, "someone else's");
  int tries = 0;
  // The suffix source always returns the one that is taken, so each try meets the existing file.
  // After 8 tries the write gives up, and the message names the target, not the temporary file.
  auto r = statefile::detail::write_atomic(target, "x", WriteMode{}, [&] {
    ++tries;
    return std::string("0123456789abcdef");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(tries, 8);
  EXPECT_EQ(r.error().kind, ErrorKind::already_exists);
  EXPECT_EQ(r.error().text(), "no free temporary name beside " + target.string());
  EXPECT_EQ(slurp(taken), "someone else's");
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("last-test.json.0123456789abcdef.tmp"));
}

// The names drawn are 16 lower-case hexadecimal digits, never repeat within a thread or across
// threads (each with a key of its own), and a child of fork() does not draw its parent's next
// names.
TEST(StateFileWrite, TemporaryNamesAreFreshInEveryThreadAndAfterAFork) {
  auto draw = [](std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(statefile::detail::temp_name_suffix());
    return names;
  };
  std::vector<std::string> all = draw(2000);
  for (const std::string& name : all) {
    ASSERT_EQ(name.size(), 16u) << name;
    ASSERT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  // Sized before the threads start, so each thread can fill its own vector through a reference,
  // with no lock and no reallocation beneath it.
  std::vector<std::vector<std::string>> others(4);
  {
    std::vector<std::thread> threads;
    for (auto& names : others) threads.emplace_back([&names, &draw] { names = draw(500); });
    for (auto& t : threads) t.join();
  }
  for (const auto& names : others) all.insert(all.end(), names.begin(), names.end());

  // Parent and child share no memory after the fork, so the child's names come back through this
  // pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    for (const std::string& name : draw(50)) text += name;
    // 50 names of 16 digits are 800 bytes, which a Linux pipe takes in one write, so the child
    // does not depend on the parent reading at the same time. It then leaves with _exit, so it
    // neither returns into the test runner nor flushes output buffers copied from the parent.
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string from_child;
  char buffer[4096];
  // The read gives 0 only once every write end is closed, which is why the parent closes its own
  // copy first; otherwise this loop would never end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 50u * 16u);
  // The names arrive without separators, so they are cut apart by their fixed length of 16.
  for (std::size_t i = 0; i < from_child.size(); i += 16) all.push_back(from_child.substr(i, 16));
  // The parent's next names, which the child would have drawn with a copied key.
  const std::vector<std::string> parent_next = draw(50);
  all.insert(all.end(), parent_next.begin(), parent_next.end());

  // Sorting puts equal names side by side, so one pass over neighbours finds a repeat between any
  // two of the groups.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a temporary name was drawn twice";
  // 2000 + 2000 + 50 + 50 = 4100 names, which shows that no group was left out of the comparison.
  EXPECT_EQ(all.size(), 2000u + 4 * 500u + 50u + 50u);
}

// Without a random source every temporary name would be the same "0000000000000000".
TEST(StateFileWrite, NoRandomSourceFailsWithASentenceAndWritesNothing) {
  TempDir dir;
  const fs::path target = dir.path() / "live.json";
  auto r = statefile::detail::write_atomic(target, "x", WriteMode{}, [] { return std::string(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the system's random source failed, so no temporary name beside " + target.string() +
                                  " could be drawn");
  EXPECT_THAT(entries(dir.path()), testing::IsEmpty());
}

TEST(StateFileWrite, AFailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  // Renaming a file over a folder fails after the temporary file is written.
  fs::create_directory(dir.path() / "live.json");
  auto r = statefile::write_atomic(dir.path() / "live.json", "x", WriteMode{.replace = true, .flush = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EISDIR);
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("live.json"));
}

TEST(StateFileWrite, SixteenThreadsCreatingOneTargetGiveOneSuccess) {
  TempDir dir;
  const fs::path target = dir.path() / "identity.key";
  constexpr int n = 16;
  // Holds every thread until all 16 have arrived, so that the writes overlap as much as possible.
  std::latch start(n);
  std::atomic<int> created{0}, exists{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes 32 copies of its own letter, 'a' to 'p', so content mixed from two
      // writers would show as differing letters.
      std::string content(32, static_cast<char>('a' + i));
      start.arrive_and_wait();
      auto r = statefile::write_atomic(target, content, WriteMode{.replace = false, .flush = true});
      if (r) ++created;
      else if (r.error().kind == ErrorKind::already_exists) ++exists;
      else ++other;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(exists.load(), 15);
  EXPECT_EQ(other.load(), 0);
  std::string got = slurp(target);
  ASSERT_EQ(got.size(), 32u);
  // Which thread wins is open, so the first byte tells the winner and the other 31 must match it.
  EXPECT_EQ(got, std::string(32, got[0]));
  EXPECT_THAT(entries(dir.path()), testing::ElementsAre("identity.key"));
}

// One create-only write watched under strace: the temporary file is created exclusively, never
// through a link, private to the user, and flushed (file, then folder) only when asked.
void check_traced_create_only_write(bool flush) {
  // The test body runs twice. The outer run starts the same test again under strace; that inner
  // run lands here, does the single write and returns, and the outer one goes on to examine the
  // trace.
  if (test_support::being_traced()) {
    TempDir dir;
    auto r = statefile::write_atomic(dir.path() / "a.json", "traced", WriteMode{.replace = false, .flush = flush});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slurp(dir.path() / "a.json"), "traced");
    return;
  }
  if (access(test_support::strace_path, X_OK) != 0) GTEST_SKIP() << "/usr/bin/strace is not installed";
  auto traced = test_support::rerun_traced("open,openat,fsync,fdatasync,rename,link,linkat");
  ASSERT_TRUE(traced) << traced.error();
  const std::string& trace = traced->trace;
  // A failed run whose trace mentions PTRACE means that tracing is not permitted here, as in some
  // containers, so the test is skipped. Other failures still count.
  if (!traced->run.success && trace.find("PTRACE") != std::string::npos) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_TRUE(traced->run.success) << traced->run.text;
  // A rerun that matched no test could also end successfully, so exactly one passed test is
  // required before the trace is believed.
  EXPECT_NE(traced->run.text.find("[  PASSED  ] 1 test"), std::string::npos) << traced->run.text;

  auto count = [&](const std::string& what) {
    int c = 0;
    for (std::size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) ++c;
    return c;
  };
  std::istringstream lines(trace);
  std::string line, create;
  // The temporary name begins with the target's name and a dot, so "a.json." together with O_CREAT
  // picks out the call that creates it.
  while (std::getline(lines, line))
    if (line.find("a.json.") != std::string::npos && line.find("O_CREAT") != std::string::npos) create = line;
  ASSERT_FALSE(create.empty()) << trace;
  EXPECT_THAT(create, testing::HasSubstr("O_EXCL"));
  EXPECT_THAT(create, testing::HasSubstr("O_NOFOLLOW"));
  EXPECT_THAT(create, testing::HasSubstr("O_CLOEXEC"));
  EXPECT_THAT(create, testing::HasSubstr("0600"));
  EXPECT_THAT(create, testing::ContainsRegex("\\.[0-9a-f]{16}\\.tmp\""));
  // With flushing there are two calls, one for the file and one for its folder. The text "fsync("
  // does not match "fdatasync(", so a change to that call would fail here.
  EXPECT_EQ(count("fsync("), flush ? 2 : 0) << trace;
  // A create-only write is put in place by link, which fails if the target exists, where rename
  // would replace it. unlink is not among the traced calls, so it cannot add to this count.
  EXPECT_EQ(count("link("), 1) << trace;
}

TEST(StateFileWrite, StraceShowsExclusiveNoFollowCreationAndFsyncsWhenFlushing) { check_traced_create_only_write(true); }

TEST(StateFileWrite, StraceShowsNoFsyncWithoutFlushing) { check_traced_create_only_write(false); }

// ---- capped reads ----

namespace {

// A reader that serves `data` in pieces of at most `piece` bytes and records what was asked.
struct ScriptedReader {
  std::string data;
  std::size_t piece = SIZE_MAX;
  std::size_t pos = 0;
  std::vector<std::size_t> asks;
  std::vector<std::size_t> held_at_ask;
  std::optional<std::size_t> fail_at;  // a read error once this much was served

  // The returned function holds a pointer to this object, so the object must stay alive and in
  // place while the function is used.
  statefile::Reader reader() {
    return [this](std::span<char> out) -> statefile::IoResult<std::size_t> {
      asks.push_back(out.size());
      // Stores how much had been served before this request, so that held plus asked shows how far
      // the request could reach.
      held_at_ask.push_back(pos);
      // Tested before serving, so the error comes at the first request made once fail_at bytes are
      // out, not in the middle of a piece.
      if (fail_at && pos >= *fail_at) return std::unexpected(statefile::IoError::from_errno(EIO));
      // Once the data is used up this is 0, which the reader returns as the end of the stream.
      std::size_t n = std::min({out.size(), piece, data.size() - pos});
      std::copy_n(data.data() + pos, n, out.data());
      pos += n;
      return n;
    };
  }
};

}  // namespace

TEST(StateFileCappedRead, ReadsAtMostOneBytePastTheCapInSteps) {
  struct Case {
    std::size_t size, cap, piece;
    bool over;
  };
  // The sizes lie at and around the cap, including a cap of 0. The small pieces, 7000 and 3 bytes,
  // check that a short read is taken as progress and not as the end.
  for (const Case& c : {Case{0, 0, SIZE_MAX, false}, Case{1, 0, SIZE_MAX, true}, Case{100, 100, SIZE_MAX, false},
                        Case{101, 100, SIZE_MAX, true}, Case{1048576, 1048576, SIZE_MAX, false},
                        Case{1048577, 1048576, 7000, true}, Case{5000000, 1048576, SIZE_MAX, true},
                        Case{40000, 65536, 3, false}}) {
    ScriptedReader src;
    src.data.resize(c.size);
    // The letters run through the alphabet, so a piece that was lost, repeated or misplaced would
    // change the text.
    for (std::size_t i = 0; i < c.size; ++i) src.data[i] = static_cast<char>('a' + i % 26);
    src.piece = c.piece;
    auto got = statefile::read_capped(src.reader(), c.cap);
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(got->over, c.over) << c.size << " cap " << c.cap;
    // Bytes past the cap are dropped from the result: with 101 bytes and a cap of 100, the first
    // 100 are kept and over is set.
    EXPECT_EQ(got->bytes, src.data.substr(0, std::min(c.size, c.cap))) << c.size;
    for (std::size_t i = 0; i < src.asks.size(); ++i) {
      EXPECT_LE(src.asks[i], statefile::read_step);
      // One byte beyond the cap is needed to tell a stream that ends exactly there from a longer
      // one; more than that is never requested.
      EXPECT_LE(src.held_at_ask[i] + src.asks[i], c.cap + 1) << "never asks past cap + 1";
    }
    // The rest of a long stream is not drained.
    EXPECT_LE(src.pos, c.cap + 1);
  }
}

TEST(StateFileCappedRead, AReadErrorIsPassedUpUnchanged) {
  ScriptedReader src;
  src.data = std::string(50000, 'x');
  // The error comes well below the cap and before the 50000 bytes run out, so neither of those can
  // end the read first.
  src.fail_at = 20000;
  auto got = statefile::read_capped(src.reader(), 1048576);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code, EIO);
}

TEST(StateFileCappedRead, CappedBufferStopsAtTheCap) {
  statefile::CappedBuffer buf(10);
  EXPECT_TRUE(buf.add("01234"));
  // 5 + 5 bytes fill the buffer exactly, which is not yet over. The next byte sets over, and later
  // additions are refused as well.
  EXPECT_TRUE(buf.add("56789"));
  EXPECT_FALSE(buf.over());
  EXPECT_FALSE(buf.add("a"));
  EXPECT_TRUE(buf.over());
  EXPECT_FALSE(buf.add("more"));
  auto c = buf.take();
  EXPECT_EQ(c.bytes, "0123456789");
  EXPECT_TRUE(c.over);
}

TEST(StateFileCappedRead, AFifoOrADirectoryIsRefusedAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "open-request.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open; this one answers at once.
  auto r = statefile::read_file_capped(fifo, 256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(r.error().text(), "not a regular file");

  // Following links does not relax the check on the file's type, so a folder is still refused.
  auto d = statefile::read_small_file(dir.path(), 256, statefile::Links::follow);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "not a regular file");
}

TEST(StateFileCappedRead, LinksAreRefusedUnlessFollowingIsAsked) {
  TempDir dir;
  { std::ofstream(dir.path() / "real") << "hello"; }
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  auto refused = statefile::read_file_capped(dir.path() / "link", 100);
  ASSERT_FALSE(refused);
  // ELOOP is what Linux gives when a file is opened without following links and its last part is
  // one.
  EXPECT_EQ(refused.error().os_code, ELOOP);
  auto followed = statefile::read_small_file(dir.path() / "link", 100, statefile::Links::follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "hello");
  auto missing = statefile::read_file_capped(dir.path() / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(StateFileCappedRead, SmallFileRefusesOneByteTooMany) {
  TempDir dir;
  { std::ofstream(dir.path() / "at") << std::string(4096, 'x'); }
  { std::ofstream(dir.path() / "over") << std::string(4097, 'x'); }
  auto at = statefile::read_small_file(dir.path() / "at", 4096);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 4096u);
  // read_small_file turns an oversized file into an error, so a caller never gets cut content from
  // it. The 4096-byte file above shows that the limit itself is still allowed.
  auto over = statefile::read_small_file(dir.path() / "over", 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(over.error().text(), "file too large");
}

// The reads for a file that is usually absent: absence is none, a file is read as before, and
// every other failure keeps its kind and its sentence.
TEST(StateFileCappedRead, IfPresentTellsAbsenceApartFromFailures) {
  TempDir dir;
  { std::ofstream(dir.path() / "short") << "hello"; }
  { std::ofstream(dir.path() / "long") << std::string(300, 'x'); }
  fs::create_symlink(dir.path() / "short", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");

  // A missing parent folder counts as absence just as a missing file does.
  for (const char* name : {"missing", "no-folder/file"}) {
    auto got = statefile::read_file_capped_if_present(dir.path() / name, 256);
    // Two layers are checked: the outer result holds, as nothing failed, and the optional inside
    // it is empty, as there was no file.
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_FALSE(got->has_value()) << name;
    auto opened = statefile::open_regular_if_present(dir.path() / name);
    ASSERT_TRUE(opened) << name;
    EXPECT_FALSE(opened->has_value()) << name;
  }

  auto present = statefile::read_file_capped_if_present(dir.path() / "short", 256);
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->bytes, "hello");
  EXPECT_FALSE((*present)->over);
  auto over = statefile::read_file_capped_if_present(dir.path() / "long", 256);
  ASSERT_TRUE(over && over->has_value());
  // Of the 300 bytes the first 256 are kept and over is set, so here a long file is cut and not
  // refused.
  EXPECT_EQ((*over)->bytes.size(), 256u);
  EXPECT_TRUE((*over)->over);
  auto opened = statefile::open_regular_if_present(dir.path() / "long");
  ASSERT_TRUE(opened && opened->has_value());
  // Opening applies no cap, so the file's full size is reported.
  EXPECT_EQ((*opened)->size, 300u);
  auto followed = statefile::read_file_capped_if_present(dir.path() / "link", 256, statefile::Links::follow);
  ASSERT_TRUE(followed && followed->has_value());
  EXPECT_EQ((*followed)->bytes, "hello");

  struct Failure {
    const char* name;
    ErrorKind kind;
    int os_code;
    std::string text;
  };
  // The dangling link is a failure and not an absence: links are not followed by default, so the
  // entry itself is found and refused. Where the file's type is the reason, no system call failed
  // and os_code is 0.
  const std::vector<Failure> failures{
      {"link", ErrorKind::os, ELOOP, statefile::IoError::from_errno(ELOOP).text()},
      {"dangling", ErrorKind::os, ELOOP, statefile::IoError::from_errno(ELOOP).text()},
      {"fifo", ErrorKind::invalid_data, 0, "not a regular file"},
      {"folder", ErrorKind::invalid_data, 0, "not a regular file"},
  };
  for (const Failure& f : failures) {
    auto got = statefile::read_file_capped_if_present(dir.path() / f.name, 256);
    ASSERT_FALSE(got) << f.name;
    EXPECT_EQ(got.error().kind, f.kind) << f.name;
    EXPECT_EQ(got.error().os_code, f.os_code) << f.name;
    EXPECT_EQ(got.error().text(), f.text) << f.name;
    // Guards the table itself: two empty sentences would compare equal and prove nothing.
    EXPECT_FALSE(f.text.empty()) << f.name;
    // The same as the plain read says.
    EXPECT_EQ(statefile::read_file_capped(dir.path() / f.name, 256).error().text(), f.text) << f.name;
  }
}
