/*
 * Checks how an HTTP answer from the sink becomes an error a person can read. answer_error takes a
 * status, a body and an optional retry delay, and gives either nothing or a WireError holding one
 * variant, whose text is the sentence shown. The tests walk the ERROR_CODES table row by row, then
 * try odd bodies, then look at the values the variants carry. The rest covers the helpers that vet
 * words and ids sent by the sink, and the JSON form of AgentVersion. The tests keep no shared
 * state.
 */
#include "tolvaran/core/wire/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tolvaran;
using wire::answer_error;
using wire::Outcome;
using wire::RawAnswer;
using wire::WireError;

namespace {

// Gives a fixed phrase when there is no error, so that successful statuses can sit in the same
// table as failing ones.
std::string sentence(std::uint16_t status, std::string body = {}, std::optional<std::uint64_t> retry = std::nullopt) {
  auto e = answer_error(RawAnswer{status, std::move(body), retry});
  return e ? e->text() : "(no error)";
}

// The variant each outcome makes.
std::size_t index_of(Outcome o) {
  // The default-built alternatives serve only to ask the variant for their index, so reordering
  // the variant's types does not break the test. A new Outcome needs a case here.
  switch (o) {
    case Outcome::signature_rejected: return WireError::Variant(WireError::SignatureRejected{}).index();
    case Outcome::device_revoked: return WireError::Variant(WireError::DeviceRevoked{}).index();
    case Outcome::update_required: return WireError::Variant(WireError::UpdateRequired{}).index();
    case Outcome::code_invalid: return WireError::Variant(WireError::CodeInvalid{}).index();
    case Outcome::sink_answered: return WireError::Variant(WireError::SinkAnswered{}).index();
    case Outcome::key_enrolled: return WireError::Variant(WireError::KeyEnrolled{}).index();
    case Outcome::device_removed: return WireError::Variant(WireError::DeviceRemoved{}).index();
    case Outcome::protocol_retired: return WireError::Variant(WireError::ProtocolRetired{}).index();
    case Outcome::batch_too_large: return WireError::Variant(WireError::BatchTooLarge{}).index();
    case Outcome::batch_too_many_days: return WireError::Variant(WireError::BatchTooManyDays{}).index();
    case Outcome::rate_limited: return WireError::Variant(WireError::RateLimited{}).index();
    case Outcome::sink_unavailable: return WireError::Variant(WireError::SinkUnavailable{}).index();
    case Outcome::invalid_request: return WireError::Variant(WireError::InvalidRequest{}).index();
  }
  // Reached for a value that no case names; the index comparison in the test then fails.
  return 99;
}

}  // namespace

// The match is by position: a row added to or moved in the table needs its sentence at the same
// place in this list.
TEST(WireErrorCodes, EveryRowGivesItsOutcomeAndSentence) {
  // The sentence of each row of ERROR_CODES, for a body carrying the row's code (or no body
  // for the catch-all rows), in table order.
  const std::vector<std::string> sentences = {
      "signature rejected by the sink",
      "signature rejected by the sink",
      "device revoked by the sink",
      "device revoked by the sink",
      "update required to send results to the provider (minimum version: )",
      "update required to send results to the provider (minimum version: )",
      "enrolment code invalid, expired or already used",
      "sink answered 404: no_release",
      "sink answered 404: not_found",
      "enrolment code invalid, expired or already used",
      "this key is already enrolled",
      "this key is already enrolled",
      "device removed by the sink",
      "update required: the provider no longer accepts protocol v1 (minimum v2)",
      "update required: the provider no longer accepts protocol v1 (minimum v2)",
      "batch too large",
      "batch too large",
      "batch spans too many days for one request",
      "rate limited, retry after 60 s",
      "rate limited, retry after 60 s",
      "sink unavailable (503), retry later",
      "sink unavailable (503), retry later",
      "sink unavailable (500), retry later",
      "invalid request: invalid_request",
      "invalid request: ",
  };
  // This has to stop the test on a mismatch, because the loop uses the table's index to read from
  // sentences.
  ASSERT_EQ(sentences.size(), wire::ERROR_CODES.size());
  for (std::size_t i = 0; i < wire::ERROR_CODES.size(); ++i) {
    const auto& row = wire::ERROR_CODES[i];
    // A row without a code is the catch-all for its status and is tried with an empty body.
    std::string body = row.code.empty() ? "" : "{\"error\":\"" + std::string(row.code) + "\"}";
    // No delay is passed, which is why the expected sentences say 60 s for a rate limit but "retry
    // later" for an unavailable sink.
    auto e = answer_error(RawAnswer{row.status, body, std::nullopt});
    ASSERT_TRUE(e) << "row " << i + 1;
    // The index pins the type of the error, which the sentence alone would not do.
    EXPECT_EQ(e->value().index(), index_of(row.outcome)) << "row " << i + 1;
    EXPECT_EQ(e->text(), sentences[i]) << "row " << i + 1;
  }
}

