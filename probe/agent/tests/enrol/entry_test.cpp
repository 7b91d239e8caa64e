// Reading enrolment entries: links, codes with a server, codes alone, connect requests, the host
// rule and the error sentences.
#include "tolvaran/agent/enrol/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tolvaran::enrol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The result as one text: "sink code", or "! sentence" for a refusal.
template <class R>
std::string show(const R& r) {
  if (!r) {
    // The results shown here differ in error type. The choice is made at compile time because an
    // error that is already text has no text() member, so the untaken branch must be discarded for
    // each type rather than merely skipped at run time.
    if constexpr (std::is_same_v<typename R::error_type, EnrolError>) {
      return "! " + r.error().text();
    } else {
      return "! " + r.error();
    }
  } else {
    return r->sink + " " + r->code;
  }
}

// A link of exactly `bytes` bytes: the code followed by a query padded to the length.
std::string link_of(std::size_t bytes) {
  // This prefix is 32 bytes long: 8 for the scheme, 12 for the host, 3 for /e/, 8 for the code and
  // 1 for the question mark.
  std::string link = "https://sink.example/e/ACDEFHJK?";
  // `bytes` must be at least 32. The subtraction is unsigned, so a smaller value would wrap to a
  // huge count and append would throw. For 512 it adds 480 letters.
  link.append(bytes - link.size(), 'x');
  return link;
}

// Covers parse_entry with and without a server. Each row compares the whole sentence or the whole
// result, so the rows also pin which check speaks first when an entry has more than one thing
// wrong with it.
TEST(EnrolEntry, LinksAreReadFromWhatPeoplePaste) {
  struct Case {
    std::string text;
    // nullopt means that no server was given at all, which is a different input from a blank one;
    // the next test shows that both count as none.
    std::optional<std::string> server;
    std::string want;
  };
  // The length limit is 512 bytes, measured after the surrounding white space is gone: the padded
  // row is 515 bytes long and still passes, while 513 bytes of link do not. Ports are held to
  // digits and not to a range, so 99999 is accepted but 80a and an empty port are refused.
  // Whatever follows the code, such as /extra?x#y, is dropped from the result.
  const Case cases[] = {
      {"https://sink.example/e/acde-fhjk", std::nullopt, "https://sink.example ACDEFHJK"},
      {"https://a.example/e/ACDEFHJK https://b.example/e/ACDEFHJK", std::nullopt,
       "! Paste one enrolment link at a time."},
      {"https://a.example/e/ACDEFHJK\u00A0https://b.example/e/ACDEFHJK", "https://c.example",
       "! Paste one enrolment link at a time."},
      // A link wins over the server field.
      {"https://sink.example/e/ACDEFHJK", "https://other.example", "https://sink.example ACDEFHJK"},
      {"Enrol here (https://sink.example/e/ACDE-FHJK) today", std::nullopt, "https://sink.example ACDEFHJK"},
      {"Your link: https://sink.example/e/ACDEFHJK.", std::nullopt, "https://sink.example ACDEFHJK"},
      // The full stop goes only after the brackets: the parenthesis stays on the code.
      {"(https://sink.example/e/ACDEFHJK).", std::nullopt,
       "! the code in the link is not a code: ')' is not a code character; codes use only ACDEFHJKLMNPQRTUWXY23456789"},
      {"HTTPS://sink.example/e/ACDEFHJK", std::nullopt, "! an enrolment link starts with https://"},
      {"ftp://sink.example/e/ACDEFHJK", std::nullopt, "! an enrolment link starts with https://"},
      {"https://sink.example", std::nullopt, "! no /e/<code> in the link"},
      {"https://sink.example/x/ACDEFHJK", std::nullopt, "! the link's path is not /e/<code>"},
      {"https://user@sink.example/e/ACDEFHJK", std::nullopt,
       "! the link's host has characters that do not belong in a host name"},
      // The code is checked before the host.
      {"https://user@sink.example/e/ACDEFHJKL", std::nullopt,
       "! the code in the link is not a code: that is 9 characters of 8: a code is XXXX-XXXX"},
      {"http://192.168.1.5:8080/e/ACDEFHJK/extra?x#y", std::nullopt, "http://192.168.1.5:8080 ACDEFHJK"},
      {"https://sink.example:99999/e/ACDEFHJK", std::nullopt, "https://sink.example:99999 ACDEFHJK"},
      {"https://[2001:db8::1]:8443/e/ACDEFHJK", std::nullopt, "https://[2001:db8::1]:8443 ACDEFHJK"},
      {"https://2001:db8::1/e/ACDEFHJK", std::nullopt,
       "! the link's host has characters that do not belong in a host name"},
      {"https://sink.example:/e/ACDEFHJK", std::nullopt,
       "! the link's host has characters that do not belong in a host name"},
      {"https://sink.example:80a/e/ACDEFHJK", std::nullopt,
       "! the link's host has characters that do not belong in a host name"},
      {link_of(512), std::nullopt, "https://sink.example ACDEFHJK"},
      {link_of(513), std::nullopt, "! the link is too long"},
      {"  " + link_of(512) + "\n", std::nullopt, "https://sink.example ACDEFHJK"},
      // No link: the code with the server, which must carry its scheme.
      {"ACDE-FHJK", " https://sink.example/ ", "https://sink.example ACDEFHJK"},
      {"my code is acde fhjk", "https://sink.example:8443", "https://sink.example:8443 ACDEFHJK"},
      {"ACDE-FHJK", "sink.example", "! the sink address starts with https://"},
      {"ACDE-FHJO", "https://sink.example", "! 'O' is not a code character; codes use only ACDEFHJKLMNPQRTUWXY23456789"},
  };
  for (const Case& c : cases) {
    // The view points into the string held by the table row, which outlives the call. Making it
    // from a temporary copy of the server would leave it dangling.
    const auto server = c.server ? std::optional<std::string_view>(*c.server) : std::nullopt;
    // The default sink is passed explicitly, so these rows do not depend on the brand pack that
    // was built in.
    EXPECT_EQ(show(parse_entry(c.text, server, "")), c.want) << c.text;
  }
}

