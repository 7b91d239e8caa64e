/*
 * Checks the rules that decide which web addresses may be opened, from the parser up to the checks
 * built on it. parse() splits an address into its unchanged text and an origin, or gives a Refused
 * with a reason and sometimes a detail. brand_page() and home_service() add their own limits to an
 * address that parses, and Target::check() compares the origin with that of the enrolled sink.
 * Refusals are compared by reason where the kind matters and by sentence where the wording does.
 */
#include "tolvaran/core/wire/weburl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvaran::weburl {
namespace {

using Reason = Refused::Reason;

// Refused rows give just the text and the reason; the defaults fill the rest, and host and port
// are read for accepted rows only.
struct ParseCase {
  std::string text;
  std::optional<Reason> refused;  // nothing: accepted
  std::string host = {};          // for accepted ones: Host::text
  std::uint16_t port = 0;
};

TEST(WebUrlParse, AcceptsPlainWebAddressesAndRefusesEverythingElseWithItsReason) {
  // The long row has 18 + 2031 = 2049 bytes, one over the limit. A host whose last part looks
  // numeric, hexadecimal included, has to be a full dotted IPv4 address, so 1.2.3 and example.0X1
  // are both refused. The row with a zero byte states its length, 15, because a string built from
  // the bare literal would end at that byte.
  const ParseCase cases[] = {
      {"https://example.com", {}, "example.com", 443},
      {"HTTPS://Example.COM/Path?q=1#f", {}, "example.com", 443},
      {"http://example.com:8080/", {}, "example.com", 8080},
      {"https://[::1]:8443/x", {}, "[::1]", 8443},
      {"https://[::ffff:192.0.2.1]/", {}, "[::ffff:192.0.2.1]", 443},
      {"https://192.0.2.10/a%2fb%2F", {}, "192.0.2.10", 443},
      {"https://0.0.0.0", {}, "0.0.0.0", 443},
      {"https://a-b.example/~x_y+z=1&w:2", {}, "a-b.example", 443},
      {"", Reason::empty},
      {"https://x.example/" + std::string(2031, 'a'), Reason::too_long},
      {" https://example.com", Reason::not_absolute},
      {"example.com", Reason::not_absolute},
      {":x", Reason::not_absolute},
      {"1http://example.com", Reason::not_absolute},
      {"https:/example.com", Reason::not_absolute},
      {"ftp://example.com/", Reason::scheme},
      {"https://user:pw@example.com/", Reason::user_info},
      {"https://", Reason::host},
      {"https:///path", Reason::host},
      {"https://" + std::string(64, 'a') + ".example", Reason::host},
      {"https://-a.example", Reason::host},
      {"https://example.com./", Reason::host},
      {"https://a..example", Reason::host},
      {"https://under_score.example", Reason::host},
      {"https://999.1.1.1/", Reason::host},
      {"https://01.2.3.4/", Reason::host},
      {"https://1.2.3/", Reason::host},
      {"https://0x7f.0.0.1/", Reason::host},
      {"https://example.0X1/", Reason::host},
      {"https://[::1", Reason::host},
      {"https://[::1]x/", Reason::host},
      {"https://[fe80::1%25eth0]/", Reason::host},
      {std::string("https://[::1\0]/", 15), Reason::host},
      {"https://example.com:0/", Reason::port},
      {"https://example.com:65536/", Reason::port},
      {"https://example.com:+1/", Reason::port},
      {"https://example.com:/", Reason::port},
      {"https://[::1]:/", Reason::port},
      {"https://example.com/a b", Reason::characters},
      {"https://example.com/\"", Reason::characters},
      {"https://example.com/\xC3\xA9", Reason::characters},
      {"https://example.com/%G0", Reason::characters},
      {"https://example.com/%4", Reason::characters},
      {"https://example.com/%", Reason::characters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result r = parse(c.text);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, *c.refused);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // The text comes back exactly as given, upper case included; lower case and the default port
      // appear in the origin alone.
      EXPECT_EQ(r->text, c.text);
      EXPECT_EQ(r->origin.host_text(), c.host);
      EXPECT_EQ(r->origin.port, c.port);
    }
  }
}

