// The scanner that reads records straight from the text must give exactly what the library's
// reading gives: the same tree with the same places, the same record, or (by handing the text
// over) the same sentence at the same place.
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/testing/json_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json = tolvaran::json;

namespace {

enum class Shade { light, dark };
inline constexpr json::Words<Shade, 2> shade_words{{"light", "dark"}};
constexpr const auto& json_words(Shade) { return shade_words; }

struct Inner {
  std::uint64_t n = 0;
  std::optional<double> x;
  static constexpr auto json_fields() {
    return json::fields<Inner>("struct Inner", json::field("n", &Inner::n), json::null_if_none("x", &Inner::x));
  }
  static json::Result<Inner> from_json(const json::Value& v) { return json::read_record<Inner>(v); }
  static constexpr bool json_from_fields = true;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Reads any count leniently, as a key with a reader of its own does.
std::optional<json::Error> count_of(const json::Value* v, std::int64_t& out) {
  out = v != nullptr && v->is_integer() ? v->as_i64() : -1;
  if (v != nullptr && v->is_string()) return json::invalid_type(*v, "a count");
  return std::nullopt;
}

// Every kind of key a record can declare.
struct Outer {
  std::string name;
  std::int32_t small = 0;
  std::optional<Inner> inner;
  Inner flat;
  std::vector<std::string> tags;
  std::map<std::string, Inner> by_name;
  Shade shade = Shade::light;
  json::OpenWord<Shade> open;
  std::int64_t count = 0;
  std::optional<bool> flag = true;  // a later value wins; null leaves it as it is
  bool on = false;
  json::Value any;

