#include "tolvaran/agent/support/sentence_case.hpp"

#include <gtest/gtest.h>

namespace tolvaran::agent {
namespace {

TEST(SentenceCase, CapitalisesTheFirstCharacterAndEndsWithAStop) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"this computer is leaving its service; try again in a minute",
       "This computer is leaving its service; try again in a minute."},
      {"  could not reach 127.0.0.1:9: network: refused \n", "Could not reach 127.0.0.1:9: network: refused."},
      {"done.", "Done."},
      {"really!", "Really!"},
      {"why?", "Why?"},
      {"Already a sentence.", "Already a sentence."},
      {"\u00e9t\u00e9", "\u00c9t\u00e9."},    // a two-byte letter
      {"\u00dfe", "SSe."},                    // an upper case of two characters
      {"42 lines", "42 lines."},             // nothing to capitalise
      {"\u2003x\u00a0", "X."},               // Unicode white space trimmed
      {"", ""},
      {" \t\n", ""},
      {"\xff" "abc", "\xff" "abc."},         // a byte that starts no character is kept
  };
  for (const Case& c : cases) EXPECT_EQ(sentence_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvaran::agent
