// The preview page's sample views are what the view's own writer makes of four typical readings:
// a healthy enrolled computer on Wi-Fi, an outage beyond the router, a computer kept to itself
// that is still starting, and no agent at all. They carry no `platform`, so the preview always
// shows the generic look. Run with TOLVARAN_WRITE_SAMPLES=1 to write them again after a change
// of the view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fresh_snapshot.hpp"
#include "support/test_files.hpp"
#include "tolvaran/panel/view/summary.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::now;

RecentPoint point(double t, double local, double total, double loss) {
  RecentPoint p;
  p.t = t;
  p.local = local;
  p.total = total;
  p.wan = total - local;
  p.loss = loss;
  p.local_loss = 0.0;
  p.total_loss = loss;
  return p;
}

// Five-second points over the last `seconds`, oldest first; `down_from` on, nothing answers
// beyond the router.
std::vector<RecentPoint> points(double seconds, double down_from = now + 1) {
  std::vector<RecentPoint> out;
  for (double t = now - seconds + 5; t <= now; t += 5) {
    const double wobble = static_cast<double>(static_cast<long>(t) % 7);
    RecentPoint p = point(t, 2.0 + wobble / 10.0, 17.5 + wobble, 0.0);
    if (t >= down_from) {
      p.total = std::nullopt;
      p.wan = std::nullopt;
      p.loss = 1.0;
      p.total_loss = 1.0;
    }
    out.push_back(p);
  }
  return out;
}

SummaryInput base() {
  SummaryInput in;
  in.brand = "Tolvaran";
  in.tz_offset_s = 3600;
  in.range = Range::half_hour;
  return in;
}

PanelView healthy() {
  SummaryInput in = base();
  LiveFile f = fixture::fresh();
  f.tray.enrolled = true;
  f.tray.tenant = "Example Fibre";
  f.tray.index = 96;
  f.tray.band = "excellent";
  f.tray.verdict = "All good";
  f.tray.verdict_long = "Your connection is working well.";
  f.tray.dashboard_url = "https://sink.example.net/d/7f3a";
  f.upload.sink = "https://sink.example.net";
  f.local = fixture::stats(60, 2.1);
  f.wan = fixture::stats(60, 16.4);
  in.live = f;
  in.chart = points(1800);
  in.spark = points(300);
  PanelView v = summarize(in, now);
  v.dashboard_url = "https://sink.example.net/d/7f3a";
  return v;
}

PanelView outage() {
  SummaryInput in = base();
  LiveFile f = fixture::fresh();
  f.state = OpenStateWord("wan-down");
  f.tray.enrolled = true;
  f.tray.tenant = "Example Fibre";
  f.tray.outage_since = now - 240;
  f.local = fixture::stats(60, 2.4);
  f.internet = fixture::stats(60, std::nullopt, 1.0);
  f.wan = fixture::stats(60, std::nullopt, 1.0);
  in.live = f;
  in.chart = points(1800, now - 240);
  in.spark = points(300, now - 240);
  return summarize(in, now);
}

PanelView local_only() {
  SummaryInput in = base();
  LiveFile f = fixture::fresh();
  f.state = OpenStateWord("starting");
  f.upload.enrolled = false;
  f.tray.enrolled = false;
  f.internet = Stats{};
  in.live = f;
  return summarize(in, now);
}

PanelView no_agent() { return summarize(base(), now); }

// The view's text as the view command answers it, without its `platform` key.
std::string sample_text(const PanelView& v) {
  std::string text = json::to_string(v);
  const std::string platform = "\"platform\":\"" + v.platform + "\",";
  const auto at = text.find(platform);
  EXPECT_EQ(at, 1u) << text.substr(0, 80);
  if (at != std::string::npos) text.erase(at, platform.size());
  return text + "\n";
}

TEST(SampleViews, ThePreviewsSamplesAreWhatTheWriterMakes) {
  const std::filesystem::path web = TOLVARAN_PANEL_WEB;
  const bool write = std::getenv("TOLVARAN_WRITE_SAMPLES") != nullptr;
  const std::pair<const char*, PanelView> samples[] = {
      {"healthy.json", healthy()}, {"outage.json", outage()}, {"localonly.json", local_only()}, {"noagent.json", no_agent()}};
  for (const auto& [name, view] : samples) {
    const std::string text = sample_text(view);
    if (write) test_support::put_file(web / name, text);
    EXPECT_EQ(test_support::slurp(web / name), text) << name << ": run with TOLVARAN_WRITE_SAMPLES=1 to write it again";
  }
  // What each sample stands for.
  EXPECT_TRUE(samples[0].second.enrolled);
  EXPECT_EQ(samples[0].second.band, score::Band::excellent);
  EXPECT_EQ(samples[0].second.network_kind, Connection::wifi);
  EXPECT_EQ(samples[1].second.state, "wan-down");
  EXPECT_FALSE(samples[2].second.enrolled);
  EXPECT_TRUE(samples[3].second.stale);
  EXPECT_TRUE(samples[3].second.route.empty());
}

}  // namespace
}  // namespace tolvaran::panel::view
