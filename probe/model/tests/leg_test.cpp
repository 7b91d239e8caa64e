/*
 * Checks three steps of judging a leg: reducing recent samples to a state, turning successive
 * states into changes, and choosing what to say about an open event. The first step is a plain
 * function of samples and a time. The watch carries its loss run from one call to the next, so its
 * tests feed it states in time order, either by hand or through a simulated probe. The arbiter is
 * tested apart from both, with its fields set directly. Times are plain seconds passed in, so no
 * test waits on a clock.
 */
#include "tolvaran/model/leg.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace tolvaran;
using leg::leg_state;

constexpr std::optional<double> none = std::nullopt;

// An answered sample holds a value and a lost one holds none; that is the only difference between
// these two helpers.
Sample reply(double at) { return Sample{1.0, at, false}; }
Sample lost(double at) { return Sample{std::nullopt, at, false}; }

TEST(LegState, FromTheNewestSamples) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    double now;
    std::optional<LegState> want;
  };
  // In the wanted states the fields are the time of the first loss in the run, the newest sample's
  // time, the losses in the run and whether the newest was answered. For losses at 98.5 and 99.0
  // that gives 98.5, 99.0, 2, false.
  const Case cases[] = {
      {"no samples", {}, 100.0, std::nullopt},
      {"newest 6.5 s old", {reply(93.5)}, 100.0, std::nullopt},
      {"newest exactly 6 s old is current", {reply(94.0)}, 100.0, LegState{none, 94.0, 0, true}},
      {"reply, lost, lost", {reply(98.0), lost(98.5), lost(99.0)}, 100.0, LegState{98.5, 99.0, 2, false}},
      {"all lost", {lost(98.5), lost(99.0)}, 100.0, LegState{98.5, 99.0, 2, false}},
      {"lost, reply", {lost(98.5), reply(99.0)}, 100.0, LegState{none, 99.0, 0, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(leg_state(c.samples, c.now), c.want) << c.name;
}

// The daemon's use: a tick every 0.5 s reads the leg's last 12 s of samples into a state and
// hands it to the watch. `replied(t)` says whether the probe sent at t was answered; samples are
// every 0.5 s from `from`, and reach the series when their time has come.
struct Change {
  double now;
  LegChange change;
  friend bool operator==(const Change&, const Change&) = default;
};

// `until` is included, so 0 to 20 makes 41 ticks. When given, `downs` gains one entry per change,
// holding `watch.down` as it stood just after it.
std::vector<Change> drive(LegWatch& watch, double from, double until, bool (*replied)(double),
                          std::vector<std::optional<double>>* downs = nullptr) {
  std::vector<Sample> samples;
  std::vector<Change> changes;
  for (int i = 0;; ++i) {
    const double now = from + 0.5 * i;
    if (now > until) break;
    samples.push_back(replied(now) ? reply(now) : lost(now));
    std::vector<Sample> window;
    for (const Sample& s : samples) {
      if (s.at >= now - 12.0) window.push_back(s);
    }
    const auto state = leg_state(window, now);
    if (!state) continue;
    if (auto c = watch.sample(*state, now)) {
      changes.push_back({now, *c});
      if (downs) downs->push_back(watch.down);
    }
  }
  return changes;
}

// Losses run from 10.0 to 16.5. The change comes at 14.0, but `down` holds 10.0, when the run
// began, and the reply at 17.0 clears it.
TEST(LegWatch, DownAfterFourSecondsOfLossesAndUpAtTheFirstReply) {
  LegWatch watch;
  std::vector<std::optional<double>> downs;
  const auto changes = drive(watch, 0.0, 20.0, [](double t) { return t < 10.0 || t >= 17.0; }, &downs);
  EXPECT_EQ(changes, (std::vector<Change>{{14.0, LegChange::Down}, {17.0, LegChange::Up}}));
  EXPECT_EQ(downs, (std::vector<std::optional<double>>{10.0, none}));
  EXPECT_EQ(watch.run_start, none);
  EXPECT_EQ(watch.run_lost, 0u);
}

TEST(LegWatch, ASingleLossBetweenRepliesIsNothingHoweverLongItLasts) {
  LegWatch watch;
  EXPECT_TRUE(drive(watch, 0.0, 30.0, [](double t) { return t != 5.0; }).empty());
  // Its state alone, seen for a long time: one loss never reaches the two needed.
  LegWatch lone;
  // The last call is at 10.5, 5.5 s after the loss: longer than the four seconds that bring a leg
  // down, yet still one loss.
  for (double now = 5.0; now < 11.0; now += 0.5) EXPECT_EQ(lone.sample(LegState{5.0, 5.0, 1, false}, now), std::nullopt);
  EXPECT_EQ(lone.sample(LegState{none, 11.0, 0, true}, 11.0), std::nullopt);
}

// A blip takes both two losses and 1.5 s from the first loss to the reply; each of the other cases
// misses just one of these.
TEST(LegWatch, AShortRunOfLossesIsABlip) {
  struct Case {
    const char* name;
    std::vector<LegState> losses;
    double reply_at;
    std::optional<LegChange> want;
  };
  const LegState one{10.0, 10.0, 1, false};
  const LegState two{10.0, 10.5, 2, false};
  const Case cases[] = {
      {"two losses lasting 1.5 s", {one, two}, 11.5, LegChange::Blip},
      {"two losses lasting 1.4 s", {one, two}, 11.4, std::nullopt},
      {"one loss seen lasting 1.5 s", {one}, 11.5, std::nullopt},
  };
  for (const Case& c : cases) {
    LegWatch w;
    for (const LegState& s : c.losses) EXPECT_EQ(w.sample(s, s.newest), std::nullopt) << c.name;
    EXPECT_EQ(w.sample(LegState{none, c.reply_at, 0, true}, c.reply_at), c.want) << c.name;
    EXPECT_EQ(w.blip, c.want ? std::optional(std::pair(10.0, 11.5)) : std::nullopt) << c.name;
  }
}

TEST(LegWatch, AfterARestartLossesInTheGraceDoNotCount) {
  LegWatch watch;
  // Every field is filled first, so a reset that restart leaves out would show.
  watch.down = 900.0;
  watch.run_start = 900.0;
  watch.run_lost = 9;
  watch.blip = std::pair(800.0, 802.0);
  watch.restart(1000.0);
  EXPECT_EQ(watch.down, none);
  EXPECT_EQ(watch.run_start, none);
  EXPECT_EQ(watch.blip, std::nullopt);
  EXPECT_EQ(watch.run_lost, 0u);
  EXPECT_EQ(watch.quiet_until, 1030.0);

  const LegWatch restarted = watch;
  // Older than the restart, or a loss within the quiet 30 s: ignored, nothing changes.
  EXPECT_EQ(watch.sample(LegState{none, 999.0, 0, true}, 1000.5), std::nullopt);
  EXPECT_EQ(watch.sample(LegState{1005.0, 1010.0, 10, false}, 1010.0), std::nullopt);
  EXPECT_EQ(watch, restarted);

  // A loss run that began at 1020 counts from 1030 and brings the leg down at 1034.
  std::vector<Change> changes;
  for (double now = 1031.0; now <= 1036.0; now += 0.5) {
    // The loss at 1020 counts too, hence the added one: at 1031 the run holds 23.
    const auto lost_count = static_cast<std::uint64_t>((now - 1020.0) / 0.5) + 1;
    if (auto c = watch.sample(LegState{1020.0, now, lost_count, false}, now)) changes.push_back({now, *c});
  }
  EXPECT_EQ(changes, (std::vector<Change>{{1034.0, LegChange::Down}}));
  EXPECT_EQ(watch.down, 1030.0);
  // The first reply ends the grace (and the outage).
  EXPECT_EQ(watch.sample(LegState{none, 1036.5, 0, true}, 1036.5), LegChange::Up);
  EXPECT_FALSE(watch.grace_armed);
  EXPECT_EQ(watch.grace_from, none);
}

// `router_back` changes the detail only while an outage is open; with a disruption open it has no
// effect.
TEST(LegArbiter, RealOutageAndTheOpenEventsDetail) {
  struct Case {
    std::optional<EventKind> open_kind;
    bool router_back;
    bool outage;
    const char* detail;
  };
  const Case cases[] = {
      {std::nullopt, false, false, "plain"},
      {EventKind::disruption, true, false, "plain"},
      {EventKind::icmp_quiet, false, false, "plain"},
      {EventKind::outage, false, true, "outage"},
      {EventKind::outage, true, true, "internet not back yet after the router returned"},
  };
  for (const Case& c : cases) {
    LegArbiter a;
    a.open_kind = c.open_kind;
    a.router_back = c.router_back;
    a.plain_detail = "plain";
    a.outage_detail = "outage";
    EXPECT_EQ(a.real_outage(), c.outage) << (c.open_kind ? word(*c.open_kind) : "none");
    EXPECT_EQ(a.open_detail(), c.detail) << (c.open_kind ? word(*c.open_kind) : "none");
  }
}

}  // namespace
