#include "tolvaran/model/json.hpp"
#include "tolvaran/model/record_value.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

namespace json = tolvaran::json;

namespace {

// A small record to exercise the reader and writer the way real records use them.
enum class Color { red, green, blue };
inline constexpr json::Words<Color, 3> color_words{{"red", "green", "blue"}};
constexpr const auto& json_words(Color) { return color_words; }

struct Sample {
  std::int64_t ts = 0;
  double value = 0.0;
  std::optional<std::uint32_t> count;
  std::optional<double> ratio;
  Color color = Color::red;
  std::vector<std::string> tags;
  std::map<std::string, double> later_wins;

  static constexpr auto json_fields() {
    return json::fields<Sample>("struct Sample", json::field("ts", &Sample::ts), json::field("value", &Sample::value),
                                json::omit_if_none("count", &Sample::count), json::null_if_none("ratio", &Sample::ratio),
                                json::field("color", &Sample::color), json::omit_if_default("tags", &Sample::tags),
                                json::omit_if_default("later_wins", &Sample::later_wins).last_key_wins());
  }
};

}  // namespace

TEST(JsonRead, RefusesWithTheSharedSentences) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"ts":1,"ts":2,"value":1,"color":"red"})", "duplicate field `ts`"},
      {R"({"value":1,"color":"red"})", "missing field `ts`"},
      {R"({"ts":1,"value":1,"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"ts":60.0,"value":1,"color":"red"})", "invalid type: floating point `60.0`, expected i64"},
      {R"({"ts":8.7e1,"value":1,"color":"red"})", "invalid type: floating point `87.0`, expected i64"},
      {R"({"ts":1e20,"value":1,"color":"red"})", "invalid type: floating point `100000000000000000000.0`, expected i64"},
      {R"({"ts":1.5e-7,"value":1,"color":"red"})", "invalid type: floating point `0.00000015`, expected i64"},
      {R"({"ts":"1","value":1,"color":"red"})", "invalid type: string \"1\", expected i64"},
      {R"({"ts":"a\u0000\u0001\t\"","value":1,"color":"red"})", R"(invalid type: string "a\0\u{1}\t\"", expected i64)"},
      {R"({"ts":1,"value":null,"color":"red"})", "invalid type: null, expected f64"},
      {R"({"ts":1,"value":1,"count":-1,"color":"red"})", "invalid value: integer `-1`, expected u32"},
      {R"({"ts":1,"value":1,"count":4294967296,"color":"red"})", "invalid value: integer `4294967296`, expected u32"},
      // Integers too wide for 64 bits are named as the text holds them, not as the nearest float.
      {R"({"ts":1,"value":1,"count":18446744073709551616,"color":"red"})",
       "invalid value: integer `18446744073709551616`, expected u32"},
      {R"({"ts":-9223372036854775809,"value":1,"color":"red"})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"ts":1,"value":1,"color":"red","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([1,2])", "invalid type: sequence, expected struct Sample"},
      {R"({"ts":1,"value":1,"color":"red"} x)", "trailing characters"},
      // A type error placed before a repeated key is reported first, as a streaming reader would.
      {R"({"ts":true,"value":1,"value":2,"color":"red"})", "invalid type: boolean `true`, expected i64"},
      {R"({"ts":true,"ts":1,"value":1,"color":"red"})", "invalid type: boolean `true`, expected i64"},
      {R"({"ts":1,"ts":true,"value":1,"color":"red"})", "duplicate field `ts`"},
      {R"({"ts":1,"color":"Red","value":1,"color":"red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      // Anything else wrong wins over a missing field.
      {R"({"value":1,"value":2})", "duplicate field `value`"},
  };
  for (const Case& c : cases) {
    auto r = json::read<Sample>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonRead, TypeAndSyntaxErrorsCarryLineAndColumn) {
  auto r = json::read<Sample>("{\n  \"ts\": 60.0,\n  \"value\": 1, \"color\": \"red\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().pos.line, 2u);
  EXPECT_GT(r.error().pos.column, 6u);
  EXPECT_NE(r.error().text().find(" at line 2 column "), std::string::npos) << r.error().text();

  auto s = json::parse("{\"a\":1,\n\"b\":}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().pos.line, 2u);
  EXPECT_NE(s.error().text().find("at line 2 column"), std::string::npos) << s.error().text();

  // A number is placed at its last character, even when a line feed ends it.
  auto n = json::read<Sample>("{\"value\":1,\"color\":\"red\",\"ts\":60.0\n}");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().pos, (json::Pos{1, 34}));
  auto one = json::read<Sample>(R"({"ts":60.0})");
  EXPECT_EQ(one.error().text(), "invalid type: floating point `60.0`, expected i64 at line 1 column 10");

  // The sentences of a missing or repeated field carry no place.
  auto m = json::read<Sample>(R"({"value":1,"color":"red"})");
  EXPECT_EQ(m.error().text(), "missing field `ts`");
}

TEST(JsonRead, AcceptsAndKeepsWhatTheRecordAllows) {
  auto r = json::read<Sample>(
      R"({"value":2,"ts":-5,"extra":{"deep":[1,2,{"x":null}]},"ratio":null,"color":"blue",)"
      R"("later_wins":{"a":1,"a":2.5,"b":3}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ts, -5);
  EXPECT_EQ(r->value, 2.0);  // an integer is taken where a float is asked for
  EXPECT_FALSE(r->count);
  EXPECT_FALSE(r->ratio);
  EXPECT_EQ(r->color, Color::blue);
  EXPECT_EQ(r->later_wins.at("a"), 2.5);
  EXPECT_EQ(r->later_wins.size(), 2u);
}

TEST(JsonParse, TellsIntegersFromFloatsAndRefusesBadText) {
  auto v = json::parse(R"([87, 87.0, 8.7e1, -0, 18446744073709551615])");
  ASSERT_TRUE(v);
  const auto& items = v->items();
  EXPECT_TRUE(items[0].is_integer());
  EXPECT_TRUE(items[1].is_float());
  EXPECT_TRUE(items[2].is_float());
  EXPECT_TRUE(items[3].is_integer());
  EXPECT_TRUE(items[4].is_big());
  EXPECT_EQ(items[4].as_u64(), std::numeric_limits<std::uint64_t>::max());

  const char* bad[] = {
      "",          "{",          "[1,]",           "{\"a\":1,}",      "01",   "\"\x01\"",
      "\"\xff\"",  "nul",        "{'a':1}",        "\"\\ud800\"",     "1 2",  "NaN",
      "\xEF\xBB\xBF{}", "1e400",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(json::parse(text)) << text;
  }
  auto bom = json::parse("\xEF\xBB\xBF{}", json::ParseOptions{.refuse_bom = true});
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message, "a byte-order mark is not allowed");
  auto cut_bom = json::parse("\xEF\xBB{}", json::ParseOptions{.refuse_bom = true});
  ASSERT_FALSE(cut_bom);
  EXPECT_EQ(cut_bom.error().message, "expected value");

  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto d = json::parse(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "recursion limit exceeded");
}

TEST(JsonRead, AnIntegerBeyond64BitsIsNamedAsTheTextHoldsIt) {
  auto v = json::parse("18446744073709551616");
  ASSERT_TRUE(v) << v.error().text();
  std::uint64_t u = 0;
  auto e = json::decode(*v, u);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "invalid value: integer `18446744073709551616`, expected u64");
  // A float field takes the nearest double.
  double d = 0.0;
  EXPECT_FALSE(json::decode(*v, d));
  EXPECT_EQ(d, 18446744073709551616.0);
}

TEST(JsonRead, UnknownVariantListsTheWordsAsTheyAreNamed) {
  EXPECT_EQ(json::unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}).message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// An open word reads any string: a word of the table as its value, any other kept as it is and
// written back unchanged, equal to no value; what is not a string is refused like a text member.
TEST(JsonRead, AnOpenWordKeepsAWordOutsideItsTable) {
  struct Case {
    const char* text;
    std::optional<Color> known;
  };
  const Case cases[] = {{R"("green")", Color::green}, {R"("Green")", std::nullopt}, {R"("")", std::nullopt},
                        {R"("violet")", std::nullopt}};
  for (const Case& c : cases) {
    auto w = json::read<json::OpenWord<Color>>(c.text);
    ASSERT_TRUE(w) << c.text;
    EXPECT_EQ(w->known(), c.known) << c.text;
    EXPECT_EQ(json::to_string(*w), c.text);
    for (Color value : {Color::red, Color::green, Color::blue}) EXPECT_EQ(*w == value, c.known == value) << c.text;
  }
  EXPECT_EQ(json::to_string(json::OpenWord<Color>(Color::blue)), R"("blue")");
  EXPECT_EQ(json::OpenWord<Color>("blue"), json::OpenWord<Color>(Color::blue));
  auto refused = json::read<json::OpenWord<Color>>("7");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid type: integer `7`, expected a string");
}

TEST(JsonWrite, FloatsAreShortestRoundTripWithPointZero) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1700000000.0, "1700000000.0"},
      {87.0, "87.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.3333333333333333, "0.3333333333333333"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::format_f64(c.x), c.text) << c.text;
  }
  EXPECT_EQ(json::format_f64_plain(1e16), "10000000000000000.0");
  EXPECT_EQ(json::format_f64_plain(1.5e-7), "0.00000015");
  // Every written float reads back as the same bits.
  for (double x : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 123456789.125, 9007199254740993.0, 4.35e-100}) {
    auto v = json::parse(json::format_f64(x));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_f64(), x);
  }
}