  static constexpr auto json_fields() {
    using T = Outer;
    return json::fields<T>("struct Outer", json::field("name", &T::name), json::defaulted("small", &T::small),
                           json::omit_if_none("inner", &T::inner), json::flatten(&T::flat),
                           json::omit_if_default("tags", &T::tags), json::omit_if_default("by_name", &T::by_name),
                           json::field("shade", &T::shade), json::defaulted("open", &T::open),
                           json::field("count", &T::count).read_with(&count_of),
                           json::omit_if_none("flag", &T::flag).last_key_wins(),
                           json::omit_if_default("on", &T::on).null_as_default(), json::defaulted("any", &T::any));
  }
};


std::string written(const Outer& o) {
  json::Writer w;
  w.put(o);
  return w.take();
}

// The text read as a tree and as a record on both paths, which must agree.
void expect_alike(const std::string& text) {
  SCOPED_TRACE(testing::Message() << "text: " << text.substr(0, 300));
  const auto fast = json::parse(text);
  const auto slow = json::detail::library_parse(text);
  ASSERT_EQ(fast.has_value(), slow.has_value()) << (slow ? std::string("library read it") : slow.error().text());
  if (slow) {
    EXPECT_EQ(json::testing::spelled_out(*fast), json::testing::spelled_out(*slow));
  } else {
    EXPECT_EQ(fast.error().text(), slow.error().text());
  }

  const auto record = json::read<Outer>(text);
  Outer tree_record{};
  std::optional<json::Error> tree_error;
  if (slow) tree_error = json::decode(*slow, tree_record);
  else tree_error = slow.error();
  ASSERT_EQ(record.has_value(), !tree_error.has_value()) << (tree_error ? tree_error->text() : "the tree read it");
  if (record) {
    EXPECT_EQ(written(*record), written(tree_record));
    EXPECT_EQ(json::testing::spelled_out(record->any), json::testing::spelled_out(tree_record.any));
    EXPECT_EQ(record->flag, tree_record.flag);
  } else {
    EXPECT_EQ(record.error().text(), tree_error->text());
  }
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

const std::string full_record =
    R"({"name":"a\"b\\c\/\u00e9\ud83d\ude00","small":-7,"inner":{"n":3,"x":null},"n":18446744073709551615,)"
    R"("x":2.5e-3,"tags":["t1",""],"by_name":{"k":{"n":1,"x":1},"k":{"n":2,"x":0.1}},"shade":"dark",)"
    R"("open":"dusk","count":12,"flag":false,"on":true,"any":{"deep":[1,-0,-0.0,1e300,"s",null,true]},)"
    R"("extra":[{"a":[[]]},{}]})";

}  // namespace

TEST(JsonScan, HostileTextsReadAlikeOnBothPaths) {
  const std::vector<std::string> texts = {
      // Nesting at and past the depth limit, in skipped members and in kept values.
      nested(127, '[', ']'), nested(128, '[', ']'), nested(129, '[', ']'), nested(5000, '[', ']'),
      R"({"name":"n","shade":"light","count":1,"extra":)" + nested(126, '[', ']') + "}",
      R"({"name":"n","shade":"light","count":1,"extra":)" + nested(127, '[', ']') + "}",
      R"({"name":"n","shade":"light","count":1,"any":)" + nested(127, '[', ']') + "}",
      std::string(200, '[') + "1" + std::string(199, ']'),
      // Long strings, plain, multi-byte and escaped.
      R"({"name":")" + std::string(100000, 'x') + R"(","shade":"dark","count":1})",
      R"({"name":")" + [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
        return s;
      }() + R"(","shade":"dark","count":1})",
      R"({"name":")" + [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += R"(\n\t\"\\\/\b\f\r\u0000\u001f\uD834\uDD1E)";
        return s;
      }() + R"(","shade":"dark","count":1})",
      // Every escape, and the ones that are not.
      R"(["\"","\\","\/","\b","\f","\n","\r","\t","\u0000","\u00E9","\u20ac","\ud83d\ude00","\uDBFF\uDFFF"])",
      R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800\\"])", R"(["\x"])", R"(["\u12"])",
      R"(["\u12g4"])", R"(["\)", "[\"\\u", "[\"a\tb\"]", "[\"a\x7f\"]", "[\"\x01\"]",
      // UTF-8: overlong, surrogates, beyond U+10FFFF, cut short, stray continuation bytes.
      "[\"\xC0\x80\"]", "[\"\xC1\xBF\"]", "[\"\xE0\x80\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF0\x80\x80\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\xE2\x82\"]", "[\"\x80\"]", "[\"\xFF\"]",
      "[\"\xF4\x8F\xBF\xBF\"]", "[\"\xEF\xBF\xBF\"]", "{\"\xE2\x82\":1}",
      // Numbers at the edges.
      "[0,-0,1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
      "[18446744073709551615,18446744073709551616,99999999999999999999,-99999999999999999999]",
      "[1e308,1.7976931348623157e308,1.7976931348623158e308,1e309,-1e309,5e-324,4e-324,2e-324,1e-400]",
      "[2.2250738585072011e-308,2.2250738585072014e-308,0.1,0.30000000000000004,9007199254740993,"
      "9007199254740993.0,9007199254740992.5,1.5e22,1e22,1e23,123456789012345678901234567890.5]",
      "[0.000000000000000000000000000001,1E5,1e+5,1e-5,-0.0,0e0,0.0e-0,100e-2,1.2300,7e+0001]",
      // Seventeen digits, halfway cases and their neighbours.
      "[1.0000000000000002,0.30000000000000004,25.205631514641286,9007199254740993.0,9007199254740995.0,"
      "9007199254740994.9999,18014398509481985.0,1.00000000000000011102230246251565404236316680908203125,"
      "4.4501477170144023e-308,7.038531e-26,8.41e21,1234567890123456789e-27,9999999999999999999e27]",
      "[0.1e99999999999]", "[1e-99999999999]", "[01]", "[-]", "[1.]", "[.5]", "[+1]", "[1e]", "[1e+]", "[-01]",
      "[1.5e]", "[--1]", "[0x10]", "[1_0]", "[Infinity]", "[NaN]",
      // Places across lines and white space of every kind.
      "\n\n  {\"name\" :\r\n \"x\" ,\n\t\"shade\":\"light\",\"count\":1, \"small\":\n60.0\n}\n",
      "\n[\n1,\n2.5\n,\"s\"\n,true\n,null\n]\n", " {\"a\"\n:\n{\"b\"\n:\n[\n]\n}\n}",
      // Literals, structure, the end of the text.
      "tru", "nul", "truex", "[true false]", "[nulll]", "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{\"a\"}", "{\"a\" 1}",
      "{1:2}", "{\"a\":1 \"b\":2}", "[1 2]", "", "   ", "[", "{", "]", "}", "\"", "[\"abc", "{\"a\":", "1 2",
      "[] x", "[]\n\n x", std::string("[1]\0", 4), std::string("[1\0]", 4), std::string("\0", 1),
      std::string("[\"a\0\"]", 6), "\xEF\xBB\xBF[]", "\xEF\xBB[]", "\xEF",
      // Records: repeated, missing, null and mistyped keys; what a later value may replace.
      R"({"name":"n","name":"m","shade":"dark","count":1})", R"({"shade":"dark","count":1})",
      R"({"name":"n","shade":"dark"})", R"({"name":"n","shade":"dark","count":"x"})",
      R"({"name":"n","shade":"dark","count":1.5})", R"({"name":"n","shade":"Dark","count":1})",
      R"({"name":"n","shade":"dark","count":1,"open":7})", R"({"name":"n","shade":"dark","count":1,"small":null})",
      R"({"name":"n","shade":"dark","count":1,"small":2147483648})",
      R"({"name":"n","shade":"dark","count":1,"small":-2147483649})",
      R"({"name":"n","shade":"dark","count":1,"n":-1})", R"({"name":"n","shade":"dark","count":1,"n":1.0})",
      R"({"name":"n","shade":"dark","count":1,"n":18446744073709551616})",
      R"({"name":"n","shade":"dark","count":1,"inner":null})", R"({"name":"n","shade":"dark","count":1,"inner":{}})",
      R"({"name":"n","shade":"dark","count":1,"inner":{"n":1,"n":2}})",
      R"({"name":"n","shade":"dark","count":1,"flag":true,"flag":null})",
      R"({"name":"n","shade":"dark","count":1,"flag":null})", R"({"name":"n","shade":"dark","count":1,"on":null})",
      R"({"name":"n","shade":"dark","count":1,"tags":null})", R"({"name":"n","shade":"dark","count":1,"tags":[1]})",
      R"({"name":"n","shade":"dark","count":1,"by_name":{"a":{"n":1},"a":{"n":-1}}})",
      R"({"name":"n","shade":"dark","count":1,"by_name":{"a":{"n":-1},"a":{"n":1}}})",
      R"({"name":"n","shade":"dark","count":1,"any":null})", R"({"name":"n","shade":"dark","count":1,"x":"1"})",
      R"({"name":"n","shade":"dark","count":[1,{"a":2}]})", R"({"name":"n","shade":"dark"    ,"count":null})",
      R"({"name":"\u0041","sh\u0061de":"dark","count":1})", R"({"name":"n","shade":"d\u0061rk","count":1})",
      R"({"name":"n","shade":"dark","count":1,"\u0000":1,"":2})", R"([{"name":"n","shade":"dark","count":1}])",
      R"("just text")", "null", "12", full_record,
  };
  for (const std::string& text : texts) expect_alike(text);
}

