// The view object's two forms: every key in order, the nested records' own rules for what they
// leave out, numbers as the page reads them. Kept as golden files so that a change of the object
// shows in review; TOLVARAN_UPDATE_GOLDEN=1 rewrites them from the current writer.
#include "tolvaran/panel/view/panel_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_files.hpp"

namespace tolvaran::panel::view {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;

// A view with every record filled once, and the cases each record's rules name.
PanelView filled_view() {
  PanelView v;
  v.platform = "linux";
  v.history_range = Range::day;
  v.history_label = "last 24 hours";
  v.bucket_seconds = 60;
  v.brand = "Tolvaran";
  v.agent_version = "0.1.81";
  v.at = 1700000000.0;
  v.age_s = 1.25;
  v.tz_offset_s = -12600;
  v.index = 87;
  v.band = score::Band::good;
  v.headline = "All good \u00B7 via VPN";
  v.round_trip_ms = 18.5;
  v.state = StateWord::ok;
  v.route = {{StopKind::machine, "This computer", "en0 \u00B7 Wi-Fi", true}, {StopKind::router, "Router", "", false}};
  // The first hop has figures and no title, the second a title and no figures, so the golden file
  // holds both the left-out title key and the null figures.
  v.hops = {{"LOCAL", 2.5, 0.0, Shade::ok, false, "local", std::nullopt},
            {"TUNNEL", std::nullopt, std::nullopt, Shade::bad, true, "tunnel", "Blocked on this machine"}};
  // The two pillars are opposites: one has a value, tips and a period but no reason for absence,
  // the other only the reason.
  Pillar scored{"Speed", 90, Shade::ok, std::nullopt, {"a tip", "and another"}, "last 7 days"};
  Pillar missing{"Reliability", std::nullopt, Shade::none, "Not enough history yet", {}, std::nullopt};
  v.pillars = {scored, missing};
  RecentPoint bare;
  bare.t = 1700000000.0;
  // The third value, total, is NaN. JSON has no number for that, so the writer has to put null in
  // its place.
  const RecentPoint full{1700000005.5, 2.25, std::nan(""), 16.0, 0.075, true, 4.0, 12.0, 0.1, 0.0, -61};
  v.chart = {bare, full};
  v.chart_from = 1699913600.0;
  v.chart_to = 1700000000.0;
  v.chart_live = false;
  v.chart_legend = {"local", "", "tunnel"};
  v.now_latency = NowLatency{18.0, std::nullopt, 2.5};
  v.spark = {full};
  v.spark_marks = {{1700000003, EventKind::roam, Severity::info, {}, "Reassociated"}};
  // The text mixes characters outside ASCII with a backslash and straight quotes. JSON requires
  // the last two to be escaped, so a writer that copied the text as it is would break the file.
  v.events = {{1699990000, EventKind::outage, OpenSeverity("bad"), EventLeg::local,
               "The router was unreachable 3 min \u00B7 \u201Cquoted\u201D \\ \"x\""}};
  v.dashboard_url = "https://sink.example/d/abc";
  v.enrolled = true;
  v.provider = "Example ISP";
  v.network = "Through a VPN";
  v.network_kind = Connection::vpn;
  v.enrolment = "Enrolled with Example ISP";
  v.notes = {"Under load: 20 ms \u2192 31 ms"};
  v.link = ViewLink{"2.4 GHz", 6, 20, -70, Signal::fair, 144, "Wi-Fi 6"};
  v.band_flag = BandFlag{"2 h", "Slower, more crowded band; the link rate fell once since. Speed is measured on it."};
  v.path_note = "Your router's DNS server (192.168.1.1) hasn't answered for 4 min.";
  v.path_note_tip = {"Public DNS servers answered: 1.1.1.1"};
  // The line break in the tip has to be written as an escape, since a JSON string can't hold a raw
  // one.
  v.own = OwnView{"41.0 Mbps", std::nullopt, std::nullopt, "line one\nline two", 0.62};
  v.check.stage = CheckStage::running;
  v.check.since = 1699999990.5;
  v.check.phase = live::CheckPhase::download;
  // All three switches are off but the record is present, which must be written as three false
  // values and not as the null of an unset record.
  v.notices = live::NoticeSwitches{false, false, false};
  return v;
}

// Each view has two golden files, name.json for the compact form and name-pretty.json for the
// indented one. The writer ends without a newline, so one is added to both the written and the
// compared text.
void check_golden(const PanelView& view, const std::string& name) {
  const fs::path dir = fs::path(TOLVARAN_VIEW_GOLDEN);
  for (const bool pretty : {false, true}) {
    const fs::path file = dir / (name + (pretty ? "-pretty.json" : ".json"));
    const std::string written = json::to_string(view, pretty) + "\n";
    // Only the presence of the variable is tested, so even an empty value or 0 turns on rewriting.
    // In that mode nothing is compared, and a changed form can't fail the test.
    if (std::getenv("TOLVARAN_UPDATE_GOLDEN") != nullptr) {
      // Binary mode keeps the newline a single byte on platforms where text mode would translate
      // it, so the files are the same everywhere.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << written;
      continue;
    }
    EXPECT_EQ(written, slurp(file)) << file << " (TOLVARAN_UPDATE_GOLDEN=1 rewrites it)";
  }
}

TEST(PanelViewJson, AnEmptyViewWritesEveryKey) {
  PanelView empty;
  check_golden(empty, "empty-view");
  const std::string compact = json::to_string(empty);
  // The check record is written even when nothing was set, with its default stage and a null time,
  // so the page finds the key in every view.
  EXPECT_NE(compact.find(R"("check":{"stage":"idle","since":null,)"), std::string::npos);
  // This also pins notices as the last key: one added after it would break the ending.
  EXPECT_TRUE(compact.ends_with(R"("notices":null})"));
}

TEST(PanelViewJson, EveryRecordInBothForms) {
  const PanelView view = filled_view();
  check_golden(view, "filled-view");
  for (const bool pretty : {false, true}) {
    const std::string text = json::to_string(view, pretty);
    // The indented form puts a space after the colon, so the searched text is built to suit each
    // form.
    const std::string colon = pretty ? ": " : ":";
    // Whole numbers of a float field keep their ".0"; integers stay integers; NaN is null.
    EXPECT_NE(text.find("\"t\"" + colon + "1700000000.0"), std::string::npos);
    // The comma after 87 matters: without it, 87.0 would match too.
    EXPECT_NE(text.find("\"index\"" + colon + "87,"), std::string::npos);
    EXPECT_NE(text.find("\"total\"" + colon + "null"), std::string::npos);
  }
}

TEST(PanelViewJson, RecordsLeaveOutWhatTheirRulesSay) {
  // A hop without a title leaves the title key out, while its missing loss and series are written
  // as null.
  const Hop untitled{"LOCAL", 2.5, std::nullopt, Shade::ok, false, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_string(untitled), R"({"label":"LOCAL","ms":2.5,"loss":null,"band":"ok","down":false,"series":null})");
  Hop titled = untitled;
  titled.title = "t";
  EXPECT_TRUE(json::to_string(titled).ends_with(R"("series":null,"title":"t"})"));

  // A pillar without tips leaves the tip key out, but a missing value or period stays as null.
  const Pillar untipped{"Speed", std::nullopt, Shade::none, "why", {}, std::nullopt};
  EXPECT_EQ(json::to_string(untipped), R"({"name":"Speed","value":null,"band":"none","absent":"why","period":null})");

  // A point with only its time writes its six figures as null and leaves out vpn and sig.
  RecentPoint bare;
  bare.t = 5.0;
  EXPECT_EQ(json::to_string(bare),
            R"({"t":5.0,"local":null,"total":null,"wan":null,"loss":null,"local_loss":null,"total_loss":null})");
  EXPECT_EQ(json::to_string(live::NoticeSwitches{false, false, false}),
            R"({"outages":false,"wifi":false,"quality":false})");
}

// What the page is handed reads back to the same object, so no key is lost in either form.
TEST(PanelViewJson, WriteReadWriteGivesTheSameBytes) {
  for (const PanelView& view : {PanelView{}, filled_view()}) {
    for (const bool pretty : {false, true}) {
      const std::string first = json::to_string(view, pretty);
      auto back = json::read<PanelView>(first);
      ASSERT_TRUE(back) << back.error().text();
      // The NaN of the filled view goes out as null, and writing the object read back must give
      // null again.
      EXPECT_EQ(json::to_string(*back, pretty), first);
    }
  }
}

}  // namespace
}  // namespace tolvaran::panel::view
