// The brand's home services as the agent passes them, and the trimmed environment reader.
#include "tolvaran/panel/main/home_services.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/panel/main/startup.hpp"

namespace tolvaran::panel {
namespace {

// Together with the fault text between them these make up the whole warning, for example "panel:
// the brand's home services did not read (missing field `url`); Connect takes a link or code
// only". They stand apart so that a case can check both ends without fixing the words in the
// middle.
constexpr std::string_view warning_start = "panel: the brand's home services did not read (";
constexpr std::string_view warning_end = "); Connect takes a link or code only";

TEST(HomeServices, AFaultDiscardsTheWholeListWithOneWarning) {
  struct Case {
    std::optional<std::string> text;
    std::vector<HomeServiceView> want;
    // An empty string is a third state: the warning must still come, with the right start and end,
    // but its description is not compared.
    std::optional<std::string> fault;  // the reader's description in the warning; none: no warning
  };
  const HomeServiceView north{"North", "https://home.example", {"Europe/"}};
  // A fault in one entry costs the good ones too: North is complete in the row where South has no
  // url, yet the wanted list is empty. Columns count from 1 up to the last character read, so the
  // repeated "region" is reported at 23, its closing quote. An unknown field such as "logo" is no
  // fault, and absent zones read as an empty list.
  const std::vector<Case> cases{
      {std::nullopt, {}, std::nullopt},
      {"[]", {}, std::nullopt},
      {R"([{"region":"r"}])", {}, "missing field `url`"},
      {"null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {R"({"region":"r","url":"https://home.example"})", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"region":"North","url":"https://home.example","zones":["Europe/"]},{"region":"South"}])", {},
       "missing field `url`"},
      {R"([{"region":"r","region":"s","url":"https://home.example"}])", {}, "duplicate field `region` at line 1 column 23"},
      {R"([{"region":"r","url":"https://home.example","zones":"Europe/"}])", {}, std::string()},
      {R"([{"region":"r","url":7}])", {}, std::string()},
      {R"([] [])", {}, std::string()},
      {R"([{"region":"North","url":"https://home.example","zones":["Europe/"],"logo":1}])", {north}, std::nullopt},
      {R"([{"region":"East","url":"https://home.example"}])", {{"East", "https://home.example", {}}}, std::nullopt},
      // Kept only with a region that is not blank and a sign-in address; texts stay as written.
      {R"([{"region":" \u00a0","url":"https://home.example"},{"region":"x","url":"http://home.example"},)"
       R"({"region":" West ","url":" https://west.example/ "}])",
       {{" West ", " https://west.example/ ", {}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A capture for each case, in place before the call, so the records counted below come from
    // this case alone.
    log::Capture capture;
    const auto got = usable_home_services(c.text);
    const std::string name = c.text.value_or("(unset)");
    EXPECT_EQ(got, c.want) << name;
    const auto records = capture.sink().records();
    // Entries dropped for a blank region or an http address also take this path: they go without a
    // warning, unlike text that does not read.
    if (!c.fault) {
      EXPECT_TRUE(records.empty()) << name;
      continue;
    }
    // An assertion that stops the test, because the lines below index the first record.
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tolvaran_panel::connect");
    EXPECT_TRUE(records[0].message.starts_with(warning_start)) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with(warning_end)) << records[0].message;
    if (!c.fault->empty()) {
      EXPECT_EQ(records[0].message, std::string(warning_start) + *c.fault + std::string(warning_end));
    }
  }
}

TEST(HomeServices, TheListWritesAndReadsBack) {
  const std::vector<HomeServiceView> list{{"North", "https://home.example", {"Europe/", "Africa/Cairo"}},
                                          {"East", "https://east.example", {}}};
  const std::string text = json::to_string(list);
  // The exact text fixes the field order and shows that empty zones are written as [] and not left
  // out.
  EXPECT_EQ(text, R"([{"region":"North","url":"https://home.example","zones":["Europe/","Africa/Cairo"]},)"
                  R"({"region":"East","url":"https://east.example","zones":[]}])");
  EXPECT_EQ(read_home_services(text), list);
}

// Trimming covers Unicode spaces as well as ASCII ones: B holds an em space and counts as blank, D
// loses its no-break spaces. Spaces inside a value stay, as in A. A blank value and an unset name
// give the same answer, none.
TEST(EnvText, TrimmedAndNoneWhenBlank) {
  const std::map<std::string, std::string> vars{
      {"A", "  Fast and near \t"}, {"B", " \u2003 "}, {"C", ""}, {"D", "\u00a0x\u00a0"}};
  const startup::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(startup::env_text(env, "A"), "Fast and near");
  EXPECT_EQ(startup::env_text(env, "B"), std::nullopt);
  EXPECT_EQ(startup::env_text(env, "C"), std::nullopt);
  EXPECT_EQ(startup::env_text(env, "D"), "x");
  EXPECT_EQ(startup::env_text(env, "unset"), std::nullopt);
}

}  // namespace
}  // namespace tolvaran::panel