TEST(EnrolEntry, ACodeAloneNeedsTheBrandsDefaultSink) {
  auto alone = parse_entry("ACDE-FHJK", std::nullopt, "");
  // Stops the test here if a value came back, because error() may only be read from a result that
  // holds an error.
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().is<EnrolError::NoSink>());
  EXPECT_TRUE(parse_entry("ACDE-FHJK", "  ", "").error().is<EnrolError::NoSink>()) << "a blank server is none";
  // The default sink is tidied like a typed server: both trailing slashes go before it is joined
  // with the code.
  EXPECT_EQ(show(parse_entry("ACDE-FHJK", std::nullopt, "https://sink.example//")), "https://sink.example ACDEFHJK");
  EXPECT_EQ(show(parse_entry("ACDE-FHJK", std::nullopt, "sink.example")), "! the sink address starts with https://");
#ifdef TOLVARAN_DEFAULT_BRAND
  // The built-in pack names no default sink.
  auto builtin = parse_entry("ACDE-FHJK", std::nullopt);
  ASSERT_FALSE(builtin);
  EXPECT_TRUE(builtin.error().is<EnrolError::NoSink>());
  // A connect request that has a code but no server falls back on the same built-in default, and
  // so ends in the same error.
  EXPECT_TRUE(parse_request_entry("ACDE-FHJK", "").error().is<EnrolError::NoSink>());
#endif
}

