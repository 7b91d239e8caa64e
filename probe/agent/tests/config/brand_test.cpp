/*
 * Pins how a TOML brand pack is read or refused, and what is derived from one that reads. Text
 * goes through `BrandPack::read` to a pack or an error, and the pack then goes to `to_json`,
 * `iss_defines`, `usable_home_services` and `bundle_identifier`, whose results are mostly compared
 * as whole texts, so a change of spacing or order shows too. The tests share no state. Those on
 * the built-in pack are compiled when TOLVARAN_DEFAULT_BRAND is defined; the others bring their
 * own small packs.
 */
#include "tolvaran/agent/config/brand.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvaran/model/builtin.hpp"

namespace tolvaran::brand {
namespace {

using ::testing::HasSubstr;

// A refusal is reported without ending the test, which then goes on with an empty pack. The error
// is streamed in the failing branch alone, so `error()` is not called on a pack that was read.
BrandPack read_ok(std::string_view text) {
  auto pack = BrandPack::read(text);
  EXPECT_TRUE(pack.has_value()) << pack.error().text();
  return pack.value_or(BrandPack{});
}

#if defined(TOLVARAN_DEFAULT_BRAND)
TEST(BrandPackBuiltIn, IsTheNeutralTolvaranPack) {
  const BrandPack pack = config::brand_pack();
  EXPECT_EQ(pack.name, "Tolvaran");
  EXPECT_EQ(pack.slug, "tolvaran");
  EXPECT_EQ(pack.tagline, "Is it the Wi-Fi or the ISP?");
  EXPECT_EQ(pack.publisher, "Ostrel Works");
  EXPECT_EQ(pack.default_sink, "");
  EXPECT_EQ(pack.website, "https://tolvaran.example");
  ASSERT_EQ(pack.home_services.size(), 2u);
  EXPECT_EQ(pack.home_services[0], (HomeService{"India", "https://in.home.tolvaran.example", {}}));
  EXPECT_EQ(pack.home_services[1].region, "Europe");
  // The order of the zones counts, since vectors are compared element by element.
  EXPECT_EQ(pack.home_services[1].zones,
            (std::vector<std::string>{"Europe/", "Atlantic/Azores", "Atlantic/Canary", "Atlantic/Faroe",
                                      "Atlantic/Madeira", "Atlantic/Reykjavik", "Arctic/Longyearbyen", "Asia/Nicosia",
                                      "Asia/Famagusta", "Africa/Ceuta"}));
  EXPECT_EQ(usable_home_services(pack), pack.home_services);
  // The last part is the slug. The front does not come from `publisher`: the Acme pack further
  // down has an empty publisher and still gets "works.ostrel.acme".
  EXPECT_EQ(bundle_identifier(pack), "works.ostrel.tolvaran");
}

TEST(BrandPackBuiltIn, PrintsAsJsonAndAsInstallerDefines) {
  const BrandPack pack = config::brand_pack();
  EXPECT_EQ(to_json(pack), R"({
  "name": "Tolvaran",
  "slug": "tolvaran",
  "tagline": "Is it the Wi-Fi or the ISP?",
  "publisher": "Ostrel Works",
  "default_sink": "",
  "website": "https://tolvaran.example",
  "home_services": [
    {
      "region": "India",
      "url": "https://in.home.tolvaran.example"
    },
    {
      "region": "Europe",
      "url": "https://eu.home.tolvaran.example",
      "zones": [
        "Europe/",
        "Atlantic/Azores",
        "Atlantic/Canary",
        "Atlantic/Faroe",
        "Atlantic/Madeira",
        "Atlantic/Reykjavik",
        "Arctic/Longyearbyen",
        "Asia/Nicosia",
        "Asia/Famagusta",
        "Africa/Ceuta"
      ]
    }
  ]
})");
  // The start page is the website with "/start" added. The version and the code settings are not
  // part of the pack, yet they stand in the expected text here and in the Acme test, so a new
  // version means changing both.
  EXPECT_EQ(iss_defines(pack),
            "#define BrandName \"Tolvaran\"\n"
            "#define BrandSlug \"tolvaran\"\n"
            "#define BrandTagline \"Is it the Wi-Fi or the ISP?\"\n"
            "#define Publisher \"Ostrel Works\"\n"
            "#define DefaultSink \"\"\n"
            "#define AppVersion \"0.1.81\"\n"
            "#define CodeAlphabet \"ACDEFHJKLMNPQRTUWXY23456789\"\n"
            "#define CodeLength 8\n"
            "#define AppUserModelID \"works.ostrel.tolvaran\"\n"
            "#define BrandStartUrl \"https://tolvaran.example/start\"\n");
}
#endif

TEST(BrandPackRead, APackOfOnlyNameAndSlugHasEveryOtherFieldEmpty) {
  const BrandPack pack = read_ok("name = \"Acme\"\nslug = \"acme\"\n");
  EXPECT_EQ(pack, (BrandPack{"Acme", "acme", "", "", "", "", {}}));
  // An empty list of services is still printed, as `[]`, whereas a service without zones loses its
  // `zones` key altogether.
  EXPECT_EQ(to_json(pack), R"({
  "name": "Acme",
  "slug": "acme",
  "tagline": "",
  "publisher": "",
  "default_sink": "",
  "website": "",
  "home_services": []
})");
  EXPECT_EQ(iss_defines(pack),
            "#define BrandName \"Acme\"\n"
            "#define BrandSlug \"acme\"\n"
            "#define BrandTagline \"\"\n"
            "#define Publisher \"\"\n"
            "#define DefaultSink \"\"\n"
            "#define AppVersion \"0.1.81\"\n"
            "#define CodeAlphabet \"ACDEFHJKLMNPQRTUWXY23456789\"\n"
            "#define CodeLength 8\n"
            "#define AppUserModelID \"works.ostrel.acme\"\n"
            "#define BrandStartUrl \"\"\n");
}

