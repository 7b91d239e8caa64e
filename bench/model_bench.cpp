/*
 * Times single calls of the model code with Google Benchmark: number formatting and rounding, the
 * sample series, the app verdicts over a week of minutes, and the JSON reader. Input is built
 * before the timed loop, so that the loop holds little but the call under study, and DoNotOptimize
 * keeps the compiler from dropping results nobody reads. Random input comes from generators with
 * fixed seeds, so repeated runs of one build measure the same data. The series benchmarks start
 * from one shared full window; the JSON ones either build a tree through a common helper or read
 * straight into records.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/series.hpp"

namespace {

using tolvaran::Sample;
using tolvaran::Series;

void BM_FormatF64(benchmark::State& state) {
  double x = 1700000000.123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvaran::json::format_f64(x));
    // The step gives each call a different number. Doubles near 1.7e9 lie 2^-22 (about 2.4e-7)
    // apart, so adding 0.001 really adds 4194 of these steps instead of 4194.304, and the values
    // soon drift off whole thousandths.
    x += 0.001;
  }
}
BENCHMARK(BM_FormatF64);

void BM_RoundHalfEven(benchmark::State& state) {
  const auto decimals = static_cast<unsigned>(state.range(0));
  double x = 12.345678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvaran::round_half_even(decimals, x));
    // The step changes digits beyond the third decimal too, so even the run with three decimals
    // has something to round.
    x += 0.0137;
  }
}
// Each Arg is a run of its own, and its value arrives as state.range(0): 0, 2 or 3 decimals.
BENCHMARK(BM_RoundHalfEven)->Arg(0)->Arg(2)->Arg(3);

// A shared series as the agent keeps it: one attempt every 500 ms over its whole 1830-second
// window (3660 samples), replies around 20 ms with one loss in fifty.
constexpr double kStart = 1700000000.0;
constexpr int kFull = 3660;

// Stamps run from kStart + 0.5 to kStart + 1830, and the readers below take that last stamp as
// now. A window of 1830 s then reaches back to kStart, half a second before the oldest sample, so
// none sits on the edge.
Series full_series() {
  std::mt19937_64 rng(42);
  // Shape 4 and scale 5 give a mean of 4 * 5 = 20 ms with a standard deviation of 10 ms and a long
  // tail upwards, as round trips have.
  std::gamma_distribution<double> rtt(4.0, 5.0);
  Series s(Series::shared_window_s);
  for (int i = 0; i < kFull; ++i) {
    Sample sample;
    sample.at = kStart + 0.5 * (i + 1);
    // A lost attempt still gets its time stamp but leaves rtt empty.
    if (rng() % 50 != 0) sample.rtt = rtt(rng);
    s.add(sample);
  }
  return s;
}

void BM_SeriesSinceFullWindow(benchmark::State& state) {
  const Series s = full_series();
  const double now = kStart + 0.5 * kFull;
  for (auto _ : state) {
    auto window = s.since(Series::shared_window_s, now);
    benchmark::DoNotOptimize(window.data());
    // The figure stands for reading all 3660 samples. If the window or the spacing changes so that
    // some fall out, the run reports an error instead of a time that looks better.
    if (window.size() != static_cast<std::size_t>(kFull)) state.SkipWithError("window lost samples");
  }
  state.SetItemsProcessed(state.iterations() * kFull);
}
BENCHMARK(BM_SeriesSinceFullWindow);

// Asks the same full series for its last 30 s, about 60 of the 3660 samples. Beside the
// full-window figure this shows how far the cost follows the samples returned or the samples held.
void BM_SeriesSinceLast30s(benchmark::State& state) {
  const Series s = full_series();
  const double now = kStart + 0.5 * kFull;
  for (auto _ : state) {
    auto window = s.since(30.0, now);
    benchmark::DoNotOptimize(window.data());
  }
}
BENCHMARK(BM_SeriesSinceLast30s);

void BM_SeriesStats3660(benchmark::State& state) {
  const Series s = full_series();
  // Copied out before the loop, so that only the statistics are timed.
  const std::vector<Sample> samples(s.samples().begin(), s.samples().end());
  for (auto _ : state) {
    auto stats = Series::stats(samples);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * kFull);
}
BENCHMARK(BM_SeriesStats3660);

void BM_SeriesAddInOrder(benchmark::State& state) {
  Series s = full_series();
  // Starts at the newest stamp in the series, so each sample added below is later than all before
  // it. The series is already full: every new half second puts one more old sample beyond the
  // window.
  double at = kStart + 0.5 * kFull;
  for (auto _ : state) {
    at += 0.5;
    s.add(Sample{20.0, at, false});
  }
}
BENCHMARK(BM_SeriesAddInOrder);

// A week of minutes (10080) into the three verdict bases, then the verdicts of every profile:
// what a report over the full history costs.
void BM_AppsWeek(benchmark::State& state) {
  std::mt19937_64 rng(7);
  // The mean is 4 * 8 = 32 ms.
  std::gamma_distribution<double> p95(4.0, 8.0);
  const tolvaran::load::Tag loads[] = {tolvaran::load::Tag::idle, tolvaran::load::Tag::loaded,
                                       tolvaran::load::Tag::mixed, tolvaran::load::Tag::check};
  std::vector<tolvaran::apps::MinuteFigures> week(10080);
  for (auto& m : week) {
    m.internet_p95_ms = p95(rng);
    // About 100 of the 10080 minutes carry a loss of 2 %, the others none.
    m.internet_loss = (rng() % 100 == 0) ? 0.02 : 0.0;
    m.local_p95_ms = 2.0;
    // Keeps the legs consistent: the far part is the internet figure less the local 2 ms, so 32 ms
    // gives 30 ms.
    m.far_p95_ms = *m.internet_p95_ms - 2.0;
    // The four tags are equally likely, about 2520 minutes each.
    m.load = loads[rng() % 4];
    m.state = tolvaran::StateWord::ok;
  }
  (void)tolvaran::apps::spec();
  for (auto _ : state) {
    const auto measured = tolvaran::apps::measure(week, 87.2, 21.0, true);
    auto verdicts = tolvaran::apps::verdicts(measured);
    benchmark::DoNotOptimize(verdicts.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(week.size()));
}
BENCHMARK(BM_AppsWeek);

// ---- the strict JSON reader ----

// One stored minute as the agent writes it (2.9 KB): every leg, four observed instruments, one
// with its request phases, the Wi-Fi link, the network and the minute's traffic.
constexpr std::string_view kMinute =
    R"({"type":"minute","ts":1765843200,"local":{"count":120,"loss":0.0,"p50":2.2553529992355745,"p75":2.7064235990826893,"p95":4.059635398624034,"jitter":0.22553529992355745,"last":2.2553529992355745,"max":5.638382498088936},"edge":{"count":120,"loss":0.0,"p50":10.55151769269855,"p75":12.661821231238259,"p95":18.99273184685739,"jitter":1.0551517692698549,"last":10.55151769269855,"max":26.378794231746376},"internet":{"count":120,"loss":0.0,"p50":18.37225478393736,"p75":22.046705740724832,"p95":33.07005861108725,"jitter":1.837225478393736,"last":18.37225478393736,"max":45.930636959843405},"wan":{"count":120,"loss":0.0,"p50":18.01920258692613,"p75":21.623043104311357,"p95":32.43456465646704,"jitter":1.801920258692613,"last":18.01920258692613,"max":45.048006467315325},"pairs":{"count":118,"router_lost":0,"anchor_lost":1},"instruments":["icmp-anchor","tcp-a","quic-b","dns-system","http-z"],"observed":{"dns-system":{"count":120,"loss":0.0,"p50":32.82953057154758,"p75":39.39543668585709,"p95":59.093155028785645,"jitter":3.282953057154758,"last":32.82953057154758,"max":82.07382642886895},"http-z":{"count":120,"loss":0.0,"p50":21.841816164198992,"p75":26.21017939703879,"p95":39.315269095558186,"jitter":2.1841816164198993,"last":21.841816164198992,"max":54.60454041049748,"phases":{"connect":{"count":120,"loss":0.0,"p50":12.637585329766669,"p75":15.165102395720002,"p95":22.747653593580004,"jitter":1.263758532976667,"last":12.637585329766669,"max":31.59396332441667},"tls":{"count":120,"loss":0.0,"p50":12.637652987280882,"p75":15.165183584737058,"p95":22.747775377105587,"jitter":1.2637652987280883,"last":12.637652987280882,"max":31.594132468202204},"wait":{"count":120,"loss":0.0,"p50":28.845389060003328,"p75":34.614466872003995,"p95":51.92170030800599,"jitter":2.8845389060003326,"last":28.845389060003328,"max":72.11347265000832}}},"quic-b":{"count":120,"loss":0.0,"p50":24.694737515223824,"p75":29.633685018268586,"p95":44.45052752740288,"jitter":2.4694737515223824,"last":24.694737515223824,"max":61.73684378805956},"tcp-a":{"count":120,"loss":0.0,"p50":28.48259745433461,"p75":34.17911694520153,"p95":51.2686754178023,"jitter":2.848259745433461,"last":28.48259745433461,"max":71.20649363583652}},"lag_icmp":21.5,"lag_idle":20.0,"lag_loaded":48.25,"rx_bps":125000.5,"tx_bps":4000.0,"rx_pps":90.0,"tx_pps":45.5,"traffic":{"span_s":58.5,"rx_bytes":7312529,"tx_bytes":234000,"rx_packets":5265,"tx_packets":2662,"rx_mean_bps":125000.5,"tx_mean_bps":4000.0,"rx_peak_bps":400000.0,"rx_mean_pps":90.0,"tx_mean_pps":45.5,"tx_peak_pps":120.0},"load":"idle","link":{"kind":"wifi","rssi_dbm":-58,"noise_dbm":-92,"band_mhz":5500,"width_mhz":80,"tx_rate_mbps":866,"phy":"802.11ax"},"network":{"fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kind":"private","gateway":"192.168.1.1","public":{"ip":"203.0.113.7","country":"DE","colo":"FRA"}},"metered":false,"tz_offset_s":3600})";

// About 1 MiB: minutes, long texts with escapes and multi-byte characters, numbers of every kind.
const std::string& mebibyte() {
  // Built once, on the first call, and shared by both 1 MiB benchmarks. They pass it as an
  // argument, so the building ends before their timed loops begin.
  static const std::string text = [] {
    std::string t = "[";
    std::mt19937_64 rng(9);
    // Stops 4096 bytes short of 1 MiB. The longest element is the minute of 2.9 KB, so the last
    // one with its comma and the closing bracket still stays below 1,048,576 bytes.
    while (t.size() < (1u << 20) - 4096) {
      // A size above 1 means that something follows the opening bracket, so the first element gets
      // no comma.
      if (t.size() > 1) t += ',';
      switch (rng() % 3) {
        case 0: t += kMinute; break;
        case 1: {
          t += '"';
          // Four of the 200 pieces are escapes of 10 bytes, the other 196 are 6 bytes with a
          // two-byte character: 1216 bytes between the quotes.
          for (int i = 0; i < 200; ++i) t += (i % 50 == 0) ? "\\n\\u00e9\\\"" : "caf\xC3\xA9 ";
          t += '"';
          break;
        }
        default:
          // The first number spans the full unsigned 64-bit range, so about half of them are too
          // large for a signed 64-bit integer.
          t += "[" + std::to_string(rng()) + ",-" + std::to_string(rng() % 100000) + ",0.5,1e-7,123.25,true,null]";
      }
    }
    t += ']';
    return t;
  }();
  return text;
}

void parse_bench(benchmark::State& state, std::string_view text, bool library) {
  for (auto _ : state) {
    // The result lives for one iteration, so freeing the tree is timed along with building it.
    auto v = library ? tolvaran::json::detail::library_parse(text) : tolvaran::json::parse(text);
    if (!v) state.SkipWithError("the text did not read");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A tree of the minute, as callers that want a json::Value get it; "Library" is the library's
// reading that names faults, for comparison.
void BM_JsonParseMinute(benchmark::State& state) { parse_bench(state, kMinute, false); }
BENCHMARK(BM_JsonParseMinute)->Unit(benchmark::kMicrosecond);
void BM_JsonParseMinuteLibrary(benchmark::State& state) { parse_bench(state, kMinute, true); }
BENCHMARK(BM_JsonParseMinuteLibrary)->Unit(benchmark::kMicrosecond);
void BM_JsonParse1MiB(benchmark::State& state) { parse_bench(state, mebibyte(), false); }
BENCHMARK(BM_JsonParse1MiB)->Unit(benchmark::kMillisecond);
void BM_JsonParse1MiBLibrary(benchmark::State& state) { parse_bench(state, mebibyte(), true); }
BENCHMARK(BM_JsonParse1MiBLibrary)->Unit(benchmark::kMillisecond);

// Records straight from the text: every Stats of the minute (its legs and observed
// instruments, skipping the rest), and 1 MiB of Stats.
struct MinuteStats {
  tolvaran::Stats local;
  std::optional<tolvaran::Stats> edge;
  tolvaran::Stats internet;
  std::optional<tolvaran::Stats> wan;
  std::map<std::string, tolvaran::Stats> observed;
  // Pairs JSON keys with members. The minute's text holds all five keys, with four entries under
  // observed, so one read fills eight Stats.
  static constexpr auto json_fields() {
    using T = MinuteStats;
    namespace json = tolvaran::json;
    return json::fields<T>("struct MinuteStats", json::field("local", &T::local), json::null_if_none("edge", &T::edge),
                           json::field("internet", &T::internet), json::omit_if_none("wan", &T::wan),
                           json::omit_if_default("observed", &T::observed));
  }
};

// Reads the same text as BM_JsonParseMinute, so the two byte rates can be compared directly:
// records without a tree against the tree.
void BM_JsonReadMinuteStats(benchmark::State& state) {
  for (auto _ : state) {
    auto r = tolvaran::json::read<MinuteStats>(kMinute);
    if (!r) state.SkipWithError("the minute did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMinute.size()));
}
BENCHMARK(BM_JsonReadMinuteStats)->Unit(benchmark::kMicrosecond);

void BM_JsonReadStats1MiB(benchmark::State& state) {
  std::string text = "[";
  // A record with its comma takes 128 bytes, so the loop ends after 8192 records, when the text
  // reaches 1 MiB.
  while (text.size() < (1u << 20)) {
    if (text.size() > 1) text += ',';
    text += R"({"count":120,"loss":0.0083,"p50":18.734523452345234,"p75":22.48,"p95":33.722142214221421,)"
            R"("jitter":1.87,"last":18.73,"max":null})";
  }
  text += ']';
  for (auto _ : state) {
    // The vector is built and freed in each iteration, so its allocations are part of the figure.
    auto r = tolvaran::json::read<std::vector<tolvaran::Stats>>(text);
    if (!r) state.SkipWithError("the list did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonReadStats1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