TEST(WebUrlParse, TheLengthLimitIsCheckedBeforeAnythingElse) {
  const std::string base = "https://x.example/";
  // The base has 18 bytes, so 2030 letters make exactly 2048, the longest accepted address.
  EXPECT_TRUE(parse(base + std::string(2048 - base.size(), 'a')).has_value());
  // 4 + 2045 = 2049 bytes, which also have a wrong scheme and blanks. The length has to win over
  // both.
  EXPECT_EQ(parse("ftp:" + std::string(2045, ' ')).error().reason, Reason::too_long);
}

TEST(WebUrlParse, TheSchemeRefusalNamesTheSchemeInLowerCaseCutTo32Bytes) {
  EXPECT_EQ(parse("FTP://example.com/").error().text(), "a ftp: address is not a web page; only https is opened");
  // Of 40 letters 32 are kept, which bounds how much of a foreign address ends up in the sentence.
  EXPECT_EQ(parse(std::string(40, 'X') + "://e").error().detail, std::string(32, 'x'));
}

TEST(WebUrlParse, HostsOfTheSameKindAndValueCompareEqualWhateverTheirSpelling) {
  EXPECT_EQ(parse("https://EXAMPLE.com")->origin, parse("https://example.com:443/x")->origin);
  // IPv6 hosts are compared by value, so a longer spelling of ::1 is the same host.
  EXPECT_EQ(parse("https://[0:0::1]")->origin, parse("https://[::1]")->origin);
  // The scheme is part of the origin. The row with s.example:8080 in the sink test below shows it
  // with equal ports.
  EXPECT_FALSE(parse("http://example.com")->origin == parse("https://example.com")->origin);
}

TEST(WebUrlRefused, EveryReasonHasItsSentence) {
  // Of these reasons only scheme and other_host put the detail into their sentence; the others are
  // fixed texts and leave it empty.
  const std::pair<Refused, std::string> rows[] = {
      {{Reason::empty, {}}, "the address is empty"},
      {{Reason::too_long, {}}, "the address is longer than 2048 characters"},
      {{Reason::not_absolute, {}}, "the address is not an absolute web address"},
      {{Reason::scheme, "ftp"}, "a ftp: address is not a web page; only https is opened"},
      {{Reason::characters, {}}, "the address has characters a plain web address does not carry"},
      {{Reason::user_info, {}}, "the address carries a user name or password"},
      {{Reason::host, {}}, "the address has no valid host"},
      {{Reason::port, {}}, "the address has an invalid port"},
      {{Reason::plain_http, {}}, "plain http is opened only from a development sink that is itself http"},
      {{Reason::other_host, "[::1]"}, "the address is on [::1], not on the enrolled sink"},
      {{Reason::not_enrolled, {}}, "this device is not enrolled with a sink"},
      {{Reason::sink_address, {}}, "the enrolled sink's address is not a web address"},
      {{Reason::not_brand_page, {}}, "the address is not one of the brand's own pages"},
      {{Reason::not_home_service, {}}, "the address is not a sign-in page of the brand's home services"},
  };
  for (const auto& [refused, text] : rows) EXPECT_EQ(refused.text(), text);
}

