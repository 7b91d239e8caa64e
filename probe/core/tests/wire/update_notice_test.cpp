// The version comparison the tray and the version check share.
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"

#include <gtest/gtest.h>

namespace tolvaran::update {
namespace {

// Each row pins the exact result, -1, 0 or 1, not just its sign. A part that can't be read counts
// as 0 but keeps its place: the empty middle of "1..2" makes it 1.0.2. Parts go up to
// 18446744073709551615, the largest unsigned 64-bit number; one more turns the part into 0, so
// that version equals 0.0.0 instead of wrapping or failing.
TEST(Versions, CompareByMajorMinorAndPatchOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int expected;
  };
  const Case cases[] = {
      {"v1.10.0", "1.9.9", 1},            // numbers, not text
      {"1.9.9", "v1.10.0", -1},
      {"1.2", "1.2.0", 0},                // missing parts are 0
      {"1.2.x", "1.2.0", 0},              // a part that is not a number is 0
      {" 2.0.0+build7 ", "2.0.0", 0},     // white space and a build suffix dropped
      {"1.2.3-beta", "1.2.3", 0},         // a pre-release suffix never counts
      {"vv3.0.0", "3.0.0", 0},            // every leading v
      {"V3.0.0", "3.0.0", -1},            // only a lower-case v
      {"1.2.3.9", "1.2.3", 0},            // parts after the third ignored
      {"0.1.82", "0.1.81", 1},
      {"18446744073709551616.0.0", "0.0.0", 0},  // too large is 0
      {"18446744073709551615.0.0", "0.0.0", 1},
      {"1..2", "1.0.2", 0},
      {"", "0.0.0", 0},
      {"1.+2.3", "1.0.0", 0},  // cut at the "+"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  // Tab and newline count as white space and go before the leading v is looked for, since the v
  // here stands behind them. The cut at "-" then leaves 7.8.9.
  EXPECT_EQ(parse_version("\t v7.8.9-rc1\n"), (Version{7, 8, 9}));
}

}  // namespace
}  // namespace tolvaran::update

// ---- the stored notice ----

#include "support/test_files.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::update {
namespace {

// The baseline of the tests below, with every optional member set. The values are given by
// position, in the same order as the members of the JSON text, so two strings swapped here would
// still compile and show up only in the golden text.
UpdateNotice full_notice() {
  return UpdateNotice{"0.2.0", "https://sink.example/dl/0.2.0.tar.gz", std::string(64, 'a'),
                      "https://sink.example/notes/0.2.0", "0.1.0", 1700000000};
}

// The text is compared byte for byte, so member order, spacing and the handling of absent values
// are part of the stored format. A change to any of them fails here even if reading still works.
TEST(UpdateNoticeRecord, GoldenBytesAndRoundTrip) {
  const std::string golden =
      R"({"latest":"0.2.0","download_url":"https://sink.example/dl/0.2.0.tar.gz","sha256":")" + std::string(64, 'a') +
      R"(","notes_url":"https://sink.example/notes/0.2.0","min_supported":"0.1.0","checked_ts":1700000000})";
  EXPECT_EQ(full_notice().to_json(), golden);
  EXPECT_EQ(UpdateNotice::read(golden).value(), full_notice());

  // An absent optional member is written as an explicit null, not left out, and null reads back as
  // absent. Writing what was read must give the same bytes again.
  const UpdateNotice bare{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5};
  const std::string bare_text =
      R"({"latest":"0.2.0","download_url":null,"sha256":null,"notes_url":null,"min_supported":null,"checked_ts":5})";
  EXPECT_EQ(bare.to_json(), bare_text);
  EXPECT_EQ(UpdateNotice::read(bare_text).value().to_json(), bare_text);
}