TEST(EnrolEntry, TheServerFieldTakesAHostWithoutSchemeAndCapitalsInTheScheme) {
  struct Case {
    std::string server, code, want;
  };
  // Blanks, quotes and brackets around the server are peeled off before it is judged, and a
  // refusal quotes the peeled text. In the row with escapes, the control byte 0x06 is shown as a
  // space and the stray byte 0xEB as U+FFFD. A hex escape takes in every hex digit after it, so
  // the letter following one must not be a to f.
  const Case cases[] = {
      {"sink.example", "ACDEFHJK", "https://sink.example ACDEFHJK"},
      {"HTTPS://sink.example", "ACDEFHJK", "https://sink.example ACDEFHJK"},
      {"HTTP://Sink.Example:8080/", "ACDEFHJK", "http://Sink.Example:8080 ACDEFHJK"},
      {" \"<sink.example>\" ", "ACDEFHJK", "https://sink.example ACDEFHJK"},
      // The code field passes through as given.
      {"sink.example", "", "https://sink.example "},
      // A whole link in the server field wins over the code field.
      {"sink.example/e/acde-fhjk", "LMNPQRTU", "https://sink.example ACDEFHJK"},
      {"Https://sink.example/e/ACDEFHJK", "", "https://sink.example ACDEFHJK"},
      {"sink.example/path", "ACDEFHJK", "! sink.example/path is not a server address."},
      {" (sink.example/path) ", "ACDEFHJK", "! sink.example/path is not a server address."},
      {"ftp://sink.example", "ACDEFHJK", "! ftp://sink.example is not a server address."},
      // What is shown back is on one line and valid UTF-8, whatever was typed.
      {"sink.\x06x\xEBm/path", "ACDEFHJK", "! sink. x\uFFFDm/path is not a server address."},
      {"   ", "ACDEFHJK", "! Type the server address that came with the code."},
      {"\"\"", "ACDEFHJK", "! Type the server address that came with the code."},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_server_and_code(c.server, c.code)), c.want) << c.server;
}

// Unlike parse_entry, parse_request_entry also recognises a link without its scheme. The order of
// preference is a link in the entry, then the server field, then the default sink.
TEST(EnrolEntry, ConnectRequestsReadTheirEntryAndServer) {
  struct Case {
    std::string entry, server, want;
  };
  // An entry with no code in it is refused for that reason even though its server is good. A link
  // whose path has something before /e/ is still taken for a link, so it gets the path sentence
  // and not the one about a missing code.
  const Case cases[] = {
      {"https://sink.example/e/ACDEFHJK", "https://other.example", "https://sink.example ACDEFHJK"},
      {"sink.example/e/ACDE-FHJK", "", "https://sink.example ACDEFHJK"},
      {"(sink.example/e/ACDEFHJK)", "other.example", "https://sink.example ACDEFHJK"},
      {"sink.example/x/e/ACDEFHJK", "", "! the link's path is not /e/<code>"},
      {"acde fhjk", " sink.example ", "https://sink.example ACDEFHJK"},
      {"acde fhjk", "sink.example/path", "! sink.example/path is not a server address."},
      {"nothing here", "sink.example", "! no code in that: paste the whole link, or the 8 characters XXXX-XXXX"},
      {"ACDEFHJK", "", "https://default.example ACDEFHJK"},
      {"https://a.example/e/ACDEFHJK https://b.example/e/ACDEFHJK", "", "! Paste one enrolment link at a time."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(parse_request_entry(c.entry, c.server, "https://default.example")), c.want) << c.entry;
  }
}

// normalise_sink is the strict reader: the scheme must be there and in lower case, and only
// surrounding white space (the ideographic space U+3000 included) and trailing slashes are
// forgiven.
TEST(EnrolEntry, SinkAddressesAreSchemeAndHostOnly) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"https://sink.example:8443///", "https://sink.example:8443"},
      {"\u3000http://10.0.0.2\t", "http://10.0.0.2"},
      {"sink.example", "! the sink address starts with https://"},
      {"Https://sink.example", "! the sink address starts with https://"},
      {"https://sink.example/path", "! the sink address is https://<host>[:port] and nothing else"},
      {"https://", "! the sink address is https://<host>[:port] and nothing else"},
      {"https://sink.example?x", "! the sink address is https://<host>[:port] and nothing else"},
  };
  for (const Case& c : cases) {
    auto r = normalise_sink(c.text);
    // show() does not fit here, because the value is a single address without separate sink and
    // code members.
    EXPECT_EQ(r ? *r : "! " + r.error(), c.want) << c.text;
  }
}

