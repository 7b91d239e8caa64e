// The resolver rules, and the Linux reader over resolv.conf fixtures.
#include "tolvaran/core/platform/resolvers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_files.hpp"
#include "tolvaran/core/platform/linux/resolvers.hpp"

namespace tolvaran::platform {
namespace {

using test_support::put_file;
using test_support::TempDir;

// Turns addresses into strings so a failed comparison prints readable text. Order is kept, which
// lets the tests check priority as well as content.
std::vector<std::string> texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& ip : list) out.push_back(ip.text());
  return out;
}

// The same for socket addresses, whose text carries the port and puts IPv6 in brackets, as in
// "[2001:db8::1]:53".
std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.text());
  return out;
}

TEST(ResolverRules, NameserverLines) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The keyword must be the first whole word of its line, so "nameservers" and commented lines
  // yield nothing. The address ends at white space, ";" or a line end, and words after it are
  // ignored. A line with a bad or missing address is skipped without losing the lines after it,
  // and the last line counts even without a newline.
  const Case cases[] = {
      {"nameserver 192.168.1.1 # the router\n", {"192.168.1.1"}},
      {"nameserver\t10.0.0.53\n", {"10.0.0.53"}},
      {"  nameserver   10.0.0.54   extra words\n", {"10.0.0.54"}},
      {"nameserver 10.0.0.55;comment\n", {"10.0.0.55"}},
      {"nameservers 10.0.0.1\n", {}},
      {"# nameserver 10.0.0.1\n", {}},
      {"; nameserver 10.0.0.1\n", {}},
      {"nameserver\n", {}},
      {"nameserver not-an-address\nnameserver 10.0.0.2\n", {"10.0.0.2"}},
      {"search example.net\noptions edns0\nnameserver 2001:db8::53\n", {"2001:db8::53"}},
      {"nameserver fe80::1%eth0\r\n", {"fe80::1"}},
      {"nameserver 1.1.1.1\nnameserver 8.8.8.8", {"1.1.1.1", "8.8.8.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(resolvers::parse_resolv_conf(c.text)), c.want) << c.text;
}

TEST(ResolverRules, ParseIpDropsTheZone) {
  EXPECT_EQ(resolvers::parse_ip("fe80::1%en0"), IpAddr::parse("fe80::1"));
  EXPECT_EQ(resolvers::parse_ip("192.0.2.1"), IpAddr::v4(192, 0, 2, 1));
  // With the zone cut off, nothing is left in front of the percent sign, and an empty address is
  // refused.
  EXPECT_FALSE(resolvers::parse_ip("%eth0"));
  EXPECT_FALSE(resolvers::parse_ip("192.0.2"));
}

TEST(ResolverRules, UsableDropsWhatCannotBeAskedAndRepeats) {
  std::vector<IpAddr> in;
  for (const char* t : {"127.0.0.53", "169.254.1.1", "224.0.0.251", "239.1.1.1", "0.0.0.0", "255.255.255.255",
                        "192.168.1.1", "::", "::1", "ff02::fb", "fe80::1", "febf::1", "fec0::1", "192.168.1.1",
                        "2001:db8::53", "223.255.255.255", "240.0.0.1"}) {
    in.push_back(*IpAddr::parse(t));
  }
  EXPECT_EQ(texts(resolvers::usable(in)),
            (std::vector<std::string>{"192.168.1.1", "fec0::1", "2001:db8::53", "223.255.255.255", "240.0.0.1"}));
}

TEST(ResolverRules, BoundedReadNeedsWholeUtf8) {
  TempDir dir;
  const auto file = dir.path() / "conf";
  // The text before the accented letter is 25 bytes, so the letter fills bytes 26 and 27 and the
  // newline is byte 28. A limit of 26 splits the letter, while 27 ends right after it.
  put_file(file, "nameserver 10.0.0.1 # caf\xC3\xA9\n");
  EXPECT_TRUE(resolvers::read_file_bounded(file, 1000));
  // The limit cuts the two-byte character: the whole read is nothing.
  EXPECT_FALSE(resolvers::read_file_bounded(file, 26));
  EXPECT_TRUE(resolvers::read_file_bounded(file, 27));
  // A longer file is read up to the limit.
  EXPECT_EQ(resolvers::read_file_bounded(file, 10), "nameserver");
  put_file(file, "nameserver \xFF\n");
  // The byte 0xFF can't occur in UTF-8, so the content is refused even though the limit is far
  // away.
  EXPECT_FALSE(resolvers::read_file_bounded(file, 1000));
  EXPECT_FALSE(resolvers::read_file_bounded(dir.path() / "missing", 1000));
  // A FIFO is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(resolvers::read_file_bounded(dir.path() / "fifo", 1000));
}

// A fresh directory and a reader bound to two paths in it. Neither file exists until a test writes
// it. The directory must be declared before the reader, because members are initialised in
// declaration order and the reader's paths are built from it.
struct Fixture {
  TempDir dir;
  LinuxResolverReader reader{LinuxResolverReader::Paths{dir.path() / "resolv.conf", dir.path() / "resolved.conf"}};
};

TEST(ResolverLinux, OnlyTheStubFallsThroughToResolvedsList) {
  Fixture f;
  put_file(f.dir.path() / "resolv.conf", "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n");
  put_file(f.dir.path() / "resolved.conf", "nameserver 192.168.1.1\nnameserver fe80::1%eth0\n");
  // The loopback stub leaves the first file with no usable entry, so the second is read. The same
  // filter applies there and removes the link-local address.
  EXPECT_EQ(texts(f.reader.resolvers()), (std::vector<std::string>{"192.168.1.1:53"}));
}

TEST(ResolverLinux, UsableEntriesOfResolvConfWinAndCarryPort53) {
  Fixture f;
  put_file(f.dir.path() / "resolv.conf", "nameserver 127.0.0.1\nnameserver 2001:db8::1\nnameserver 10.0.0.1\n");
  put_file(f.dir.path() / "resolved.conf", "nameserver 192.168.1.1\n");
  EXPECT_EQ(texts(f.reader.resolvers()), (std::vector<std::string>{"[2001:db8::1]:53", "10.0.0.1:53"}));
}

TEST(ResolverLinux, ALinkedResolvConfIsFollowedAndNothingUsableGivesEmpty) {
  Fixture f;
  put_file(f.dir.path() / "target.conf", "nameserver 10.1.1.1\n");
  std::filesystem::create_symlink(f.dir.path() / "target.conf", f.dir.path() / "resolv.conf");
  EXPECT_EQ(texts(f.reader.resolvers()), (std::vector<std::string>{"10.1.1.1:53"}));

  // A second fixture has its own directory, so the link made above can't supply an answer here.
  Fixture g;
  put_file(g.dir.path() / "resolv.conf", "nameserver 127.0.0.1\n");
  put_file(g.dir.path() / "resolved.conf", "nameserver fe80::1%en0\n");
  EXPECT_TRUE(g.reader.resolvers().empty());
  // With neither file present the reader returns an empty list, just as it does for files without
  // a usable entry.
  Fixture none;
  EXPECT_TRUE(none.reader.resolvers().empty());
}

}  // namespace
}  // namespace tolvaran::platform