TEST(WireErrorCodes, StatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::uint64_t> retry;
    std::string sentence;
  };
  // A body that is not JSON carries no code, so the status alone picks the error.
  const std::string html = "<html><body>Bad gateway</body></html>";
  // A given delay of 0 differs from a missing one: 429 then says 0 s instead of 60 s. Codes are
  // compared by exact case, so "No_release" falls back to the 404 catch-all. A removal reason of
  // 33 letters is dropped whole, not cut, while 32 letters are kept. For 426 the minimum comes
  // from min_supported and stays empty without it; latest does not stand in. An unknown code under
  // 400 is shown as sent, but under 401 it is ignored.
  const std::vector<Case> cases = {
      {200, "", std::nullopt, "(no error)"},
      {204, "", std::nullopt, "(no error)"},
      {299, "{}", std::nullopt, "(no error)"},
      {302, "", std::nullopt, "sink answered 302: redirect refused: the sink must answer at the signed path"},
      {399, "", std::nullopt, "sink answered 399: redirect refused: the sink must answer at the signed path"},
      {429, "", std::nullopt, "rate limited, retry after 60 s"},
      {429, R"({"error":"rate_limited"})", 5, "rate limited, retry after 5 s"},
      {429, "", 0, "rate limited, retry after 0 s"},
      {410, html, std::nullopt, "update required: the provider no longer accepts protocol v1 (minimum v2)"},
      {410, R"({"error":"protocol_retired","min_protocol_version":3})", std::nullopt,
       "update required: the provider no longer accepts protocol v1 (minimum v3)"},
      // A number given as a string makes the whole body unreadable, so the minimum is 2.
      {410, R"({"error":"protocol_retired","min_protocol_version":"3"})", std::nullopt,
       "update required: the provider no longer accepts protocol v1 (minimum v2)"},
      {410, R"({"error":"device_removed","reason":"owner"})", std::nullopt, "device removed by the sink (owner)"},
      {410, R"({"error":"device_removed","reason":"OWNER"})", std::nullopt, "device removed by the sink"},
      {410, R"({"error":"device_removed","reason":7})", std::nullopt, "device removed by the sink"},
      {410, R"({"error":"device_removed","reason":")" + std::string(33, 'a') + "\"}", std::nullopt,
       "device removed by the sink"},
      {410, R"({"error":"device_removed","reason":")" + std::string(32, 'a') + "\"}", std::nullopt,
       "device removed by the sink (" + std::string(32, 'a') + ")"},
      {404, "", std::nullopt, "enrolment code invalid, expired or already used"},
      {404, R"({"error":"No_release"})", std::nullopt, "enrolment code invalid, expired or already used"},
      {426, R"({"error":"agent_too_old","agent":{"latest":"0.2.0","min_supported":"0.1.90"}})", std::nullopt,
       "update required to send results to the provider (minimum version: 0.1.90)"},
      {426, R"({"agent":{"latest":"0.2.0"}})", std::nullopt,
       "update required to send results to the provider (minimum version: )"},
      {502, html, std::nullopt, "sink unavailable (502), retry later"},
      {503, "", 30, "sink unavailable (503), retry after 30 s"},
      {500, R"({"error":"internal"})", 7, "sink unavailable (500), retry after 7 s"},
      {400, R"({"error":"weird"})", std::nullopt, "invalid request: weird"},
      {400, "", std::nullopt, "invalid request: "},
      {400, R"({"error":"too_many_days"})", std::nullopt, "batch spans too many days for one request"},
      // A null error, a key given twice or trailing text: the body counts as empty.
      {400, R"({"error":null})", std::nullopt, "invalid request: "},
      {400, R"({"error":"a","error":"b"})", std::nullopt, "invalid request: "},
      {400, R"({"error":"a"} x)", std::nullopt, "invalid request: "},
      {418, "short and stout", std::nullopt, "sink answered 418: short and stout"},
      // The sink's own words reach log lines: they stay on one line.
      {400, R"({"error":"a\nb\u001b[2J"})", std::nullopt, "invalid request: a b [2J"},
      {418, "two\nlines\r", std::nullopt, "sink answered 418: two lines "},
      {401, R"({"error":"whatever"})", std::nullopt, "signature rejected by the sink"},
  };
  // The status and body are printed on failure, because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(sentence(c.status, c.body, c.retry), c.sentence) << c.status << " " << c.body;
}

