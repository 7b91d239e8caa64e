// The bridge's reading of a page's call and of its named arguments.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tolvaran/webview/call.hpp"
#include "tolvaran/webview/navigation.hpp"

namespace tolvaran::webview {
namespace {

// The failure's sentence; empty on success.
template <class T>
std::string failure(const T& result) {
  return result ? std::string() : std::string(result.error());
}

TEST(WebviewCall, ReadsANameAndItsArguments) {
  auto call = read_call(R"({"cmd":"open_site","args":{"page":"/start","n":2}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "open_site");
  // args refers to call->args, so call must live as long as args is used.
  const Args args(call->name, call->args);
  EXPECT_EQ(args.text("page"), "/start");
  EXPECT_EQ(args.number("n"), 2.0);
  // The same n was just read as a number: a reader checks the JSON type and converts nothing, so 2
  // is not taken for true.
  EXPECT_EQ(failure(args.boolean("n")), "the command `open_site` could not read its argument `n`: it is not true or false");
  EXPECT_EQ(failure(args.text("other")), "the command `open_site` could not read its argument `other`: it is missing");

  // No arguments, or arguments that are not an object: every key is missing.
  for (const char* text : {R"({"cmd":"dismiss"})", R"({"cmd":"dismiss","args":"page=/"})"}) {
    auto bare = read_call(text);
    ASSERT_TRUE(bare) << text;
    EXPECT_FALSE(Args(bare->name, bare->args).text("page")) << text;
  }
}

TEST(WebviewCall, AWholeNumberIsAnIntegerThatFitsThirtyTwoBits) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> whole;
  };
  // The spelling counts, not the value: 6 is read, while 6.0 and 6e0 are refused though they equal
  // six. 4294967295 is the last number accepted and 4294967296 the first refused.
  const Case cases[] = {
      {"0", 0u},          {"6", 6u},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"1.5", std::nullopt}, {"6.0", std::nullopt},       {"6e0", std::nullopt},
      {"18446744073709551615", std::nullopt},  {"\"6\"", std::nullopt},     {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    // The number goes through the parser as text, so that its spelling reaches the reader.
    auto value = json::parse(std::string(R"({"hours":)") + c.value + "}");
    ASSERT_TRUE(value) << c.value;
    const auto read = Args("report_download", *value).whole("hours");
    if (c.whole) {
      EXPECT_EQ(read, *c.whole) << c.value;
    } else {
      EXPECT_EQ(failure(read),
                "the command `report_download` could not read its argument `hours`: it is not a whole number from 0 "
                "to 4294967295")
          << c.value;
    }
  }
}

TEST(WebviewCall, AnOptionalArgumentIsThereOrNot) {
  auto value = json::parse(R"({"range":null,"n":1})");
  ASSERT_TRUE(value);
  const Args args("panel_view", *value);
  // A null that was sent is told apart from a key that was not.
  ASSERT_NE(args.optional("range"), nullptr);
  EXPECT_TRUE(args.optional("range")->is_null());
  EXPECT_EQ(args.optional("other"), nullptr);
  // The temporary value lives until the end of this statement, long enough for the reference Args
  // keeps.
  EXPECT_EQ(Args("panel_view", json::Value::make_string("range")).optional("range"), nullptr);
}

TEST(WebviewCall, RefusesWhatIsNotACall) {
  // These fail at different steps: syntax, shape, the command's name, trailing text, and a key
  // repeated at the top or inside the arguments.
  const char* refused[] = {"", "not json", "[]", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"a"} x)",
                           R"({"cmd":"a","cmd":"b"})", R"({"cmd":"a","args":{"page":"/","page":"/x"}})"};
  for (const char* text : refused) {
    auto call = read_call(text);
    ASSERT_FALSE(call) << text;
    // Only the common opening is compared, so the reason after it may be worded freely.
    EXPECT_TRUE(call.error().starts_with("the page's call could not be read: ")) << call.error();
  }
  // The padding alone fills the limit, so the text around it takes the call over. It is otherwise
  // a well-formed call, which leaves length as the only reason to refuse it.
  std::string long_call = R"({"cmd":"a","args":{"x":")" + std::string(max_call_bytes, 'x') + "\"}}";
  EXPECT_EQ(failure(read_call(long_call)), "the page's call could not be read: it is longer than 1048576 bytes");
}

TEST(WebviewNavigation, OnlyTheOwnSchemeIsAllowed) {
  const std::pair<const char*, bool> rows[] = {
      {"tolvaran://panel/index.html", true}, {"TOLVARAN://panel/", true},
      {"https://example.com/", false},       {"tolvaran:panel", false},
      {"tolvaranx://panel/", false},         {"about:blank", false},
      {"javascript:alert(1)", false},        {"", false},
  };
  for (const auto& [uri, allowed] : rows) EXPECT_EQ(on_own_scheme(uri, "tolvaran"), allowed) << uri;
}

}  // namespace
}  // namespace tolvaran::webview
