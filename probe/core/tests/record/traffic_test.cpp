#include "tolvaran/core/record/traffic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace json = tolvaran::json;
namespace traffic = tolvaran::traffic;
using tolvaran::MinuteTraffic;
using tolvaran::TrafficAccumulator;
using tolvaran::platform::Counters;
using traffic::CounterSample;

namespace {

// n readings `step` seconds apart from t0; each counter grows by its per-step amount.
std::vector<CounterSample> steady(int n, double t0, double step, Counters per_step) {
  std::vector<CounterSample> out;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::uint64_t>(i);
    out.push_back({.t = t0 + step * i,
                   .counters = {.rx_bytes = 1000 + k * per_step.rx_bytes,
                                .tx_bytes = 2000 + k * per_step.tx_bytes,
                                .rx_packets = 30 + k * per_step.rx_packets,
                                .tx_packets = 40 + k * per_step.tx_packets}});
  }
  return out;
}

}  // namespace

TEST(TrafficSummary, ShortOrBrokenSpansGiveNone) {
  struct Case {
    const char* name;
    std::vector<CounterSample> samples;
    bool summary;
  };
  const Counters zero{};
  const Case cases[] = {
      {"no readings", {}, false},
      {"one reading", steady(1, 100.0, 0.5, zero), false},
      {"29.9 s", {{.t = 100.0, .counters = zero}, {.t = 129.9, .counters = zero}}, false},
      {"30.0 s", {{.t = 100.0, .counters = zero}, {.t = 130.0, .counters = zero}}, true},
      {"span not a number", {{.t = 100.0, .counters = zero}, {.t = std::nan(""), .counters = zero}}, false},
      {"endless span", {{.t = -INFINITY, .counters = zero}, {.t = 100.0, .counters = zero}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(traffic::summarise(c.samples).has_value(), c.summary) << c.name;
}

TEST(TrafficSummary, TotalsAndMeansOverTheSpan) {
  // 600 received bytes in 10-byte steps every 4 s: means but no peaks, since no two readings
  // are 2.5 to 3.25 s apart.
  const auto samples = steady(16, 1000.0, 4.0, {.rx_bytes = 40, .tx_bytes = 0, .rx_packets = 2, .tx_packets = 1});
  auto s = traffic::summarise(samples);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(json::to_string(*s),
            R"({"span_s":60.0,"rx_bytes":600,"tx_bytes":0,"rx_packets":30,"tx_packets":15,)"
            R"("rx_mean_bps":10.0,"tx_mean_bps":0.0,"rx_mean_pps":0.5,"tx_mean_pps":0.25})");

  // Read back as written.
  auto back = json::read<MinuteTraffic>(json::to_string(*s));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *s);

  // A list that is not in counter order (summarise takes any list) gives totals of 0, never a
  // wrapped difference.
  const std::vector<CounterSample> down{{.t = 0.0, .counters = {.rx_bytes = 500, .tx_bytes = 9, .rx_packets = 9, .tx_packets = 9}},
                                        {.t = 40.0, .counters = {.rx_bytes = 100, .tx_bytes = 9, .rx_packets = 9, .tx_packets = 9}}};
  EXPECT_EQ(traffic::summarise(down)->rx_bytes, 0u);
}

TEST(TrafficSummary, PeaksOverThreeSecondStretchesOfHalfSecondReadings) {
  // 10 bytes a second, with 300 bytes more in one half-second step. The stretches that hold it
  // are 3.0 s long (six steps): (300 + 6 × 5) / 3.
  auto samples = steady(121, 0.0, 0.5, {.rx_bytes = 5, .tx_bytes = 1, .rx_packets = 1, .tx_packets = 0});
  for (std::size_t i = 60; i < samples.size(); ++i) samples[i].counters.rx_bytes += 300;
  auto s = traffic::summarise(samples);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rx_peak_bps, 330.0 / 3.0);
  EXPECT_EQ(s->tx_peak_bps, 2.0);
  EXPECT_EQ(s->rx_peak_pps, 2.0);
  EXPECT_EQ(s->tx_peak_pps, 0.0);  // no growth is still a rate
  EXPECT_EQ(s->rx_bytes, 900u);
}

TEST(TrafficAccumulator, GoingBackStartsAfresh) {
  const Counters base{.rx_bytes = 100, .tx_bytes = 100, .rx_packets = 100, .tx_packets = 100};
  struct Case {
    const char* name;
    Counters next;
    double t;
    std::size_t kept;
  };
  auto less = [&](std::uint64_t Counters::*f) {
    Counters c = base;
    c.*f -= 1;
    return c;
  };
  const Case cases[] = {
      {"same counters, same time", base, 10.0, 3},
      {"received bytes went down", less(&Counters::rx_bytes), 10.5, 1},
      {"transmitted bytes went down", less(&Counters::tx_bytes), 10.5, 1},
      {"received packets went down", less(&Counters::rx_packets), 10.5, 1},
      {"transmitted packets went down", less(&Counters::tx_packets), 10.5, 1},
      {"time went back", base, 9.5, 1},
  };
  for (const Case& c : cases) {
    TrafficAccumulator acc;
    acc.sample(base, 9.0);
    acc.sample(base, 10.0);
    acc.sample(c.next, c.t);
    ASSERT_EQ(acc.samples().size(), c.kept) << c.name;
    EXPECT_EQ(acc.samples().back(), (CounterSample{.t = c.t, .counters = c.next})) << c.name;
  }
}

TEST(TrafficAccumulator, KeepsTheFirstAndTheNewestWhenFull) {
  TrafficAccumulator acc;
  for (int i = 0; i < 300; ++i) acc.sample({.rx_bytes = 10u * static_cast<std::uint64_t>(i)}, 0.5 * i);
  const auto kept = acc.samples();
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept[0].t, 0.0);
  EXPECT_EQ(kept[1].t, 0.5 * 45);  // the newest 255: readings 45 to 299
  EXPECT_EQ(kept.back().t, 0.5 * 299);
  // The totals still run from the first reading.
  EXPECT_EQ(acc.take_minute()->rx_bytes, 2990u);
}

TEST(TrafficAccumulator, TakingAMinuteKeepsTheNewestReading) {
  TrafficAccumulator acc;
  EXPECT_FALSE(acc.take_minute().has_value());
  EXPECT_TRUE(acc.samples().empty());

  for (const CounterSample& s : steady(121, 60.0, 0.5, {.rx_bytes = 5, .tx_bytes = 5, .rx_packets = 1, .tx_packets = 1}))
    acc.sample(s.counters, s.t);
  auto first = acc.take_minute();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->span_s, 60.0);
  ASSERT_EQ(acc.samples().size(), 1u);
  EXPECT_EQ(acc.samples()[0].t, 120.0);

  // The next minute starts from that reading: a reset 20 s before its end leaves too short a span.
  acc.sample({.rx_bytes = 5000, .tx_bytes = 5000, .rx_packets = 500, .tx_packets = 500}, 150.0);
  acc.sample({.rx_bytes = 1, .tx_bytes = 1, .rx_packets = 1, .tx_packets = 1}, 160.0);
  acc.sample({.rx_bytes = 2, .tx_bytes = 2, .rx_packets = 2, .tx_packets = 2}, 180.0);
  EXPECT_FALSE(acc.take_minute().has_value());
  ASSERT_EQ(acc.samples().size(), 1u);
  EXPECT_EQ(acc.samples()[0].t, 180.0);

  acc.clear();
  EXPECT_TRUE(acc.samples().empty());
}