TEST(JsonScan, ListsOfEveryLengthReadAlike) {
  // Short lists are gathered in a buffer before the list is made: lengths around its size, and
  // an item of the wrong type on either side of it.
  for (int length : {0, 1, 7, 8, 9, 16, 17, 40}) {
    for (int wrong = -1; wrong < length; ++wrong) {
      std::string tags;
      for (int i = 0; i < length; ++i) {
        if (i > 0) tags += ',';
        tags += i == wrong ? std::to_string(i) : "\"t" + std::to_string(i) + "\"";
      }
      expect_alike(R"({"name":"n","shade":"dark","count":1,"tags":[)" + tags + "]}");
    }
  }
}

TEST(JsonScan, EveryOneByteChangeOfARecordReadsAlike) {
  // Each position of a full record overwritten with bytes that matter to a JSON reader: the
  // scanner must never take a text the library refuses, nor read one differently.
  const std::string bytes = std::string("\"\\{}[],:0-.eE+ tnfu\x01\x7f\xC3\xA9\xED\xF4x", 28);
  for (std::size_t at = 0; at < full_record.size(); ++at) {
    for (char b : bytes) {
      std::string text = full_record;
      text[at] = b;
      expect_alike(text);
    }
    std::string cut = full_record;
    cut.erase(at, 1);
    expect_alike(cut);
    expect_alike(full_record.substr(0, at));
  }
}