TEST(EnrolEntry, TheHostRule) {
  struct Case {
    std::string host;
    bool ok;
  };
  // A name may have 253 characters but not 254, and may not begin or end with a hyphen. An IPv6
  // address needs its brackets, since a bare ::1 could not be told from a host with a port, and
  // inside them neither a dotted IPv4 address nor a zone such as %eth0 is accepted.
  const Case cases[] = {
      {"a", true},
      {"sink.example", true},
      {"sink.example:0080", true},
      {"sink.example:99999", true},
      {"a..b", true},
      {"999.1.1.1", true},
      {"[::1]", true},
      {"[::1]:8443", true},
      {"[2001:db8::1]", true},
      {"", false},
      {std::string(254, 'a'), false},
      {std::string(253, 'a'), true},
      {"sink.example:", false},
      {"sink.example:8a", false},
      {":80", false},
      {"-sink.example", false},
      {"sink.example-", false},
      {"::1", false},
      {"[1.2.3.4]", false},
      {"[::1", false},
      {"[fe80::1%eth0]", false},
      {"sink_example", false},
      {"s\u00E9nk.example", false},
      {"user@sink.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_host(c.host), c.ok) << c.host;
}

// url_host only cuts text and keeps the port; it works without a scheme and gives an empty string
// when there is no host.
TEST(EnrolEntry, HostPartsAndServiceNames) {
  EXPECT_EQ(url_host("https://sink.example:8443/e/X?y#z"), "sink.example:8443");
  EXPECT_EQ(url_host("sink.example/path"), "sink.example");
  // Cutting at the next slash alone would leave "a.example:", so this pins that the colon of the
  // second :// goes too.
  EXPECT_EQ(url_host("https://a.example://b"), "a.example");
  EXPECT_EQ(url_host("https://"), "");
  EXPECT_EQ(url_host(""), "");
  EXPECT_EQ(service_name(std::string("  Fibre Co \n"), "https://sink.example"), "Fibre Co");
  // A name made only of blanks, the no-break space among them, counts as no name, and the sink's
  // host and port stand in for it, as they do for nullopt below.
  EXPECT_EQ(service_name(std::string(" \u00A0 "), "https://sink.example:8443"), "sink.example:8443");
  EXPECT_EQ(service_name(std::nullopt, "http://[::1]:8080"), "[::1]:8080");
}

TEST(EnrolEntry, EveryErrorHasItsSentence) {
  // The code error is compared with what CodeError itself says, so its wording can change without
  // touching this table. The other sentences are spelled out here in full, and any change to them
  // must be made in both places. Entry and Other hand their text through unchanged, while
  // Unreachable joins its address and reason with a colon.
  const std::pair<EnrolError, std::string> cases[] = {
      {EnrolError::Code{enrolcode::CodeError::too_short(3)}, enrolcode::CodeError::too_short(3).text()},
      {EnrolError::NoSink{},
       "that is a code without its server: give the server address with it, or paste the whole link instead, the "
       "one that ends in /e/ and the 8-character code"},
      {EnrolError::Entry{"the link is too long"}, "the link is too long"},
      {EnrolError::AlreadyEnrolled{"d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example"},
       "this computer is already enrolled as d_0123456789ABCDEFGHJKMNPQRS with https://sink.example (to enrol it "
       "with another, leave that one first: tolvaran-agent unenrol)"},
      {EnrolError::CodeRefused{},
       "the server did not accept that code. A code works once and for a limited time, so it may already have been "
       "used or have run out: ask for a new one."},
      {EnrolError::DeviceExists{},
       "this computer already has a device on that server; it does not need enrolling again"},
      {EnrolError::Unreachable{"127.0.0.1:9", "network: connection refused"},
       "could not reach 127.0.0.1:9: network: connection refused"},
      {EnrolError::Other{"identity: disk full"}, "identity: disk full"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.text(), want);
}

}  // namespace
}  // namespace tolvaran::enrol