TEST(JsonWrite, KeysInGivenOrderCompactAndPretty) {
  json::Writer w;
  std::optional<double> none;
  w.begin_object()
      .field("z", 1)
      .field("a", 2.0)
      .field("n", none)
      .field_if("gone", none)
      .field("s", std::string_view("q\"\\\n\x01é"))
      .key("list")
      .begin_array()
      .put(true)
      .put(std::uint64_t{18446744073709551615u})
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(w.text(), R"({"z":1,"a":2.0,"n":null,"s":"q\"\\\n\u0001é","list":[true,18446744073709551615],"empty":{}})");

  json::Writer p(true);
  p.begin_object().field("a", 1).key("b").begin_array().put(2).end_array().key("c").begin_array().end_array().end_object();
  EXPECT_EQ(p.text(), "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ],\n  \"c\": []\n}");
}

TEST(JsonWrite, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
  json::Writer w;
  w.string(std::string_view("a\xFF\xF0\x9F\x98" "b\xC3\xA9"));
  EXPECT_EQ(w.text(), "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9\"");
  auto back = json::parse(w.text());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->as_string(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9");
}

TEST(JsonWrite, ValueRoundTripIsByteIdentical) {
  const std::string text =
      R"({"b":[1,2.5,-0.0,null,true,"x"],"a":{"k":1e16,"k":2},"c":18446744073709551615,)"
      R"("w":[18446744073709551616,-9223372036854775809]})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  json::Writer w;
  w.value(*v);
  EXPECT_EQ(w.text(), text);
}

TEST(JsonParse, NamesWhatWentWrongInTheText) {
  struct Case {
    std::string text;
    const char* message;
    json::Pos pos;
  };
  const Case cases[] = {
      // A document cut short is not one with text after it.
      {"", "EOF while parsing a value", {1, 1}},
      {"   ", "EOF while parsing a value", {1, 3}},
      {"{", "EOF while parsing an object", {1, 1}},
      {"{\"a\"", "EOF while parsing an object", {1, 4}},
      {"{\"a\":", "EOF while parsing a value", {1, 5}},
      {"[1,", "EOF while parsing a value", {1, 3}},
      {"[1", "EOF while parsing a list", {1, 2}},
      {"\"ab", "EOF while parsing a string", {1, 3}},
      // The library stops at a NUL byte as if the text ended there; it is text all the same.
      {std::string("{}\0garbage", 10), "trailing characters", {1, 3}},
      {std::string("[1,2] \0", 7), "trailing characters", {1, 7}},
      {std::string("[1,\0]", 5), "expected value", {1, 4}},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}},
      {"{\"a\":1} x", "trailing characters", {1, 9}},
      {"[1 2]", "expected `,` or `]`", {1, 4}},
      {"{\"a\" 1}", "expected `:`", {1, 6}},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", {1, 10}},
      {"{1:2}", "key must be a string", {1, 2}},
      // The text read is not repeated in the sentence.
      {"{\"key\":\"s3cr3t", "EOF while parsing a string", {1, 14}},
      {"{\"key\":tru}", "expected ident", {1, 11}},
      {"1e400", "number out of range", {1, 5}},
      // A leading 0xEF, a byte-order mark or a cut one, is text that starts no value.
      {"\xEF\xBB\xBF{}", "expected value", {1, 1}},
      {"\xEF\xBB{}", "expected value", {1, 1}},
      {"\xEF", "expected value", {1, 1}},
  };
  for (const Case& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().pos, c.pos) << c.text << ": " << r.error().text();
  }
}