TEST(JsonScan, RandomNumbersReadToTheSameBits) {
  // Decimal texts of every length and exponent against the library's conversion.
  std::mt19937_64 rng(7);
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    if (rng() % 2) text += '-';
    const int digits = 1 + static_cast<int>(rng() % 25);
    text += static_cast<char>('1' + rng() % 9);
    for (int d = 1; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      const auto point = text.size() - rng() % static_cast<std::size_t>(digits);
      if (text[point - 1] >= '0' && text[point - 1] <= '9') text.insert(point, ".0" + std::to_string(rng() % 10));
    }
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
  }
  text += ']';
  expect_alike(text);
}

TEST(JsonScan, DigitRunsEndAtEveryByte) {
  // Digits are taken a word at a time: runs shorter than a word, a word long and longer, in the
  // integer part and in the fraction (behind zeros too, and negative), each ended by every byte
  // value (':' to '?' lie right after the digits) inside a list and at the very end of the text,
  // and then with room after them, where plain numbers are read whole words at a time: in a list,
  // as a record's float, as its integer and as its leniently read count.
  const std::string room(64, ' ');
  const std::string head = R"({"name":"n","shade":"dark",)";
  for (int length = 1; length <= 24; ++length) {
    std::string digits;
    for (int i = 0; i < length; ++i) digits += static_cast<char>('1' + (i * 7) % 9);
    for (int b = 0; b < 256; ++b) {
      const std::string end(1, static_cast<char>(b));
      for (const std::string& number :
           {digits, "0." + digits, "7." + digits, digits + ".5", "-" + digits, "-0.00" + digits, "0.0000" + digits}) {
        expect_alike("[" + number + end + "]");
        expect_alike(number + end);
        expect_alike("[" + number + end + room + "]");
        expect_alike(head + R"("count":1,"x":)" + number + end + room + "}");
        expect_alike(head + R"("count":1,"n":)" + number + end + room + "}");
        expect_alike(head + R"("count":)" + number + end + room + "}");
      }
    }
  }
}

TEST(JsonScan, LongDigitRunsRoundToTheNearestDouble) {
  // Sixteen to nineteen significant digits at powers of ten near the figures a minute holds,
  // where the scanner rounds the digits itself, and values lying exactly halfway between two
  // doubles, which round to the even one.
  std::string text =
      "[9007199254740993.0,9007199254740995.0,18014398509481986.0,18014398509481990.0,"
      "900719925474099.3e1,0.9007199254740993e16,9223372036854775807.0,4503599627370497.5,"
      "1.0000000000000001,0.10000000000000001,2.2250738585072014e-27,1.7976931348623157e27,"
      "9999999999999999999e-27,9999999999999999999e8,1000000000000000000e-27";
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    text += ',';
    if (rng() % 2) text += '-';
    const int digits = 16 + static_cast<int>(rng() % 4);
    std::string number(1, static_cast<char>('1' + rng() % 9));
    for (int d = 1; d < digits; ++d) number += static_cast<char>('0' + rng() % 10);
    number.insert(1 + rng() % static_cast<std::size_t>(digits - 1), ".");
    text += number + "e" + std::to_string(static_cast<int>(rng() % 50) - 25);
  }
  text += ']';
  expect_alike(text);
}

namespace {

// A key listed twice: by a flattened member and by the record itself.
struct Twice {
  Inner flat;
  std::optional<std::uint64_t> n;
  static constexpr auto json_fields() {
    return json::fields<Twice>("struct Twice", json::flatten(&Twice::flat), json::omit_if_none("n", &Twice::n));
  }
};

}  // namespace

TEST(JsonScan, AKeyListedTwiceFillsBothMembers) {
  const auto r = json::read<Twice>(R"({"n":3,"x":1.5})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->flat.n, 3u);
  EXPECT_EQ(r->n, 3u);
  EXPECT_EQ(r->flat.x, 1.5);
}
