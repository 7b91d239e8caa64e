// The panel's words from the built-in rulebook: what each accessor reads, one parse each, and a
// rulebook that does not read for one accessor stopping only that one.
#include "tolvaran/panel/view/words.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "tolvaran/model/embedded.hpp"

namespace tolvaran::panel::view {
namespace {

std::string builtin_text() { return std::string(*embedded::spec_file("verdict.json")); }

// The built-in rulebook with one member of one section taken out, or put in twice.
std::string edited(std::string_view section, std::string_view key, bool twice = false) {
  json::Value v = *json::parse(builtin_text());
  for (json::Member& m : v.members()) {
    if (m.key != section) continue;
    auto& inner = m.value->members();
    for (auto it = inner.begin(); it != inner.end(); ++it) {
      if (it->key != key) continue;
      if (twice) {
        inner.push_back(json::Member{it->key, {}, std::make_unique<json::Value>(*it->value)});
      } else {
        inner.erase(it);
      }
      break;
    }
  }
  json::Writer w;
  w.value(v);
  return w.take();
}

TEST(PanelWords, EachAccessorReadsItsTextsWithThePlaceholders) {
  EXPECT_EQ(route_words().route.unprobed_notice, "Router not measured: its address goes into a VPN tunnel.");
  EXPECT_EQ(local_loss_words().local_loss.title, "{loss} of packets lost in the last 10 minutes");
  EXPECT_NE(lookup_words().lookups.notice.find("{elapsed}"), std::string::npos);
  EXPECT_EQ(lookup_words().lookups.notice_untimed.find("{elapsed}"), std::string::npos);
  const CaptiveWords& captive = captive_words();
  EXPECT_EQ(captive.captive.withheld, "withheld: a sign-in page answered our probes, not the internet");
  EXPECT_EQ(captive.sentences_short.captive, "Sign-in required");
  EXPECT_EQ(own_traffic_words().own_traffic.tip_rates, "This computer, last {window} s: {down} \u00b7 {up}");
  EXPECT_EQ(own_traffic_words().own_traffic.tip_share, "{rate} ({pct}%)");
  EXPECT_EQ(part_words().part.notice,
            "Some services can't be reached from this network right now; others answer normally. The fault is past "
            "your router.");
  EXPECT_EQ(&captive_words(), &captive);  // the same record, not a second parse
  EXPECT_EQ(words_parses(), (WordsParses{1, 1, 1, 1, 1, 1}));
}

TEST(PanelWords, ARulebookThatDoesNotReadStopsOnlyTheAccessorsItFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string no_short = edited("sentences_short", "captive");
  EXPECT_DEATH(read_words_or_stop<CaptiveWords>(no_short), "spec/verdict\\.json parses: missing field `captive`");
  EXPECT_TRUE(RouteWords::read(no_short));
  EXPECT_TRUE(LocalLossWords::read(no_short));
  EXPECT_TRUE(LookupWords::read(no_short));
  EXPECT_TRUE(OwnTrafficWords::read(no_short));
  EXPECT_TRUE(PartWords::read(no_short));

  EXPECT_DEATH(read_words_or_stop<PartWords>(edited("part", "notice", true)),
               "spec/verdict\\.json parses: duplicate field `notice`");
  EXPECT_DEATH(read_words_or_stop<RouteWords>("{"), "spec/verdict\\.json parses: ");
  EXPECT_DEATH(read_words_or_stop<PartWords>(R"({"part":{"notice":null}})"), "spec/verdict\\.json parses: ");
  EXPECT_DEATH(read_words_or_stop<PartWords>(R"({"part":{"notice":1}})"), "spec/verdict\\.json parses: ");
  auto empty = PartWords::read(R"({"version":"9","part":{"notice":"","event":{"x":[1]}},"other":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->part.notice, "");
}

// In a fresh process: eight threads make the first call of one accessor at once; one parse, the
// same record for all, and no parse for the other five. Exit status 0 when so.
[[noreturn]] void first_calls_from_eight_threads() {
  std::vector<const PartWords*> seen(8, nullptr);
  {
    std::latch start(8);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&seen, &start, i] {
        start.arrive_and_wait();
        seen[i] = &part_words();
      });
    }
  }
  bool same = true;
  for (const PartWords* p : seen) same = same && p != nullptr && p == seen[0];
  std::exit(same && words_parses() == WordsParses{0, 0, 0, 0, 0, 1} ? 0 : 1);
}

TEST(PanelWords, TheFirstCallsParseOnceAndOnlyForTheirAccessor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_eight_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvaran::panel::view
