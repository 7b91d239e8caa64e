/*
 * Checks three small texts: a request, a set of notice switches and a bare heartbeat time. The two
 * JSON ones must survive reading and writing unchanged, even with a kind other than the expected
 * one, while the heartbeat is a plain number that must read back to the same double.
 */
#include "tolvaran/core/record/panel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvaran::panel_files {
namespace {

TEST(PanelFiles, TheAskAndTheSwitchesAreWrittenAndReadBackAsTheyStand) {
  const std::string ask = R"({"kind":"content-check","t":1700000000.5})";
  auto read = Request::read(ask);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (Request{RequestKind::content_check, 1700000000.5}));
  EXPECT_EQ(read->to_json(), ask);
  // A time without a decimal point is accepted as well.
  EXPECT_EQ(Request::read(R"({"kind":"content-check","t":1700000000})")->t, 1700000000.0);

  // The keys are written in this order, but the reader takes them in another, as the `switches`
  // text below shows.
  const std::string notices = R"({"kind":"notices","outages":true,"quality":true,"t":1700000000.0,"wifi":false})";
  auto switches = Notices::read(notices);
  ASSERT_TRUE(switches) << switches.error().text();
  EXPECT_FALSE(switches->wifi);
  EXPECT_EQ(switches->to_json(), notices);

  // Another kind still reads and writes back as it stands; the agent acts on neither.
  const std::string other = R"({"kind":"speed","t":1.0})";
  auto odd = Request::read(other);
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_NE(odd->kind, RequestKind::content_check);
  EXPECT_EQ(odd->to_json(), other);
  auto odd_switches = Notices::read(R"({"kind":"switches","outages":true,"wifi":true,"quality":true,"t":1.0})");
  ASSERT_TRUE(odd_switches) << odd_switches.error().text();
  EXPECT_NE(odd_switches->kind, NoticesKind::notices);
}

TEST(PanelFiles, AnAskWithoutItsTimeOrWithARepeatedKeyIsRefused) {
  EXPECT_FALSE(Request::read(R"({"kind":"content-check"})"));
  EXPECT_FALSE(Request::read(R"({"kind":"content-check","t":1,"t":2})"));
  EXPECT_FALSE(Request::read(R"({"kind":"content-check","t":"soon"})"));
}

TEST(PanelFiles, TheHeartbeatIsATrimmedDecimalNumber) {
  struct Case {
    std::string text;
    std::optional<double> t;
  };
  // White space is trimmed at the ends only, so `17 00` is refused. The last literal is split
  // because `\xff1` would be read as one longer hex escape.
  const Case cases[] = {
      {"1700000000.25", 1700000000.25},
      {" \t1700000000\r\n", 1700000000.0},
      {"-5", -5.0},
      {"1700000000.25x", std::nullopt},
      {"17 00", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"\xff" "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(heartbeat_time(c.text), c.t) << c.text;
  // Exactly 10 apart still counts as fresh, in either direction; 10.5 does not.
  EXPECT_TRUE(heartbeat_fresh(100.0, 110.0));
  EXPECT_TRUE(heartbeat_fresh(110.0, 100.0));
  EXPECT_FALSE(heartbeat_fresh(100.0, 110.5));
}

TEST(PanelFiles, TheHeartbeatIsWrittenShortestAndPlainAndReadsBackExactly) {
  struct Case {
    double t;
    const char* text;
  };
  // Whole numbers lose the `.0` that the JSON texts keep, and very large or small ones are written
  // without an exponent.
  const Case cases[] = {
      {1700000000.0, "1700000000"},
      {1700000000.25, "1700000000.25"},
      {1700000000.1, "1700000000.1"},
      {0.0, "0"},
      {1e17, "100000000000000000"},
      {1.5e-7, "0.00000015"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeat_text(c.t), c.text);
    EXPECT_EQ(heartbeat_time(heartbeat_text(c.t)), c.t) << c.text;
  }
  // Times as a wall clock gives them, with nanoseconds: every one reads back to the same bits.
  for (double t = 1700000000.0; t < 1700000001.0; t += 0.000123456789) {
    // The uneven step gives about 8100 times with long fractions, where too few digits would show.
    ASSERT_EQ(heartbeat_time(heartbeat_text(t)), t) << heartbeat_text(t);
  }
}

}  // namespace
}  // namespace tolvaran::panel_files
