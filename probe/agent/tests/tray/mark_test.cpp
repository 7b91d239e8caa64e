// Which mark a reading shows: pause first, then stale or empty readings, degraded lines, the
// index (also during an outage), the cross, and the update dot.
#include "tolvaran/agent/tray/mark.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tolvaran::tray {
namespace {

// A fixed time that is passed to mark_of, so the ages in the table do not depend on the clock.
constexpr double now = 1'700'000'000.0;

// An enrolled device with a current reading, state "ok", no index.
TraySnapshot live() {
  // The baseline is valid in every respect but has no index, so on its own it gives no_data. A row
  // that wants a scored mark has to set one.
  TraySnapshot s;
  s.enrolled = true;
  s.at = now - 1.0;
  s.has_reading = true;
  s.state = StateWord::ok;
  return s;
}

// A notice naming `latest` and nothing more.
std::optional<update::UpdateNotice> notice(const char* latest) {
  // std::in_place makes a default notice inside the optional; without it there would be no object
  // whose `latest` could be set.
  std::optional<update::UpdateNotice> n(std::in_place);
  n->latest = latest;
  return n;
}

// `change` is applied to a fresh live() snapshot, so a row lists only what differs from it. `name`
// appears in the failure text.
struct Case {
  const char* name;
  std::function<void(TraySnapshot&)> change;
  TrayMark want;
};

TEST(MarkOf, ChoosesTheMarkOfAReading) {
  const std::vector<Case> cases = {
      {"a scored reading", [](TraySnapshot& s) { s.index = 87; }, TrayMark::scored(87)},
      {"5.0 s old is still current", [](TraySnapshot& s) { s.at = now - 5.0, s.index = 87; }, TrayMark::scored(87)},
      {"5.1 s old is no data even with an index", [](TraySnapshot& s) { s.at = now - 5.1, s.index = 87; },
       TrayMark::of(MarkKind::no_data)},
      {"at 0 counts as current, but without a reading it is no data",
       [](TraySnapshot& s) { s.at = 0, s.has_reading = false, s.state = std::nullopt; }, TrayMark::of(MarkKind::no_data)},
      {"at 0 with a reading and an index", [](TraySnapshot& s) { s.at = 0, s.index = 40; }, TrayMark::scored(40)},
      {"not enrolled", [](TraySnapshot& s) { s.enrolled = false, s.index = 87; }, TrayMark::of(MarkKind::no_data)},
      {"paused wins over an index", [](TraySnapshot& s) { s.paused = true, s.index = 87; },
       TrayMark::of(MarkKind::paused)},
      {"paused wins over an outage", [](TraySnapshot& s) { s.paused = true, s.state = StateWord::wan_down; },
       TrayMark::of(MarkKind::paused)},
      {"paused wins over a stale reading of a device not enrolled",
       [](TraySnapshot& s) { s.paused = true, s.enrolled = false, s.at = now - 60; }, TrayMark::of(MarkKind::paused)},
      {"an outage with an index shows the scored ring",
       [](TraySnapshot& s) { s.state = StateWord::local_down, s.index = 55; }, TrayMark::scored(55)},
      {"an outage without an index is the cross, even with no reading",
       [](TraySnapshot& s) { s.state = StateWord::wan_down, s.has_reading = false; }, TrayMark::of(MarkKind::outage)},
      {"no route without an index", [](TraySnapshot& s) { s.state = StateWord::no_route; }, TrayMark::of(MarkKind::outage)},
      {"a tunnel down", [](TraySnapshot& s) { s.state = StateWord::tunnel_down; }, TrayMark::of(MarkKind::outage)},
      {"a stale outage is no data", [](TraySnapshot& s) { s.state = StateWord::wan_down, s.at = now - 6; },
       TrayMark::of(MarkKind::no_data)},
      {"an outage of a device not enrolled", [](TraySnapshot& s) { s.enrolled = false, s.state = StateWord::wan_down; },
       TrayMark::of(MarkKind::no_data)},
      {"no reading and no outage", [](TraySnapshot& s) { s.has_reading = false, s.index = 87; },
       TrayMark::of(MarkKind::no_data)},
      {"a reading without an index", [](TraySnapshot&) {}, TrayMark::of(MarkKind::no_data)},
      {"a captive portal", [](TraySnapshot& s) { s.state = StateWord::captive, s.index = 87; },
       TrayMark::of(MarkKind::degraded)},
      {"ok with failing lookups is degraded even with an index",
       [](TraySnapshot& s) { s.lookups_failing_since = now - 30, s.index = 95; }, TrayMark::of(MarkKind::degraded)},
      {"ok with a part unreachable", [](TraySnapshot& s) { s.part_unreachable_since = now - 30; },
       TrayMark::of(MarkKind::degraded)},
      {"failing lookups during an outage show the outage",
       [](TraySnapshot& s) { s.state = StateWord::wan_down, s.lookups_failing_since = now - 30; },
       TrayMark::of(MarkKind::outage)},
      {"a newer notice gives the dot", [](TraySnapshot& s) { s.index = 90, s.update_notice = notice("0.1.82"); },
       TrayMark::scored(90, true)},
      {"a notice of this version gives no dot", [](TraySnapshot& s) { s.index = 90, s.update_notice = notice("0.1.81"); },
       TrayMark::scored(90)},
      {"an older notice gives no dot", [](TraySnapshot& s) { s.index = 90, s.update_notice = notice("v0.1.9"); },
       TrayMark::scored(90)},
      {"update_required alone gives the dot", [](TraySnapshot& s) { s.update_required = true; },
       TrayMark::of(MarkKind::no_data, true)},
      {"update_required with an older notice", [](TraySnapshot& s) {
         // The dot is decided apart from the kind. update_required sets it even though the notice
         // names an older version, and it stays on a paused mark.
         s.update_required = true, s.update_notice = notice("0.0.1"), s.paused = true;
       },
       TrayMark::of(MarkKind::paused, true)},
  };
  for (const Case& c : cases) {
    // A new snapshot for each row, so that no change leaks into the next one.
    TraySnapshot s = live();
    c.change(s);
    const TrayMark got = mark_of(s, now);
    // The kind is printed as a number because a scoped enum has no stream output of its own.
    EXPECT_EQ(got, c.want) << c.name << ": kind " << static_cast<int>(got.kind) << ", index " << got.index
                           << ", dot " << got.update_dot;
  }
}

// The index means nothing outside a scored mark, so two outages with 3 and 9 are equal. The table
// above relies on this: mark_of may leave any index in an unscored mark. The kind and the dot do
// count.
TEST(TrayMark, EqualityLooksAtTheIndexOfScoredMarksOnly) {
  EXPECT_EQ(TrayMark::scored(50), TrayMark::scored(50));
  EXPECT_NE(TrayMark::scored(50), TrayMark::scored(51));
  EXPECT_NE(TrayMark::scored(50), TrayMark::scored(50, true));
  EXPECT_EQ((TrayMark{MarkKind::outage, 3, false}), (TrayMark{MarkKind::outage, 9, false}));
  EXPECT_NE(TrayMark::of(MarkKind::outage), TrayMark::of(MarkKind::no_data));
}

}  // namespace
}  // namespace tolvaran::tray
