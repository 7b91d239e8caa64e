/*
 * Follows a pairing from its secret to the address a person opens: draw makes the secret, id
 * hashes it, page puts the id, device name and platform into an address, and check_page decides
 * whether an address may be opened for a list of home services. Dashboard links, with their own
 * tokens and hashes, are checked at the end. Tests using the fixture need crypto::init to succeed
 * first; the table for check_page runs without it.
 */
#include "tolvaran/core/wire/pairing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/dashlink.hpp"

using namespace tolvaran;

namespace {

class Pairing : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test's body, so nothing is drawn or hashed
  // if the library did not start.
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
};

// True for exactly n characters with nothing outside 0-9 and a-f, so capital letters fail.
bool lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Pairing, SecretsAndIds) {
  const std::string a = pairing::draw();
  EXPECT_TRUE(lower_hex(a, 64));
  EXPECT_NE(a, pairing::draw());
  auto id = pairing::id(a);
  ASSERT_TRUE(id);
  EXPECT_TRUE(lower_hex(*id, 64));
  // The hash is taken over a fixed label followed by the secret's hex text, not over the bytes
  // that text stands for.
  EXPECT_EQ(pairing::id(std::string(64, '0')), wire::sha256_hex("tolvaran-pair-v1:" + std::string(64, '0')));
  // Capital hex, one digit too few, and a space in the last place. The third has the right length,
  // so a check of length alone would let it through.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(63, 'a') + " "}) {
    EXPECT_FALSE(pairing::id(bad)) << bad;
  }
}

TEST_F(Pairing, PageAddress) {
  const std::string id(64, 'f');
  struct Case {
    std::string home, name, platform, page;
  };
  // Slashes at the end of the home address are dropped, and the name is trimmed and
  // percent-encoded as UTF-8, so "é" becomes %C3%A9. A blank name leaves "&n=" with nothing after
  // it. "MacOS" and an empty platform add no os part. A name of 70 letters is cut to 64.
  const std::vector<Case> cases = {
      {"https://home.example//", "My Mac's", "linux", "https://home.example/home/pair#p=" + id + "&n=My%20Mac%27s&os=linux"},
      {"https://home.example", "   ", "MacOS", "https://home.example/home/pair#p=" + id + "&n="},
      {"https://home.example/", " é ", "windows", "https://home.example/home/pair#p=" + id + "&n=%C3%A9&os=windows"},
      {"https://home.example", std::string(70, 'x'), "", "https://home.example/home/pair#p=" + id + "&n=" + std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    auto page = pairing::page(c.home, id, c.name, c.platform);
    ASSERT_TRUE(page) << c.home << ": " << page.error().text();
    EXPECT_EQ(page->text, c.page);
  }
  EXPECT_FALSE(pairing::page("ftp://home.example", id, "x", "linux"));
}

TEST(PairingPage, OnlyAHomeServicesPairingPagePasses) {
  const std::vector<std::string> home{"https://home.example"};
  const std::string refusal = "the address is not a sign-in page of the brand's home services";
  struct Case {
    std::string page;
    std::vector<std::string> services;
    bool opens;
  };
  // Origins are compared, not strings: port 443 equals no port, the host's case is ignored, and
  // [0:0::1] is the same address as [::1]. Entries that are no usable service are skipped and do
  // not spoil the rest of the list. Plain http is refused even when the list names that very
  // origin.
  const std::vector<Case> cases = {
      {"https://home.example/home/pair#p=ab&n=x", home, true},
      {"https://home.example:443/home/pair#p=ab", home, true},
      {"https://home.example/home/pair#p=ab", {"https://home.example:443/"}, true},
      {"https://HOME.Example/home/pair#p=ab", home, true},
      {"https://[::1]:8443/home/pair#p=ab", {"https://[0:0::1]:8443"}, true},
      {"https://home.example/home/pair#p=ab", {"not a service", "https://home.example/x", "https://home.example"}, true},
      {"http://home.example/home/pair#p=ab", home, false},
      {"http://home.example/home/pair#p=ab", {"http://home.example"}, false},
      {"https://home.example:8443/home/pair#p=ab", home, false},
      {"https://other.example/home/pair#p=ab", home, false},
      {"https://home.example/home/pair/#p=ab", home, false},
      {"https://home.example/home/pair?x#p=ab", home, false},
      {"https://home.example/home/pairing#p=ab", home, false},
      {"https://home.example/home/pair#q=ab", home, false},
      {"https://home.example/home/pair", home, false},
      // A "/" inside the query or the fragment does not start the path.
      {"https://home.example#/home/pair#p=ab", home, false},
      {"https://home.example?/home/pair#p=ab", home, false},
      // A service the home-service rule refuses never matches, even on the page's own origin.
      {"https://home.example/home/pair#p=ab", {"https://home.example/home"}, false},
      {"https://home.example/home/pair#p=ab", {"http://home.example"}, false},
      {"https://home.example/home/pair#p=ab", {}, false},
  };
  for (const Case& c : cases) {
    const weburl::Result checked = pairing::check_page(c.page, c.services);
    if (c.opens) {
      ASSERT_TRUE(checked) << c.page << ": " << checked.error().text();
      // The address comes back as it was given: HOME.Example keeps its capitals although they were
      // ignored for the match.
      EXPECT_EQ(checked->text, c.page);
    } else {
      ASSERT_FALSE(checked) << c.page;
      // The refusals share one text whichever part did not fit, be it scheme, port, host, path or
      // fragment.
      EXPECT_EQ(checked.error().text(), refusal) << c.page;
    }
  }
  // The parser's own refusal passes through.
  const auto unparsed = pairing::check_page(" https://home.example/home/pair#p=ab", home);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().reason, weburl::Refused::Reason::not_absolute);
}

TEST_F(Pairing, EveryBuiltPageIsAPairingPageOfItsService) {
  for (const std::string service : {"https://home.example", "https://home.example:8443//", " https://10.0.0.1 "}) {
    const auto page = pairing::page(service, std::string(64, 'a'), "Büro", "linux");
    ASSERT_TRUE(page) << service;
    // The service goes in as it was typed, with its slashes or spaces. Builder and checker must
    // therefore tidy it the same way, or a page just built would be refused.
    const std::vector<std::string> services{service};
    const auto checked = pairing::check_page(page->text, services);
    ASSERT_TRUE(checked) << page->text << ": " << checked.error().text();
    EXPECT_EQ(checked->text, page->text);
  }
}

TEST_F(Pairing, DashboardLinks) {
  const std::string token = dashlink::mint();
  EXPECT_TRUE(lower_hex(token, 32));
  EXPECT_NE(token, dashlink::mint());
  // The label differs from the one used for pairing ids, so the same text hashed for the two
  // purposes gives two different values.
  EXPECT_EQ(dashlink::hash(token), wire::sha256_hex("tolvaran-dashboard-v1:" + token));
  const std::string link = dashlink::link("https://sink.example/", "t0");
  EXPECT_EQ(link, "https://sink.example/d/t0");
  EXPECT_EQ(dashlink::base_of(link), "https://sink.example");
  // The cut is made at the last "/d/", so a base address that contains "/d/" itself is kept whole.
  EXPECT_EQ(dashlink::base_of("https://s.example/d/x/d/t"), "https://s.example/d/x");
  // Refused because nothing is left in front of "/d/"; the next address has no "/d/" at all.
  EXPECT_FALSE(dashlink::base_of("/d/t"));
  EXPECT_FALSE(dashlink::base_of("https://s.example/t"));
}

}  // namespace