TEST(WebUrlBrandPage, GivesThePageOnAnHttpsOriginAndRefusesAnythingElse) {
  // White space around the site and its trailing slashes are dropped before the page is added, so
  // the result has a single slash between them. A port is kept.
  EXPECT_EQ(brand_page(" https://tolvaran.example// ", "/start")->text, "https://tolvaran.example/start");
  EXPECT_EQ(brand_page("https://tolvaran.example:8443", "/ai-agents")->text, "https://tolvaran.example:8443/ai-agents");
  EXPECT_EQ(brand_page("https://tolvaran.example", "/")->text, "https://tolvaran.example/");

  // The page has to be a known one, so "/other" and an empty page fail on a good site. The site
  // has to be a bare https origin: a path, query or fragment is refused, not cut off.
  const std::pair<std::string, std::string> refused[] = {
      {"https://tolvaran.example", "/other"},
      {"https://tolvaran.example", ""},
      {"https://tolvaran.example/path", "/start"},
      {"https://tolvaran.example?x", "/start"},
      {"https://tolvaran.example#x", "/start"},
      {"http://tolvaran.example", "/start"},
  };
  for (const auto& [site, page] : refused) {
    SCOPED_TRACE(site + " " + page);
    EXPECT_EQ(brand_page(site, page).error().reason, Reason::not_brand_page);
  }
  // A website that does not parse gives the parse's own refusal.
  EXPECT_EQ(brand_page("", "/start").error().reason, Reason::empty);
  EXPECT_EQ(brand_page("https://bad_host", "/start").error().reason, Reason::host);
}

TEST(WebUrlHomeService, AcceptsAnHttpsOriginKeepingItsTrailingSlashes) {
  // Only the outer white space goes. Unlike brand_page(), this keeps the trailing slashes, so the
  // text returned is what was given between the blanks.
  const auto ok = home_service("  https://eu.home.example//\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "https://eu.home.example//");
  EXPECT_EQ(ok->origin.host_text(), "eu.home.example");

  // All failures share one reason here, even those that parse() would report as empty or as a
  // wrong scheme.
  for (const std::string bad : {"http://eu.home.example", "https://eu.home.example/sign-in", "https://eu.home.example?x=1",
                                "https://eu.home.example#top", "ftp://eu.home.example", "", "   "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(home_service(bad).error().reason, Reason::not_home_service);
  }
}

TEST(WebUrlTarget, SinkLinksMustLieOnTheSinksOwnOrigin) {
  struct Case {
    std::string address;
    std::optional<std::string> sink;
    std::string refusal;  // empty: accepted
  };
  // The origin has to match in scheme, host and port, but the sentence names only the host, so a
  // mismatch of scheme alone still reads "on s.example". An http address against an https sink
  // gets the plain-http sentence, not the other-host one. A blank sink counts as not enrolled,
  // while one that doesn't parse has its own refusal.
  const std::vector<Case> cases = {
      {"https://sink.example/d/x", " https://sink.example ", ""},
      {"https://SINK.example:443/d/x", "https://sink.example/", ""},
      {"https://evil.example/d/x", "https://sink.example", "the address is on evil.example, not on the enrolled sink"},
      {"https://[::1]:8443/d", "https://[::2]:8443", "the address is on [::1], not on the enrolled sink"},
      {"https://s.example:8080/d", "http://s.example:8080", "the address is on s.example, not on the enrolled sink"},
      {"http://s.example/d", "https://s.example", "plain http is opened only from a development sink that is itself http"},
      {"http://10.0.0.2:8080/d", "http://10.0.0.2:8080", ""},
      {"https://sink.example/d", std::nullopt, "this device is not enrolled with a sink"},
      {"https://sink.example/d", "  ", "this device is not enrolled with a sink"},
      {"https://sink.example/d", "sink", "the enrolled sink's address is not a web address"},
      {"ftp://sink.example/d", "https://sink.example", "a ftp: address is not a web page; only https is opened"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> sink;
    // The view points into the string held by the case table, which outlives the call.
    if (c.sink) sink = *c.sink;
    auto checked = Target::check(Target{Target::Kind::dashboard}, c.address, sink);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked) << c.address << ": " << checked.error().text();
      // The address is returned as written, so a spelling like SINK.example:443 is accepted but
      // not rewritten.
      EXPECT_EQ(checked->text, c.address);
    } else {
      ASSERT_FALSE(checked) << c.address;
      EXPECT_EQ(checked.error().text(), c.refusal) << c.address;
    }
  }
  EXPECT_EQ(Target{Target::Kind::dashboard}.label(), "dashboard");
}

}  // namespace
}  // namespace tolvaran::weburl
