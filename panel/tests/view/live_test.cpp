// The panel's reading of live.json: what reads, what gives no live state, the agent's own files.
#include "tolvaran/panel/view/live.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_files.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::panel::view {
namespace {

using live::LiveFile;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// Checks how read_live turns a live.json on disk into a LiveFile or into nothing. Tests of content
// hand their JSON to read_text, which writes it into a fresh temporary directory and reads it back
// through a StateDir, so each text is tried alone. The test of file size and file kind keeps one
// directory and swaps what stands at the path. The agent's golden files go through both read_live
// and LiveFile::read, and the two results must agree. The last test uses no file: it checks which
// dashboard link a LiveFile built in memory gives.
std::optional<LiveFile> read_text(std::string_view text) {
  TempDir dir;
  put_file(dir.path() / "live.json", text);
  return read_live(StateDir(dir.path()));
}

// No top-level key is required: {} reads, and equals a default-built LiveFile. The later checks
// spell out some of those defaults, so a changed default shows here even though both sides of the
// first comparison would change together.
TEST(PanelLive, AnEmptyObjectIsTheDefaultFile) {
  auto file = read_text("{}\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, LiveFile{});
  EXPECT_EQ(file->t, 0.0);
  EXPECT_EQ(file->state.word(), "");
  EXPECT_EQ(file->local.count, 0u);
  EXPECT_FALSE(file->notices);
  EXPECT_FALSE(file->tray.index);
  EXPECT_EQ(file->upload.queue_len, 0);
}

// Null is accepted for edge, route and notices, and unknown keys are passed over whatever they
// nest. "Paused" counts as unknown because keys are case-sensitive, so it neither clashes with
// "paused" nor turns it off.
TEST(PanelLive, ReadsWhatTheAgentMayLeaveOutOrNull) {
  auto file = read_text(
      R"({"t":1700000000,"paused":true,"edge":null,"route":null,"notices":null,)"
      R"("tray":{"index":87,"outage_since":1700000000,"tooltip":"x","lines":["a"],"lookups_cause":)"
      R"({"cause":"silent","whose":"router","resolver":"2001:db8::1","public":[],"at":1.5}},)"
      R"("upload":{"queue_len":3,"removed":{"at":5,"reason":"banana"}},)"
      R"("vpn":{"iface":"wg0"},"content":{"outcome":{}},"Paused":false,)"
      R"("unknown":[{"a":[1,{"b":null}]}]})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->t, 1700000000.0);
  EXPECT_TRUE(file->paused);
  EXPECT_FALSE(file->notices);
  EXPECT_EQ(file->tray.index, 87);
  EXPECT_EQ(file->tray.outage_since, 1700000000.0);
  ASSERT_TRUE(file->tray.lookups_cause);
  EXPECT_EQ(file->tray.lookups_cause->resolver.text(), "2001:db8::1");
  EXPECT_EQ(file->upload.queue_len, 3);
  ASSERT_TRUE(file->upload.removed);
  // A reason word that isn't known, here "banana", reads as unknown instead of refusing the file.
  // A reason of the wrong type, such as 7, does refuse it, as the next test shows.
  EXPECT_EQ(file->upload.removed->reason.value, leave::RemovalReason::Value::unknown);
  EXPECT_EQ(file->upload.removed->service, "");
  ASSERT_TRUE(file->vpn);
  EXPECT_EQ(file->vpn->sighting.iface, "wg0");
  EXPECT_EQ(file->vpn->sighting.since, 0);
  // An object with no keys still counts as present, so outcome is set and its time falls back to
  // 0.0.
  ASSERT_TRUE(file->content.outcome);
  EXPECT_EQ(file->content.outcome->at, 0.0);
}

TEST(PanelLive, TextTheSnapshotNeverHoldsIsNoLiveState) {
  // A whole-number field takes neither 87.0 nor 8.7e1, though both equal 87. Null is refused for
  // tray, state, upload and local, unlike for edge or route. A repeated key refuses the file at
  // the top level and inside a record alike, and broken JSON under an unknown key still counts.
  const char* const cases[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      "{\"agent_version\":\"\xff\"}",
      "{}{}",
      "{} x",
      "null",
      "87",
      "\"{}\"",
      R"({"paused":false,"paused":false})",
      R"({"tray":{"index":87.0}})",
      R"({"tray":{"index":8.7e1}})",
      R"({"tray":{"index":"87"}})",
      R"({"tray":null})",
      R"({"state":null})",
      R"({"upload":null})",
      R"({"local":null})",
      R"({"notices":{}})",
      R"({"notices":{"outages":true,"wifi":true}})",
      R"({"upload":{"queue_len":3.5}})",
      R"({"upload":{"removed":{"at":5.5,"reason":"owner"}}})",
      R"({"upload":{"removed":{"at":5,"reason":7}}})",
      R"({"tray":{"lookups_cause":{"cause":"silent","whose":"router","resolver":"fe80::1%en0","public":[],"at":1}}})",
      R"({"tray":{"lookups_cause":{"cause":"silent","whose":"ROUTER","resolver":"10.0.0.1","public":[],"at":1}}})",
      R"({"edge_legs":{"isp":null}})",
      R"({"scored_from":{"window_s":30}})",
      R"({"local_loss":{"loss":0,"band":"meh","minutes":9,"router":0,"anchor":0}})",
      R"({"local_loss":{"loss":0,"band":"ok","minutes":9.0,"router":0,"anchor":0}})",
      R"({"vpn":{"type":"carrier-pigeon"}})",
      R"({"route":{"iface":"a","iface":"b"}})",
      R"({"unknown":[1,2})",
  };
  for (const char* text : cases) EXPECT_FALSE(read_text(text)) << text;
}

TEST(PanelLive, AFileOverTheCapALinkOrAPipeIsNoLiveState) {
  TempDir dir;
  const auto path = dir.path() / "live.json";
  EXPECT_FALSE(read_live(StateDir(dir.path())));  // no file

  std::string big = "{\"agent_version\":\"";
  // The 2 leaves room for the closing quote and brace. The opening text is 18 bytes, so the filler
  // is the cap less 20 and the finished file has exactly the cap's size.
  big.append(StateDir::live.cap - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), StateDir::live.cap);
  put_file(path, big);
  EXPECT_TRUE(read_live(StateDir(dir.path())));
  // A trailing space is valid JSON whitespace, so only the size, one byte over the cap, can refuse
  // this file.
  put_file(path, big + " ");
  EXPECT_FALSE(read_live(StateDir(dir.path())));

  // The old file has to go first, as create_symlink fails on a name that exists. The link's target
  // holds a readable {}, so the refusal is about the link and not the content.
  std::filesystem::remove(path);
  put_file(dir.path() / "elsewhere.json", "{}");
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", path);
  EXPECT_FALSE(read_live(StateDir(dir.path())));

  // This removes the link and not its target, which frees the name for mkfifo.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(read_live(StateDir(dir.path())));  // at once: a pipe with no writer never blocks the read
}

// The agent's own files read whole under the panel's option, to what the strict reading gives.
TEST(PanelLive, TheAgentsSnapshotsReadAsTheStrictReaderReadsThem) {
  for (const char* name : {"live-full.json", "live-minimal.json"}) {
    const std::string text = slurp(std::filesystem::path(TOLVARAN_LIVE_GOLDEN) / name);
    auto strict = LiveFile::read(text);
    ASSERT_TRUE(strict) << name << ": " << strict.error().text();
    auto panel = read_text(text);
    ASSERT_TRUE(panel) << name;
    EXPECT_EQ(*panel, *strict) << name;
    // to_json ends without a newline, so one is added to match the file byte for byte, key order
    // included.
    EXPECT_EQ(panel->to_json() + "\n", text) << name;  // integers stay integers
  }
  auto full = read_text(slurp(std::filesystem::path(TOLVARAN_LIVE_GOLDEN) / "live-full.json"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tray.index, 91);
}

// A link is given only when a sink is set and the link's origin equals the sink's. The scheme is
// part of the origin, so http on the right host is refused just as another host is.
TEST(PanelLive, TheDashboardLinkOnlyOnTheSinksOwnOrigin) {
  LiveFile file;
  EXPECT_EQ(dashboard_url(file), std::nullopt);
  file.tray.dashboard_url = "https://sink.example/d/abc";
  EXPECT_EQ(dashboard_url(file), std::nullopt);  // not enrolled: no sink to check against
  file.upload.sink = "https://sink.example";
  EXPECT_EQ(dashboard_url(file), "https://sink.example/d/abc");

  // Capturing starts before the two mismatches, so that the last check can show that a refused
  // link writes no log record.
  log::Capture capture;
  file.tray.dashboard_url = "https://elsewhere.example/d/abc";
  EXPECT_EQ(dashboard_url(file), std::nullopt);
  file.tray.dashboard_url = "http://sink.example/d/abc";
  EXPECT_EQ(dashboard_url(file), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace tolvaran::panel::view