namespace {

// One key of each policy, and a check across keys.
struct Policies {
  std::string name;
  std::optional<double> nulled{};
  std::optional<double> omitted{};
  std::uint32_t kept = 7;
  bool flag = false;
  std::vector<std::string> list{};
  std::map<std::string, double> phases{};
  Color color = Color::green;

  static constexpr auto json_fields() {
    using T = Policies;
    return json::fields<T>("struct Policies", json::field("name", &T::name), json::null_if_none("nulled", &T::nulled),
                           json::omit_if_none("omitted", &T::omitted), json::defaulted("kept", &T::kept),
                           json::omit_if_default("flag", &T::flag), json::omit_if_default("list", &T::list),
                           json::omit_if_default("phases", &T::phases).null_as_default(),
                           json::field("color", &T::color));
  }
  static std::optional<json::Error> json_check(const Policies& p) {
    if (p.name.empty()) return json::custom("name is empty");
    return std::nullopt;
  }
  friend bool operator==(const Policies&, const Policies&) = default;
};

}  // namespace

TEST(JsonFields, EachPolicyWritesAndReadsItsOwnWay) {
  Policies bare;
  bare.name = "a";
  EXPECT_EQ(json::to_string(bare), R"({"name":"a","nulled":null,"kept":7,"color":"green"})");
  Policies full{"b", 1.5, 2.0, 3, true, {"x"}, {{"tls", 4.0}}, Color::blue};
  const std::string text = json::to_string(full);
  EXPECT_EQ(text,
            R"({"name":"b","nulled":1.5,"omitted":2.0,"kept":3,"flag":true,"list":["x"],"phases":{"tls":4.0},"color":"blue"})");
  for (const Policies& p : {bare, full}) {
    auto back = json::read<Policies>(json::to_string(p));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
  }

  // Missing keys: required named, defaulted kept, optional empty; null where a policy allows it.
  auto lean = json::read<Policies>(R"({"name":"c","color":"red","phases":null,"omitted":null})");
  ASSERT_TRUE(lean) << lean.error().text();
  EXPECT_EQ(lean->kept, 7u);
  EXPECT_FALSE(lean->nulled.has_value());
  EXPECT_TRUE(lean->phases.empty());

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"color":"red"})", "missing field `name`"},
      {R"({"name":"c"})", "missing field `color`"},
      {R"({"name":"c","color":"red","kept":null})", "invalid type: null, expected u32"},
      {R"({"name":"c","color":"red","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"c","color":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"name":"","color":"red"})", "name is empty"},
      {R"({"name":"c","color":"red","phases":{"a":1},"phases":{}})", "duplicate field `phases`"},
  };
  for (const Case& c : cases) {
    auto r = json::read<Policies>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

namespace {

// A record whose members are written in forms of their own.
struct Phrased {
  Color color = Color::green;
  std::optional<std::string> note;
  std::optional<std::string> shown;

  static void as_phrase(json::Writer& w, const Color& c) { w.string(c == Color::red ? "a red one" : "another"); }
  static void upper(json::Writer& w, const std::optional<std::string>& s) {
    std::string up = *s;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    w.string(up);
  }
  static constexpr auto json_fields() {
    using T = Phrased;
    return json::fields<T>("struct Phrased", json::field("color", &T::color).write_with(&as_phrase),
                           json::omit_if_none("note", &T::note).write_with(&upper),
                           json::null_if_none("shown", &T::shown));
  }
};

}  // namespace

// The writer a key names writes its value; the key's policy still decides whether it is written.
TEST(JsonFields, AKeyWrittenInAFormOfItsOwnKeepsItsPolicy) {
  EXPECT_EQ(json::to_string(Phrased{Color::red, std::nullopt, std::nullopt}), R"({"color":"a red one","shown":null})");
  EXPECT_EQ(json::to_string(Phrased{Color::blue, "quiet", "as is"}, true),
            "{\n  \"color\": \"another\",\n  \"note\": \"QUIET\",\n  \"shown\": \"as is\"\n}");
}

// A record held as a value keeps the members, their order and their forms its writer gives.
TEST(JsonRecordValue, ARecordReadsBackAsTheValueItsWriterLaysOut) {
  const json::Value v = json::to_value(Phrased{Color::red, "n", std::nullopt});
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "color");
  EXPECT_EQ(v.find("note")->as_string(), "N");
  EXPECT_TRUE(v.find("shown")->is_null());
  EXPECT_EQ(json::to_string(v), R"({"color":"a red one","note":"N","shown":null})");
  const json::Value whole = json::to_value(std::vector<double>{1.0, 2.5});
  EXPECT_TRUE(whole.items()[0].is_float());
  EXPECT_EQ(json::to_string(whole), "[1.0,2.5]");
}