TEST(WireErrorCodes, CarriedValues) {
  auto retired = answer_error(RawAnswer{410, "not json", std::nullopt});
  // The check for a value comes first in the condition, so an absent error is not dereferenced.
  ASSERT_TRUE(retired && retired->is<WireError::ProtocolRetired>());
  // An unreadable body still yields a usable minimum: one above the v1 named in the sentence.
  EXPECT_EQ(retired->get<WireError::ProtocolRetired>()->minimum, 2u);

  auto enrolled = answer_error(RawAnswer{409, R"({"error":"key_enrolled","device_id":"d_0123456789ABCDEFGHJKMNPQRS"})", {}});
  ASSERT_TRUE(enrolled && enrolled->is<WireError::KeyEnrolled>());
  EXPECT_EQ(enrolled->get<WireError::KeyEnrolled>()->device_id, "d_0123456789ABCDEFGHJKMNPQRS");
  // The id does not have the expected form, so it is dropped, but the error remains KeyEnrolled.
  auto wrong_id = answer_error(RawAnswer{409, R"({"error":"key_enrolled","device_id":"d_lower"})", {}});
  ASSERT_TRUE(wrong_id && wrong_id->is<WireError::KeyEnrolled>());
  EXPECT_FALSE(wrong_id->get<WireError::KeyEnrolled>()->device_id);

  // No error code is given here: status 426 is enough, and the agent block is still kept for its
  // download address.
  auto update = answer_error(RawAnswer{426, R"({"agent":{"latest":"0.2.0","download_url":"https://x/a.zip"}})", {}});
  ASSERT_TRUE(update && update->is<WireError::UpdateRequired>());
  const auto* u = update->get<WireError::UpdateRequired>();
  ASSERT_TRUE(u->agent);
  EXPECT_EQ(u->agent->latest, "0.2.0");
  EXPECT_EQ(u->agent->download_url, "https://x/a.zip");
  EXPECT_EQ(u->minimum, "");

  // The status is carried as received, so 504 is not folded into 500 or 503. Seconds stays empty
  // rather than taking a default.
  auto unavailable = answer_error(RawAnswer{504, "", std::nullopt});
  ASSERT_TRUE(unavailable && unavailable->is<WireError::SinkUnavailable>());
  EXPECT_EQ(unavailable->get<WireError::SinkUnavailable>()->status, 504);
  EXPECT_FALSE(unavailable->get<WireError::SinkUnavailable>()->seconds);

  // This code turns a 404 away from the enrolment-code error and into SinkAnswered, with the code
  // itself as the text.
  auto no_release = answer_error(RawAnswer{404, R"({"error":"no_release"})", {}});
  ASSERT_TRUE(no_release && no_release->is<WireError::SinkAnswered>());
  EXPECT_EQ(no_release->get<WireError::SinkAnswered>()->status, 404);
  EXPECT_EQ(no_release->get<WireError::SinkAnswered>()->text, "no_release");
}

TEST(WireErrorCodes, AnUnknownStatusShowsTheFirst200CharactersOfItsBody) {
  // 6 + 300 + 7 = 313 characters, so the expected text is the opening tag and 194 of the letters.
  std::string page = "<html>" + std::string(300, 'x') + "</html>";
  auto e = answer_error(RawAnswer{418, page, std::nullopt});
  ASSERT_TRUE(e && e->is<WireError::SinkAnswered>());
  EXPECT_EQ(e->get<WireError::SinkAnswered>()->text, page.substr(0, 200));

  // Characters, not bytes; invalid bytes become U+FFFD.
  std::string multi;
  for (int i = 0; i < 250; ++i) multi += "\xC3\xA9";  // é
  auto m = answer_error(RawAnswer{418, multi, std::nullopt});
  // 200 letters of two bytes make 400 bytes; a cut by bytes would have kept 100 letters.
  EXPECT_EQ(m->get<WireError::SinkAnswered>()->text, multi.substr(0, 400));
  // The literal is split because a hex escape takes in as many hex digits as follow, and b is one.
  auto bad = answer_error(RawAnswer{418, "a\xFF" "b", std::nullopt});
  EXPECT_EQ(bad->get<WireError::SinkAnswered>()->text, "a\xEF\xBF\xBD" "b");
}

// These errors are built directly, which also reaches NetworkFailure and Decode, two variants that
// index_of has no outcome for. The sentence for KeyEnrolled leaves out the device id it carries.
TEST(WireErrorSentences, EveryVariant) {
  EXPECT_EQ(WireError(WireError::NetworkFailure{"timed out"}).text(), "network: timed out");
  EXPECT_EQ(WireError(WireError::DeviceRemoved{"left"}).text(), "device removed by the sink (left)");
  EXPECT_EQ(WireError(WireError::CodeInvalid{}).text(), "enrolment code invalid, expired or already used");
  EXPECT_EQ(WireError(WireError::KeyEnrolled{"d_0123456789ABCDEFGHJKMNPQRS"}).text(), "this key is already enrolled");
  EXPECT_EQ(WireError(WireError::Decode{"eh"}).text(), "could not decode the sink's answer: eh");
  EXPECT_EQ(WireError(WireError::InvalidRequest{"pairing secret"}).text(), "invalid request: pairing secret");
  EXPECT_EQ(WireError(WireError::SinkAnswered{302, "redirect refused"}).text(), "sink answered 302: redirect refused");
}

// sink_words trims white space at both ends and then accepts or refuses the rest as a whole. It
// does not repair: a control character inside, an invalid byte or a 121st character gives no
// value, whereas answer_error replaces such characters in its sentences.
TEST(WireErrorText, SinkWords) {
  EXPECT_EQ(wire::sink_words("  Acme Fibre \t"), "Acme Fibre");
  EXPECT_EQ(wire::sink_words("\xE3\x80\x80" "Acme\xC2\xA0"), "Acme");  // ideographic and no-break spaces
  EXPECT_FALSE(wire::sink_words(""));
  EXPECT_FALSE(wire::sink_words("   \n "));
  EXPECT_FALSE(wire::sink_words("Acme\tFibre"));
  EXPECT_FALSE(wire::sink_words("Acme\nFibre"));
  EXPECT_FALSE(wire::sink_words("Acme\xC2\x85" "Fibre"));  // U+0085 inside
  // DEL is not white space, so trimming leaves it at the end and the text is refused.
  EXPECT_FALSE(wire::sink_words("Acme\x7F"));
  EXPECT_FALSE(wire::sink_words(std::string(121, 'a')));
  EXPECT_EQ(wire::sink_words(std::string(120, 'a')), std::string(120, 'a'));
  std::string cyrillic;
  // 120 two-byte letters are 240 bytes and still pass, so the limit counts characters.
  for (int i = 0; i < 120; ++i) cyrillic += "\xD0\x96";  // Ж
  EXPECT_EQ(wire::sink_words(cyrillic), cyrillic);
  EXPECT_FALSE(wire::sink_words(cyrillic + "\xD0\x96"));
  EXPECT_FALSE(wire::sink_words("bad \xFF bytes"));
}

TEST(WireErrorText, HeldDeviceIdAndRemovalReason) {
  using json::Value;
  // An accepted id is "d_" followed by 26 characters. The next line differs just in its last
  // letter, which is lower case.
  EXPECT_EQ(wire::held_device_id(Value::make_string("d_0123456789ABCDEFGHJKMNPQRS")), "d_0123456789ABCDEFGHJKMNPQRS");
  EXPECT_FALSE(wire::held_device_id(Value::make_string("d_0123456789ABCDEFGHJKMNPQRs")));
  EXPECT_FALSE(wire::held_device_id(Value::make_int(5)));
  // A missing member is handled like one of the wrong type: no id and no failure.
  EXPECT_FALSE(wire::held_device_id(std::nullopt));
  // Lower-case letters and hyphens pass. The lines below show that an empty string, an underscore
  // or a digit loses the whole reason.
  EXPECT_EQ(wire::removal_reason(Value::make_string("owner-request")), "owner-request");
  EXPECT_FALSE(wire::removal_reason(Value::make_string("")));
  EXPECT_FALSE(wire::removal_reason(Value::make_string("under_score")));
  EXPECT_FALSE(wire::removal_reason(Value::make_string("r2")));
}

TEST(WireAgentVersion, GoldenTextAndRoundTrip) {
  const std::string golden =
      R"({"latest":"0.2.0","download_url":"https://sink.example/a.zip","sha256":"ab","notes_url":"https://n","min_supported":"0.1.0"})";
  auto v = json::read<wire::AgentVersion>(golden);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), golden);
  // A null optional and an unknown key are both accepted when reading, and neither is written
  // back.
  auto lean = json::read<wire::AgentVersion>(R"({"sha256":null,"latest":"1.0","other":1})");
  ASSERT_TRUE(lean);
  EXPECT_EQ(json::to_string(*lean), R"({"latest":"1.0"})");
  // latest is the one member this reader is shown to insist on.
  auto missing = json::read<wire::AgentVersion>(R"({"sha256":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `latest`");
}