TEST(BrandPackRead, KeepsTextsAsWrittenAndIgnoresUnknownKeys) {
  // Unknown keys are passed over at three depths: at the top, inside a service and as a whole
  // table. The blanks around the name stay.
  const BrandPack pack = read_ok(R"(
name = " Acme "
slug = "acme"
colour = "red"
home_services = [ { region = "R", url = "https://r.example", extra = 1 } ]
[more]
x = 1
)");
  EXPECT_EQ(pack.name, " Acme ");
  ASSERT_EQ(pack.home_services.size(), 1u);
  EXPECT_EQ(pack.home_services[0], (HomeService{"R", "https://r.example", {}}));
}

TEST(BrandPackRead, RefusesAMissingKeyAWrongTypeARepeatedKeyAndBadToml) {
  // Each text is paired with a part of its error. Errors name the key by its path: `home_services
  // = [1]` blames `home_services[0]`, while a wrong entry among the zones blames the whole `zones`
  // array. A repeated key, an unfinished line and a byte that is not UTF-8 are compared by the
  // line they are on.
  const std::pair<std::string, std::string> cases[] = {
      {"slug = \"s\"", "missing field `name`"},
      {"name = \"n\"", "missing field `slug`"},
      {"name = 5\nslug = \"s\"", "invalid type for `name`: found an integer, expected a string at line 1"},
      {"name = \"n\"\nslug = \"s\"\ntagline = true", "invalid type for `tagline`: found a boolean, expected a string"},
      {"name = \"n\"\nname = \"m\"\nslug = \"s\"", "line 2"},
      {"name = \"n\"\nslug = \"s\"\nhome_services = \"x\"", "invalid type for `home_services`"},
      {"name = \"n\"\nslug = \"s\"\nhome_services = [1]", "invalid type for `home_services[0]`: found an integer"},
      {"name = \"n\"\nslug = \"s\"\n[[home_services]]\nregion = \"r\"\n", "missing field `home_services[0].url`"},
      {"name = \"n\"\nslug = \"s\"\n[[home_services]]\nregion = \"r\"\nurl = \"u\"\nzones = [\"a\", 2]",
       "invalid type for `home_services[0].zones`: found an integer, expected an array of strings"},
      {"name = ", "line 1"},
      {"name = \"\xff\"\nslug = \"s\"", "line 1"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto pack = BrandPack::read(text);
    ASSERT_FALSE(pack.has_value());
    EXPECT_THAT(pack.error().text(), HasSubstr(error));
  }
}

TEST(BrandPackRead, APackThatDoesNotReadStopsTheProgram) {
  // EXPECT_DEATH runs the statement in a child process, so stopping the program does not end the
  // test run, and looks for the text in what the child wrote to standard error. The repeated
  // `name` is what makes the pack unreadable.
  EXPECT_DEATH(builtin::read_or_stop<BrandPack>("name = \"a\"\nname = \"b\"\nslug = \"s\"", "brand pack is valid: ",
                                                "tolvaran_agent::config"),
               "brand pack is valid: ");
}

TEST(BrandHomeServices, OnlyANamedRegionWithAnHttpsOriginIsUsable) {
  BrandPack pack{"n", "s", "", "", "", "", {}};
  // Trailing slashes, even two, still count as an origin; a path, a query or a fragment does not.
  // A region of blanks counts as no name.
  const std::pair<HomeService, bool> services[] = {
      {{"Europe", "https://eu.example", {"Europe/"}}, true},
      {{"Trailing", "https://t.example//", {}}, true},
      {{" \t", "https://blank.example", {}}, false},
      {{"Http", "http://h.example", {}}, false},
      {{"Path", "https://p.example/sign-in", {}}, false},
      {{"Query", "https://q.example?x=1", {}}, false},
      {{"Fragment", "https://f.example#x", {}}, false},
  };
  std::vector<HomeService> usable;
  for (const auto& [service, ok] : services) {
    pack.home_services.push_back(service);
    if (ok) usable.push_back(service);
  }
  EXPECT_EQ(usable_home_services(pack), usable);
  // Every service is printed, usable or not, and the empty zones are left out.
  const std::string json = to_json(pack);
  EXPECT_THAT(json, HasSubstr("\"url\": \"https://f.example#x\"\n"));
  EXPECT_THAT(json, HasSubstr("\"zones\": [\n        \"Europe/\"\n      ]"));
  // "Trailing" comes after Europe, the one service with zones, so no `zones` key may be found from
  // there on.
  EXPECT_EQ(json.find("\"zones\"", json.find("Trailing")), std::string::npos);
}

TEST(BrandDefines, QuotesBecomeApostrophesAndOnlyAnOriginGivesAStartPage) {
  BrandPack pack{"Say \"hi\"", "s", "The \"best\" probe", "", "", "https://site.example/", {}};
  const std::string defines = iss_defines(pack);
  EXPECT_THAT(defines, HasSubstr("#define BrandName \"Say 'hi'\"\n"));
  EXPECT_THAT(defines, HasSubstr("#define BrandTagline \"The 'best' probe\"\n"));
  EXPECT_THAT(defines, HasSubstr("#define BrandStartUrl \"https://site.example/start\"\n"));
  EXPECT_THAT(to_json(pack), HasSubstr(R"("tagline": "The \"best\" probe")"));

  // With a path the website is no longer an origin, so the define stays but is empty.
  pack.website = "https://site.example/about";
  EXPECT_THAT(iss_defines(pack), HasSubstr("#define BrandStartUrl \"\"\n"));
}

}  // namespace
}  // namespace tolvaran::brand