TEST(JsonFields, ALaterKeyWinsOnlyWhereTheRecordSaysSo) {
  auto r = json::read<Sample>(R"({"ts":1,"value":1,"color":"red","later_wins":{"a":1},"later_wins":{"a":2,"a":3}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->later_wins.at("a"), 3.0);
}

TEST(JsonWriterDeathTest, KeyOrCloseWithoutAnOpenContainerStops) {
  EXPECT_DEATH(json::Writer().key("a"), "without an open object");
  EXPECT_DEATH(json::Writer().end_object(), "without an open object");
  EXPECT_DEATH(json::Writer().begin_array().end_object(), "without an open object");
  EXPECT_DEATH(json::Writer().begin_object().end_array(), "without an open array");
}

namespace {

// A record that refuses keys it does not list, with a flattened part whose keys count as its own.
struct Inner {
  std::int64_t a = 0;
  static constexpr auto json_fields() { return json::fields<Inner>("struct Inner", json::field("a", &Inner::a)); }
};

struct Closed {
  Inner inner;
  std::optional<std::string> note;
  Sample nested;  // skips keys it does not know: the refusal is the closed record's own

  static constexpr auto json_fields() {
    return json::fields<Closed>("struct Closed", json::flatten(&Closed::inner), json::omit_if_none("note", &Closed::note),
                                json::field("nested", &Closed::nested))
        .deny_unknown();
  }
};

}  // namespace

TEST(JsonFields, AClosedRecordRefusesKeysItDoesNotList) {
  const std::string nested = R"({"ts":1,"value":1,"color":"red","extra":true})";
  auto ok = json::read<Closed>(R"({"a":1,"note":"n","nested":)" + nested + "}");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->inner.a, 1);
  EXPECT_EQ(ok->note, "n");

  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"a":1,"nested":)" + nested + R"(,"b":2})", "unknown field `b`, expected one of `a`, `note`, `nested`"},
      // The earliest fault in the text is the one named, whichever kind it is.
      {R"({"x":0,"a":"one","nested":)" + nested + "}", "unknown field `x`, expected one of `a`, `note`, `nested`"},
      {R"({"a":"one","x":0,"nested":)" + nested + "}", "invalid type: string \"one\", expected i64"},
      {R"({"a":1,"a":1,"nested":)" + nested + "}", "duplicate field `a`"},
  };
  for (const Case& c : cases) {
    auto r = json::read<Closed>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

namespace {

// A record with the strict rules, held by the one below.
struct Strict {
  bool on = false;
  static constexpr auto json_fields() { return json::fields<Strict>("struct Strict", json::field("on", &Strict::on)); }
  friend bool operator==(const Strict&, const Strict&) = default;
};

// A record whose members are dropped one by one on request, holding a strict one and a list.
struct Dropping {
  std::string name = "start";
  Inner inner;
  std::optional<Strict> strict;
  std::vector<Strict> list;
  std::int64_t count = 4;

  static constexpr auto json_fields() {
    using T = Dropping;
    return json::fields<T>("struct Dropping", json::field("name", &T::name), json::flatten(&T::inner),
                           json::null_if_none("strict", &T::strict), json::field("list", &T::list),
                           json::field("count", &T::count))
        .drops_bad_members_on_request();
  }
};

}  // namespace

TEST(JsonFields, MembersThatDoNotReadAreDroppedOnlyWhereAReaderAsksAndARecordAllows) {
  const std::string text = R"({"name":7,"a":2,"strict":{},"list":[{"on":true},3],"count":1,"count":9})";
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  // Without the scope the record keeps its rules.
  EXPECT_FALSE(json::read_record<Dropping>(*value));
  EXPECT_EQ(json::DroppedMembers::active(), nullptr);

  std::vector<std::string> read;
  json::Result<Dropping> got = [&] {
    json::DroppedMembers scope;
    auto r = json::read_record<Dropping>(*value);
    read = scope.take_read_keys();
    return r;
  }();
  EXPECT_EQ(json::DroppedMembers::active(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->name, "start");       // of the wrong type: dropped
  EXPECT_EQ(got->inner.a, 2);          // a flattened part reads beside it
  EXPECT_EQ(got->strict, std::nullopt);  // a strict record that refuses is dropped whole
  EXPECT_EQ(got->list, (std::vector<Strict>{Strict{true}, Strict{}}));  // an item stands as a fresh one
  EXPECT_EQ(got->count, 1);            // a repeated key takes its first value
  EXPECT_EQ(read, (std::vector<std::string>{"a", "count", "list"}));

  // No object at all still refuses: there is no member to drop.
  json::DroppedMembers scope;
  EXPECT_FALSE(json::read_record<Dropping>(*json::parse("[1]")));
}

namespace {

// A record that also reads from an array of its values, with a flattened part among them.
struct Row {
  std::string name;
  Inner inner;
  std::optional<double> figure;
  std::int64_t count = 0;

  static constexpr auto json_fields() {
    using T = Row;
    return json::fields<T>("struct Row", json::field("name", &T::name), json::flatten(&T::inner),
                           json::null_if_none("figure", &T::figure), json::defaulted("count", &T::count))
        .or_array();
  }
};

}  // namespace

TEST(JsonFields, ARecordThatTakesAnArrayReadsItsValuesInFieldOrder) {
  auto row = json::read<Row>(R"(["x",2,null,7])");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->name, "x");
  EXPECT_EQ(row->inner.a, 2);
  EXPECT_EQ(row->figure, std::nullopt);
  EXPECT_EQ(row->count, 7);
  // The object form is unchanged, and it is what the record writes.
  EXPECT_EQ(json::to_string(*json::read<Row>(R"({"count":7,"a":2,"name":"x"})")), R"({"name":"x","a":2,"figure":null,"count":7})");

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // Each value is read as its key would be, and named where it stands.
      {R"(["x",2.0,null,7])", "invalid type: floating point `2.0`, expected i64 at line 1 column 8"},
      {R"(["x",2,"1.5",7])", "invalid type: string \"1.5\", expected f64 at line 1 column 12"},
      // Every value must stand, no more: a defaulted key does not make its place optional.
      {R"(["x",2,null])", "invalid length 3, expected struct Row with 4 elements at line 1 column 1"},
      {R"(["x",2,null,7,8])", "invalid length 5, expected struct Row with 4 elements at line 1 column 1"},
      {"[]", "invalid length 0, expected struct Row with 4 elements at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = json::read<Row>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
  // A record without the mark still takes only an object.
  EXPECT_EQ(json::read<Inner>("[1]").error().message, "invalid type: sequence, expected struct Inner");
}
