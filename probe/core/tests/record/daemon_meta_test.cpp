/*
 * Pins the stored JSON texts of the daemon's small records: exact bytes when written, equality
 * when read back, and the exact message when refused. The readers are lenient about key order,
 * unknown keys and, for the notice settings, missing ones, but strict about types, repeated keys
 * and the known words. A change to the bytes or to a message shows up here as a failed comparison.
 */
#include "tolvaran/core/record/daemon_meta.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvaran::daemon_meta {
namespace {

TEST(DaemonMeta, GoldenBytesAndRoundTrips) {
  const Departed d{1700000000.5, "agent-stop"};
  EXPECT_EQ(d.to_json(), R"({"at":1700000000.5,"why":"agent-stop"})");
  EXPECT_EQ(Departed::read(d.to_json()).value(), d);
  EXPECT_EQ(d.kind(), away::GaspKind::agent_stop);

  const NoticeSettings n{true, false, true};
  EXPECT_EQ(n.to_json(), R"({"quality":true,"wifi":false,"outages":true})");
  EXPECT_EQ(NoticeSettings::read(n.to_json()).value(), n);

  // Whole numbers keep their decimal point, 12.0 and not 12, and the order of the list is kept.
  const std::vector<Told> told{{NoticeBlock::internet, "abc", 12.0, true}, {NoticeBlock::router, "", 3.5, false}};
  const std::string told_text = Told::list_to_json(told);
  EXPECT_EQ(told_text,
            R"([{"block":"internet","network":"abc","at":12.0,"standing":true},)"
            R"({"block":"router","network":"","at":3.5,"standing":false}])");
  EXPECT_EQ(Told::read_list(told_text).value(), told);

  // Each pair is written as a plain array of two strings without keys. Two first members may share
  // the same second one.
  const SameNetwork same{{{"f1", "n1"}, {"f2", "n1"}}};
  EXPECT_EQ(same.to_json(), R"([["f1","n1"],["f2","n1"]])");
  EXPECT_EQ(SameNetwork::read(same.to_json()).value(), same);
  EXPECT_EQ(SameNetwork::read("[]").value().pairs.size(), 0u);
}

TEST(DaemonMeta, ReadersTakeKeysInAnyOrderAndSkipUnknownOnes) {
  // Covers several freedoms at once: spaces around the object, `why` before `at`, an unknown key
  // holding an array, and an integer 5 read as 5.0.
  EXPECT_EQ(Departed::read(R"( {"why":"sleep","x":[1],"at":5} )").value(), (Departed{5.0, "sleep"}));
  // A missing switch reads as true, so a text that names only `wifi` leaves the other two on.
  EXPECT_EQ(NoticeSettings::read(R"({"wifi":false})").value(), (NoticeSettings{true, false, true}));
  EXPECT_EQ(NoticeSettings::read("{}").value(), NoticeSettings{});
}

TEST(DaemonMeta, RefusedTexts) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view error;
  };
  // These helpers go straight to error(), which needs a failed result. Each row must therefore be
  // a text that its reader really refuses.
  const auto departed = [](std::string_view t) { return Departed::read(t).error().message; };
  const auto notices = [](std::string_view t) { return NoticeSettings::read(t).error().message; };
  const auto told = [](std::string_view t) { return Told::read_list(t).error().message; };
  const auto same = [](std::string_view t) { return SameNetwork::read(t).error().message; };
  const Case cases[] = {
      {"another why", departed, R"({"at":1,"why":"nap"})",
       "unknown variant `nap`, expected one of `sleep`, `shutdown`, `agent-stop`"},
      {"no why", departed, R"({"at":1})", "missing field `why`"},
      {"a repeated key", departed, R"({"at":1,"at":2,"why":"sleep"})", "duplicate field `at`"},
      {"text after the value", departed, R"({"at":1,"why":"sleep"} x)", "trailing characters"},
      {"a switch that is no boolean", notices, R"({"wifi":0})", "invalid type: integer `0`, expected a boolean"},
      {"a repeated switch", notices, R"({"wifi":true,"wifi":false})", "duplicate field `wifi`"},
      {"another block", told, R"([{"block":"wifi","network":"","at":1,"standing":true}])",
       "unknown variant `wifi`, expected `router` or `internet`"},
      {"a told without standing", told, R"([{"block":"router","network":"","at":1}])", "missing field `standing`"},
      {"a pair of three", same, R"([["a","b","c"]])", "invalid length 3, expected a tuple of size 2"},
      {"a pair holding a number", same, R"([["a",1]])", "invalid type: integer `1`, expected a string"},
      {"an object", same, R"({"a":"b"})", "invalid type: map, expected a sequence"},
  };
  // The whole message is compared, including the quoted word or number that was found and the list
  // of words allowed in its place.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.what;
}

}  // namespace
}  // namespace tolvaran::daemon_meta
