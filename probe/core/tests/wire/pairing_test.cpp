#include "tolvaran/core/wire/pairing.hpp"

#include <gtest/gtest.h>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/dashlink.hpp"

using namespace tolvaran;

namespace {

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
};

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
  EXPECT_EQ(pairing::id(std::string(64, '0')), wire::sha256_hex("tolvaran-pair-v1:" + std::string(64, '0')));
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(63, 'a') + " "}) {
    EXPECT_FALSE(pairing::id(bad)) << bad;
  }
}

TEST_F(Pairing, PageAddress) {
  const std::string id(64, 'f');
  struct Case {
    std::string home, name, platform, page;
  };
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

TEST_F(Pairing, DashboardLinks) {
  const std::string token = dashlink::mint();
  EXPECT_TRUE(lower_hex(token, 32));
  EXPECT_NE(token, dashlink::mint());
  EXPECT_EQ(dashlink::hash(token), wire::sha256_hex("tolvaran-dashboard-v1:" + token));
  const std::string link = dashlink::link("https://sink.example/", "t0");
  EXPECT_EQ(link, "https://sink.example/d/t0");
  EXPECT_EQ(dashlink::base_of(link), "https://sink.example");
  EXPECT_EQ(dashlink::base_of("https://s.example/d/x/d/t"), "https://s.example/d/x");
  EXPECT_FALSE(dashlink::base_of("/d/t"));
  EXPECT_FALSE(dashlink::base_of("https://s.example/t"));
}

}  // namespace
