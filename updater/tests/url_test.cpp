/*
 * Checks URL handling through text in and text out: a string goes into Url::parse, which gives
 * either a Url or an error string, and the tests read the result back through href(), scheme(),
 * path() and origin(). Expected texts are normalised forms, so equality on href() also covers case
 * folding, default ports, dot segments and escaping. Origins are compared through same_origin, and
 * set_path is checked as an edit to a parsed Url. The tests share no state and need no network.
 */
#include "tolvaran/updater/url.hpp"

#include <gtest/gtest.h>

namespace tolvaran::updater {
namespace {

TEST(Url, SerialisesAsTheStandardDoes) {
  struct Case {
    const char* in;
    const char* href;
  };
  const Case cases[] = {
      {"https://Sink.Example", "https://sink.example/"},
      {"  https://s.example/a/b?q#f \n", "https://s.example/a/b?q#f"},
      {"https://s.example:443/x", "https://s.example/x"},
      {"https://s.example:8443/x", "https://s.example:8443/x"},
      {"https://s.example:/x", "https://s.example/x"},
      {"HTTPS:\\\\s.example\\a\\..\\b", "https://s.example/b"},
      {"https:s.example/a", "https://s.example/a"},
      {"https://s.example/a/./b/../c/", "https://s.example/a/c/"},
      {"https://s.example/a/%2e%2E/b", "https://s.example/b"},
      {"https://s.example/a/..", "https://s.example/"},
      {"https://s.example/x///", "https://s.example/x///"},
      {"https://s.example/a b\"<>`{}", "https://s.example/a%20b%22%3C%3E%60%7B%7D"},
      {"https://s.example/?a'b c", "https://s.example/?a%27b%20c"},
      {"https://u:p@s.example/", "https://u:p@s.example/"},
      {"https://s.ex\tample/", "https://s.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://0177.0.0.1./", "https://127.0.0.1/"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]:443/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.0.2.1]/", "https://[::ffff:c000:201]/"},
      {"https://%73ink.example/", "https://sink.example/"},
      {"https://s.example?", "https://s.example/?"},
      {"https://s.example#", "https://s.example/#"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.in);
    // Stops at the first refused input, since href() below needs a parsed value; a wrong href lets
    // the later rows run.
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.in;
  }
}

TEST(Url, RefusesWhatTheStandardRefuses) {
  // Among the limits crossed here: a port above 65535, an IPv4 part above 255 or a fifth part, a
  // second "::", a ninth IPv6 group, and %2f, which decodes to a slash inside the host.
  const char* cases[] = {
      "/relative/path",        "sink.example",           "https://",           "https://?x",
      "https://u@/x",          "https://s.example:99999/", "https://s.example:8a/", "https://1.2.3.256/",
      "https://1.2.3.4.5/",    "https://[1::2::3]/",     "https://[::1/",      "https://a b/",
      "https://a%2fb/",        "https://s\xc3\xa9.example/", "https://[1:2:3:4:5:6:7:8:9]/",
  };
  for (const char* c : cases) EXPECT_FALSE(Url::parse(c)) << c;
  EXPECT_EQ(Url::parse("/x").error(), "relative URL without a base");
}

TEST(Url, OriginsCompareSchemeHostAndEffectivePort) {
  // Dereferences the result unchecked, so pass only text that parses.
  auto origin = [](const char* s) { return Url::parse(s)->origin(); };
  // Equal because the host is lowercased and 443 is the https default; path and query don't count.
  EXPECT_TRUE(same_origin(origin("https://s.example/a"), origin("https://S.EXAMPLE:443/b?c")));
  EXPECT_FALSE(same_origin(origin("https://s.example/"), origin("https://s.example:444/")));
  EXPECT_FALSE(same_origin(origin("https://s.example/"), origin("http://s.example/")));
  EXPECT_FALSE(same_origin(origin("https://s.example/"), origin("https://t.example/")));
  // Another scheme's origin is opaque: never equal, not even to itself.
  EXPECT_FALSE(same_origin(origin("data:text/plain,x"), origin("data:text/plain,x")));
  EXPECT_EQ(Url::parse("mailto:a@b?subject=x")->scheme(), "mailto");
}

TEST(Url, SetPathReplacesThePathAlone) {
  // The bare "?" is an empty query, distinct from none, and must survive the path change along
  // with port 8443.
  auto url = Url::parse("https://s.example:8443/x/?");
  ASSERT_TRUE(url);
  url->set_path("/x/updates/b/linux/x86_64/latest.json");
  EXPECT_EQ(url->path(), "/x/updates/b/linux/x86_64/latest.json");
  EXPECT_EQ(url->href(), "https://s.example:8443/x/updates/b/linux/x86_64/latest.json?");
}

}  // namespace
}  // namespace tolvaran::updater
