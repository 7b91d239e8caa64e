// The speed check's status: running, waiting, a result for one minute, else idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_snapshot.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::fresh;
using fixture::now;

// A snapshot that holds the figures of an earlier check that went well.
LiveFile with_earlier_figures() {
  // These four numbers must equal the ones in with_figures, which the ok case expects back. The
  // cases that expect a bare status start from them too, which proves that old figures in the
  // snapshot do not leak into the view.
  LiveFile f = fresh();
  f.content.last_down_mbps = 250.0;
  f.content.last_up_mbps = 40.0;
  f.content.last_ping_idle_ms = 12.0;
  f.content.last_ping_loaded_ms = 30.0;
  return f;
}

// Puts the end of the check `age` seconds before now and the request 20 s before that. An age of
// 59.9 gives at = now - 59.9 and asked = now - 79.9, the pair the ok case expects.
LiveCheckOutcome outcome(std::string_view result, double age) {
  LiveCheckOutcome o;
  o.asked = now - age - 20.0;
  o.at = now - age;
  o.result = std::string(result);
  return o;
}

// A status without figures.
CheckView status(std::string stage, std::optional<double> since, std::optional<double> asked,
                 std::optional<OpenCheckPhase> phase = std::nullopt) {
  CheckView c;
  c.stage = OpenCheckStage(stage);
  c.since = since;
  c.asked = asked;
  c.phase = phase;
  return c;
}

CheckView with_figures(std::string stage, double since, double asked) {
  CheckView c = status(std::move(stage), since, asked);
  c.down_mbps = 250.0;
  c.up_mbps = 40.0;
  c.ping_idle_ms = 12.0;
  c.ping_loaded_ms = 30.0;
  return c;
}

// The cases set several conditions at once, so that the expected view tells which one won.
TEST(Check, TheFirstRuleThatAppliesDecides) {
  struct Case {
    std::string name;
    LiveFile live;
    CheckView expected;
  };
  std::vector<Case> cases;

  // The outcome is an ok only 1 s old, which alone would show its figures. Running has to win over
  // it, with `asked` taken from the content (now - 6) and not from the outcome (now - 21).
  LiveFile running = with_earlier_figures();
  running.content.running = true;
  running.content.running_since = now - 4.0;
  running.content.asked = now - 6.0;
  running.content.phase = "upload";
  running.content.outcome = outcome("ok", 1.0);
  cases.push_back({"running", running, status("running", now - 4.0, now - 6.0, live::CheckPhase::upload)});

  LiveFile waiting = with_earlier_figures();
  waiting.content.waiting_for = "no-network";
  waiting.content.asked = now - 9.0;
  waiting.content.outcome = outcome("ok", 1.0);
  cases.push_back({"waiting beats a fresh outcome", waiting, status("no-network", std::nullopt, now - 9.0)});

  // The words of a newer agent pass on as written: a phase the panel does not know, a reason to
  // wait it does not know.
  LiveFile running_other = running;
  running_other.content.phase = "warming-up";
  cases.push_back({"running, another phase", running_other,
                   status("running", now - 4.0, now - 6.0, OpenCheckPhase("warming-up"))});
  LiveFile waiting_other = waiting;
  waiting_other.content.waiting_for = "a-tea-break";
  cases.push_back({"waiting for another reason", waiting_other, status("a-tea-break", std::nullopt, now - 9.0)});
  LiveFile waiting_empty = waiting;
  waiting_empty.content.waiting_for = "";
  cases.push_back({"waiting for the empty word", waiting_empty, status("", std::nullopt, now - 9.0)});

  // This case and the next hold the limit from both sides: at 59.9 s the result still shows, at
  // exactly 60 s the view is back to idle.
  LiveFile fresh_ok = with_earlier_figures();
  fresh_ok.content.outcome = outcome("ok", 59.9);
  cases.push_back({"ok 59.9 s ago", fresh_ok, with_figures("ok", now - 59.9, now - 79.9)});

  LiveFile old_ok = with_earlier_figures();
  old_ok.content.outcome = outcome("ok", 60.0);
  cases.push_back({"ok 60 s ago", old_ok, CheckView{}});

  LiveFile failed = with_earlier_figures();
  failed.content.outcome = outcome("failed", 10.0);
  cases.push_back({"failed", failed, status("failed", now - 10.0, now - 30.0)});

  LiveFile unknown = with_earlier_figures();
  unknown.content.outcome = outcome("throttled", 10.0);  // a word of a newer agent stays as it is
  cases.push_back({"another word", unknown, status("throttled", now - 10.0, now - 30.0)});

  // Each case runs directly through check_of and again through summarize, so a summary that hands
  // over the wrong snapshot or time fails as well.
  for (const Case& c : cases) {
    EXPECT_EQ(check_of(c.live, false, now), c.expected) << c.name;
    EXPECT_EQ(fixture::view_of_snapshot(c.live).check, c.expected) << c.name;
  }
}

TEST(Check, IdleWithoutAFreshSnapshot) {
  LiveFile running = fresh();
  running.content.running = true;
  running.content.running_since = now - 4.0;
  // fresh() sets two seconds before now; at thirty the snapshot no longer counts, and the running
  // check in it must not show.
  running.t = now - 30.0;
  EXPECT_EQ(fixture::view_of_snapshot(running).check, CheckView{});
  EXPECT_EQ(check_of(std::nullopt, true, now), CheckView{});
}

}  // namespace
}  // namespace tolvaran::panel::view
