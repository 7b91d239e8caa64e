#include "tolvaran/core/probe/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace http = tolvaran::probe::http;

TEST(HttpPath, RulesInTheirOrder) {
  // 256 bytes holding non-ASCII letters ("é" is two bytes).
  std::string letters = "/";
  while (letters.size() < 255) letters += "\xC3\xA9";
  letters += "x";
  ASSERT_EQ(letters.size(), 256u);
  const std::string controls = "a path has no whitespace or control characters";
  struct Case {
    std::string path;
    std::optional<std::string_view> why;
  };
  const Case cases[] = {
      {"/", std::nullopt},
      {"/cdn-cgi/trace?x=1#y", std::nullopt},
      {letters, std::nullopt},
      {"/" + std::string(255, 'a'), std::nullopt},
      {"", "a path starts with /"},
      {"index.html", "a path starts with /"},
      {" /x", "a path starts with /"},
      {"/" + std::string(256, 'a'), "a path is at most 256 characters"},
      {"/a b", controls},
      {"/a\tb", controls},
      {"/a\xC2\xA0" "b", controls},       // no-break space
      {"/a\xE3\x80\x80" "b", controls},   // ideographic space
      {std::string("/a\0b", 4), controls},
      {"/a\x7F", controls},
      {"/a\xC2\x85", controls},           // next line, a C1 control and white space
      {"/a\xC2\x9F", controls},
  };
  for (const Case& c : cases) EXPECT_EQ(http::valid_path(c.path), c.why) << c.path;
}