TEST(UpdateNoticeRecord, ReadsLenientlyAndRefusesWhatIsWrong) {
  // Any order, unknown members skipped, missing optional members none.
  const auto any_order = UpdateNotice::read(R"({"checked_ts":7,"extra":[1],"latest":"1.0.0"})");
  ASSERT_TRUE(any_order.has_value()) << any_order.error().text();
  EXPECT_EQ(*any_order, (UpdateNotice{"1.0.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7}));
  // The check time may carry a fraction, cut to whole seconds and written whole; the six values
  // may stand in an array in the written order.
  const auto fraction = UpdateNotice::read(R"({"latest":"1.0.0","checked_ts":1700000000.5})");
  ASSERT_TRUE(fraction.has_value()) << fraction.error().text();
  EXPECT_EQ(fraction->checked_ts, 1700000000);
  EXPECT_EQ(fraction->to_json(),
            R"({"latest":"1.0.0","download_url":null,"sha256":null,"notes_url":null,"min_supported":null,)"
            R"("checked_ts":1700000000})");
  // The fraction is cut towards zero: -7.9 becomes -7, where rounding down would give -8.
  EXPECT_EQ(UpdateNotice::read(R"({"latest":"1.0.0","checked_ts":-7.9})").value().checked_ts, -7);
  // In the array form the position stands for the name. The fraction .25 is cut as in the object
  // form, so the result equals the full notice.
  const auto array = UpdateNotice::read(R"(["0.2.0","https://sink.example/dl/0.2.0.tar.gz",")" + std::string(64, 'a') +
                                        R"(","https://sink.example/notes/0.2.0","0.1.0",1700000000.25])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(*array, full_notice());

  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  // Each row breaks one thing in an otherwise readable text. The two array rows show that the
  // array form is stricter than the object form: five values are refused for their number,
  // although an object may leave optional members out.
  const Case refused[] = {
      {R"({"checked_ts":7})", "missing field `latest`"},
      {R"({"latest":"1.0.0"})", "missing field `checked_ts`"},
      {R"({"latest":"1.0.0","latest":"1.0.1","checked_ts":7})", "duplicate field `latest`"},
      {R"({"latest":1,"checked_ts":7})", "invalid type: integer `1`, expected a string"},
      {R"({"latest":"1.0.0","checked_ts":"7"})", "invalid type: string \"7\", expected i64"},
      {R"({"latest":"1.0.0","checked_ts":18446744073709551616})", "invalid value: integer `18446744073709551616`"},
      {R"(["1.0.0",null,null,null,7])", "invalid length 5, expected struct UpdateNotice with 6 elements"},
      {R"(["1.0.0",null,null,null,null,7,8])", "invalid length 7, expected struct UpdateNotice with 6 elements"},
      {R"({"latest":"1.0.0","checked_ts":7,"sha256":false})", "invalid type: boolean `false`"},
      {R"({"latest":"1.0.0","checked_ts":7} x)", ""},
  };
  for (const Case& c : refused) {
    const auto got = UpdateNotice::read(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // An empty error_part is found at position 0 of any text, so the last row checks only that
    // trailing characters are refused, not how the error is worded.
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << c.text << ": " << got.error().text();
  }
}

TEST(UpdateNoticeRecord, LoadAndSaveThroughMeta) {
  // Declared before the store, whose file lies inside it, so it is destroyed after the store.
  test_support::TempDir dir;
  auto store = store::Store::open(dir.path() / "history.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store::load_update_notice(*store), std::nullopt);  // absent

  store::save_update_notice(*store, full_notice());
  // The value under the key is the plain to_json() text, so the golden format above is also what
  // lies in the database.
  EXPECT_EQ(store->meta_get(store::meta_key::update_notice).value(), full_notice().to_json());
  EXPECT_EQ(store::load_update_notice(*store), full_notice());

  // A refused document is no notice.
  ASSERT_TRUE(store->meta_set(store::meta_key::update_notice, R"({"latest":"1.0.0"})").has_value());
  // The text is valid JSON but lacks checked_ts. The loader gives nothing rather than an error, so
  // its caller can't tell a refused record from an absent one.
  EXPECT_EQ(store::load_update_notice(*store), std::nullopt);
  ASSERT_TRUE(store->meta_set(store::meta_key::update_notice, "").has_value());
  EXPECT_EQ(store::load_update_notice(*store), std::nullopt);
}

// A write is due when there is no current notice, when nothing was written yet, when a member
// other than the check time differs, or when the times are at least 3600 s apart in either
// direction. The rows use t both for the current check time and for the last write, so they don't
// tell the two apart.
TEST(UpdateNoticeRecord, WrittenOnAChangeOrAboutOnceAnHour) {
  const UpdateNotice current = full_notice();
  // Takes a fresh copy for each call, so a row differs from the current notice only in what its
  // change touches, and the member rows keep checked_ts equal to show that the member alone causes
  // the write.
  auto with = [&](auto change) {
    UpdateNotice n = current;
    change(n);
    return n;
  };
  const std::int64_t t = current.checked_ts;
  struct Case {
    std::string_view name;
    std::optional<UpdateNotice> current;
    UpdateNotice fresh;
    std::optional<std::int64_t> last_written;
    bool write;
  };
  // 3599 s and 3600 s lie on both sides of the limit. In the last row the distance from INT64_MIN
  // to INT64_MAX does not fit in a signed 64-bit number, so a plain subtraction would overflow;
  // the answer must still be to write.
  const Case cases[] = {
      {"no current notice", std::nullopt, current, t, true},
      {"same answer a minute later", current, with([&](UpdateNotice& n) { n.checked_ts = t + 60; }), t, false},
      {"same answer 3599 s later", current, with([&](UpdateNotice& n) { n.checked_ts = t + 3599; }), t, false},
      {"same answer 3600 s later", current, with([&](UpdateNotice& n) { n.checked_ts = t + 3600; }), t, true},
      {"same answer, clock set back by more than an hour", current,
       with([&](UpdateNotice& n) { n.checked_ts = t - 3600; }), t, true},
      {"nothing written yet", current, current, std::nullopt, true},
      {"latest", current, with([](UpdateNotice& n) { n.latest = "0.2.1"; }), t, true},
      {"download_url", current, with([](UpdateNotice& n) { n.download_url.reset(); }), t, true},
      {"sha256", current, with([](UpdateNotice& n) { n.sha256 = "b"; }), t, true},
      {"notes_url", current, with([](UpdateNotice& n) { n.notes_url.reset(); }), t, true},
      {"min_supported", current, with([](UpdateNotice& n) { n.min_supported = "0.1.1"; }), t, true},
      {"extreme times", with([](UpdateNotice& n) { n.checked_ts = INT64_MIN; }),
       with([](UpdateNotice& n) { n.checked_ts = INT64_MAX; }), INT64_MIN, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notice_needs_write(c.current, c.fresh, c.last_written), c.write) << c.name;
  }
}

TEST(UpdateNoticeLinks, ARefusedLinkFallsBackOnlyForTheSameVersion) {
  // A keeper that refuses every link on another host.
  const KeepSinkLink keep = [](std::string_view sink, std::vector<std::string>& refusals, std::string_view label,
                               const std::optional<std::string>& fresh,
                               const std::optional<std::string>& kept) -> std::optional<std::string> {
    // The added slash ends the host name: without it, a longer host that merely begins with the
    // sink's text would pass as well.
    auto passes = [&](const std::string& link) { return link.starts_with(std::string(sink) + "/"); };
    if (!fresh) return std::nullopt;
    if (passes(*fresh)) return fresh;
    refusals.push_back(std::string(label) + " refused");
    if (kept && passes(*kept)) return kept;
    return std::nullopt;
  };
  const std::string sink = "https://sink.example";
  UpdateNotice previous = full_notice();
  UpdateNotice fresh = full_notice();
  fresh.download_url = "https://elsewhere.example/dl";
  fresh.notes_url = "https://sink.example/notes/new";

  // Both notices are for 0.2.0, so the refused download link is replaced by the previous one,
  // while the notes link passes and stays fresh. The single refusal shows that each link is judged
  // on its own.
  const VettedNotice same = update_links(fresh, sink, previous, keep);
  EXPECT_EQ(same.notice.download_url, previous.download_url);
  EXPECT_EQ(same.notice.notes_url, "https://sink.example/notes/new");
  EXPECT_EQ(same.refusals, std::vector<std::string>{"download refused"});

  // The fresh notice is still for 0.2.0, so the kept link now belongs to another release and must
  // not be paired with it. The download link ends up absent while the fresh sha256 stays.
  previous.latest = "0.1.99";
  const VettedNotice other = update_links(fresh, sink, previous, keep);
  EXPECT_EQ(other.notice.download_url, std::nullopt);
  EXPECT_EQ(other.notice.sha256, fresh.sha256);
  // Without a previous notice there is nothing to fall back to, so the result is the same as for
  // another version.
  EXPECT_EQ(update_links(fresh, sink, std::nullopt, keep).notice.download_url, std::nullopt);
}

}  // namespace
}  // namespace tolvaran::update
