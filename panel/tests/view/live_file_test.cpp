// The panel's record of live.json: what reads and to what, what gives no live state, its own bytes,
// and the agent's own files.
#include "tolvaran/panel/view/live_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::panel::view {
namespace {

using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// Goes through a real file in its own directory, so the checks on the file apply as well as those
// on the text. The result only says whether there is a live state; the reason for a refusal comes
// from LiveFile::parse.
std::optional<LiveFile> read_text(std::string_view text) {
  TempDir dir;
  put_file(dir.path() / "live.json", text);
  return LiveFile::read(StateDir(dir.path()));
}

TEST(PanelLive, AnEmptyObjectIsTheDefaultFile) {
  auto file = read_text("{}\n");
  ASSERT_TRUE(file);
  // Comparing with LiveFile{} shows that absent members keep their defaults, but it would follow a
  // default that someone changed. The single values below pin the defaults themselves.
  EXPECT_EQ(*file, LiveFile{});
  EXPECT_EQ(file->t, 0.0);
  EXPECT_EQ(file->agent_version, "");
  EXPECT_EQ(file->state, "");
  EXPECT_FALSE(file->loaded);
  EXPECT_FALSE(file->paused);
  EXPECT_EQ(file->local, Stats{});
  EXPECT_EQ(file->internet, Stats{});
  EXPECT_EQ(file->wan, Stats{});
  EXPECT_FALSE(file->route || file->vpn || file->local_loss || file->edge || file->edge_legs || file->lag ||
               file->scored_lag || file->scored_from || file->own_traffic || file->link || file->notices);
  EXPECT_EQ(file->content, LiveContent{});
  EXPECT_EQ(file->tray, LiveTray{});
  EXPECT_EQ(file->upload, LiveUpload{});
  EXPECT_FALSE(file->tray.index);
  EXPECT_EQ(file->upload.queue_len, 0);
}

// One row a snapshot: whether it reads, and what the reading holds.
struct Row {
  std::string name;
  std::string text;
  // Whether the text gives a live state at all. One bad declared member refuses the whole file,
  // not just its section.
  bool reads;
  // Runs only when the text was read. A row that reads but leaves this empty checks just that the
  // text is accepted.
  std::function<void(const LiveFile&)> check = {};
};

// The members without their braces, so that a row can append another one, such as a tunnel, before
// finding_with closes the object. The half second in `at` shows that fractions survive the
// reading.
const std::string finding_at_fraction =
    R"("cause":"silent","whose":"router","resolver":"192.168.1.1","public":[],"at":1699999100.5)";

// Wraps members in the tray object: "index":87 becomes {"tray":{"index":87}}. The argument must be
// a valid member list, or the row fails for a reason other than the one it names.
std::string tray_with(std::string_view inner) { return R"({"tray":{)" + std::string(inner) + "}}"; }
std::string finding_with(std::string_view members) {
  return tray_with(R"("lookups_cause":{)" + std::string(members) + "}");
}

// The rules behind the rows: a declared member must have its own type and come at most once, even
// if both values agree. Null stands for absence only where the member is optional. Whole numbers
// refuse 87.0 and 8.7e1, while a member that holds a fraction also takes an integer. Undeclared
// keys may hold anything, even twice, but must still be well-formed JSON. Key names match by case,
// so Paused is just another undeclared key.
std::vector<Row> rows() {
  return {
      // ---- the whole text ----
      {"an empty file", "", false},
      {"only white space", " \n\t\r", false},
      {"a byte-order mark", "\xEF\xBB\xBF{}", false},
      {"bytes that are not UTF-8", "{\"agent_version\":\"\xff\"}", false},
      {"a line feed after the object", "{\"paused\":true}\n", true, [](const LiveFile& f) { EXPECT_TRUE(f.paused); }},
      {"another object after it", "{}{}", false},
      {"a character after it", "{} x", false},
      {"null at the top", "null", false},
      {"a number at the top", "87", false},
      {"a text at the top", "\"{}\"", false},
      {"an array at the top", "[]", false},

      // ---- top-level members ----
      {"t as an integer", R"({"t":1700000000})", true, [](const LiveFile& f) { EXPECT_EQ(f.t, 1700000000.0); }},
      {"t as a text", R"({"t":"1700000000"})", false},
      {"state null", R"({"state":null})", false},
      {"local null", R"({"local":null})", false},
      {"tray null", R"({"tray":null})", false},
      {"upload null", R"({"upload":null})", false},
      {"content null", R"({"content":null})", false},
      {"loaded null", R"({"loaded":null})", false},
      {"edge, link and route null", R"({"edge":null,"link":null,"route":null,"lag":null})", true,
       [](const LiveFile& f) { EXPECT_FALSE(f.edge || f.link || f.route || f.lag); }},
      {"paused twice", R"({"paused":false,"paused":false})", false},
      {"Paused is not paused", R"({"Paused":true})", true, [](const LiveFile& f) { EXPECT_FALSE(f.paused); }},
      {"an unknown key with nested values", R"({"unknown":[{"a":[1,{"b":null}]}],"paused":true})", true,
       [](const LiveFile& f) { EXPECT_TRUE(f.paused); }},
      {"an unknown key given twice", R"({"x":1,"x":"two"})", true},
      {"an unknown key holding a malformed value", R"({"unknown":[1,2})", false},
      {"a declared member of another type", R"({"loaded":"yes"})", false},
      {"agent_version as a number", R"({"agent_version":81})", false},
      {"the agent's further keys in other shapes",
       R"({"spec_version":5,"instruments":{},"update":7,"lag_band":[1],"notifications":"x",)"
       R"("probe_config_version":"new","observed":[],"blocked":{"a":1},"reach":"x","rates":null,)"
       R"("packet_rates":{"rx":[]},"pressure":3,"inflation":"high","lag_icmp":[],"responsiveness":{},)"
       R"("a_key_of_a_later_agent":{"deep":[[[]]]},"state":"ok"})",
       true, [](const LiveFile& f) { EXPECT_EQ(f.state, "ok"); }},
      {"a state word of a newer agent", R"({"state":"on-the-moon"})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.state, "on-the-moon"); }},
      {"a section written as an array", R"({"route":["wlan0","wifi"]})", false},
      {"edge legs written as an array", R"({"edge_legs":[{},{}]})", false},
      {"a section written as a number", R"({"vpn":5})", false},

      // ---- the tray ----
      {"an empty tray", R"({"tray":{}})", true, [](const LiveFile& f) { EXPECT_EQ(f.tray, LiveTray{}); }},
      {"an index of 87", tray_with(R"("index":87)"), true, [](const LiveFile& f) { EXPECT_EQ(f.tray.index, 87); }},
      {"an index with a fraction", tray_with(R"("index":87.0)"), false},
      {"an index with an exponent", tray_with(R"("index":8.7e1)"), false},
      {"an index as a text", tray_with(R"("index":"87")"), false},
      {"an index of null", tray_with(R"("index":null)"), true, [](const LiveFile& f) { EXPECT_FALSE(f.tray.index); }},
      {"an outage start as an integer", tray_with(R"("outage_since":1700000000)"), true,
       [](const LiveFile& f) { EXPECT_EQ(f.tray.outage_since, 1700000000.0); }},
      {"the tray's further keys", tray_with(R"("tooltip":"x","lines":["a","b"],"paused":true,"device_id":7)"), true,
       [](const LiveFile& f) { EXPECT_EQ(f.tray, LiveTray{}); }},
      {"a band word of a newer agent", tray_with(R"("band":"stellar")"), true,
       [](const LiveFile& f) { EXPECT_EQ(f.tray.band, "stellar"); }},
      {"a band of null", tray_with(R"("band":null)"), true, [](const LiveFile& f) { EXPECT_FALSE(f.tray.band); }},
      {"a verdict of null", tray_with(R"("verdict":null)"), false},
      {"router_unprobed as a number", tray_with(R"("router_unprobed":1)"), false},

      // ---- the lookup finding ----
      {"a finding without a tunnel", finding_with(finding_at_fraction), true,
       [](const LiveFile& f) {
         // The finding is stricter than its surroundings. Its cause and whose are closed sets, so
         // an unlisted word or a different case refuses the whole file, where a band word would
         // pass as written. The resolver must be a plain IP address, without a host name or a
         // zone. Two names differ between text and record: public fills `addresses`, and tunnel
         // fills `interface`.
         ASSERT_TRUE(f.tray.lookups_cause);
         EXPECT_EQ(f.tray.lookups_cause->cause, probe::dns_check::Cause::silent);
         EXPECT_EQ(f.tray.lookups_cause->whose, probe::dns_check::Whose::router);
         EXPECT_EQ(f.tray.lookups_cause->resolver.text(), "192.168.1.1");
         EXPECT_TRUE(f.tray.lookups_cause->addresses.empty());
         EXPECT_EQ(f.tray.lookups_cause->at, 1699999100.5);
         EXPECT_FALSE(f.tray.lookups_cause->interface);
       }},
      {"a finding with a tunnel", finding_with(finding_at_fraction + R"(,"tunnel":"wg0")"), true,
       [](const LiveFile& f) { EXPECT_EQ(f.tray.lookups_cause->interface, "wg0"); }},
      {"a finding with a null tunnel", finding_with(finding_at_fraction + R"(,"tunnel":null)"), true,
       [](const LiveFile& f) { EXPECT_FALSE(f.tray.lookups_cause->interface); }},
      {"a finding's whose in capitals",
       finding_with(R"("cause":"silent","whose":"ROUTER","resolver":"10.0.0.1","public":[],"at":1)"), false},
      {"a finding's cause outside its words",
       finding_with(R"("cause":"sleepy","whose":"router","resolver":"10.0.0.1","public":[],"at":1)"), false},
      {"a host name as the resolver",
       finding_with(R"("cause":"silent","whose":"router","resolver":"dns.example","public":[],"at":1)"), false},
      {"a finding without public", finding_with(R"("cause":"silent","whose":"router","resolver":"10.0.0.1","at":1)"),
       false},
      {"an IPv6 resolver",
       finding_with(R"("cause":"refused","whose":"server","resolver":"2001:db8::1","public":["9.9.9.9"],"at":1)"),
       true, [](const LiveFile& f) { EXPECT_EQ(f.tray.lookups_cause->resolver.text(), "2001:db8::1"); }},
      {"an IPv6 resolver with a zone",
       finding_with(R"("cause":"silent","whose":"router","resolver":"fe80::1%en0","public":[],"at":1)"), false},
      {"a finding written as an array", tray_with(R"("lookups_cause":["silent","router","10.0.0.1",[],null,1])"),
       false},
      {"a finding of null", tray_with(R"("lookups_cause":null)"), true,
       [](const LiveFile& f) { EXPECT_FALSE(f.tray.lookups_cause); }},

      // ---- the removal ----
      {"a removal by the owner", R"({"upload":{"removed":{"at":5,"reason":"owner"}}})", true,
       [](const LiveFile& f) {
         // A removal needs a whole-number `at`, while the service may be missing and is then
         // empty. The reason is handled differently from the finding's words: an unlisted text
         // becomes `unknown` and the file still reads, so a new reason does not cost the panel its
         // state. A reason that is not a text refuses the file.
         ASSERT_TRUE(f.upload.removed);
         EXPECT_EQ(f.upload.removed->at, 5);
         EXPECT_EQ(f.upload.removed->reason.value, leave::RemovalReason::Value::owner);
         EXPECT_EQ(f.upload.removed->service, "");
       }},
      {"a removal's reason outside its words", R"({"upload":{"removed":{"at":5,"reason":"banana"}}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.upload.removed->reason.value, leave::RemovalReason::Value::unknown); }},
      {"a removal's reason as a number", R"({"upload":{"removed":{"at":5,"reason":7}}})", false},
      {"a removal without at", R"({"upload":{"removed":{"reason":"owner"}}})", false},
      {"a removal's at with a fraction", R"({"upload":{"removed":{"at":5.5,"reason":"owner"}}})", false},
      {"a removal written as an array", R"({"upload":{"removed":[5,"owner",""]}})", false},
      {"a removal of null", R"({"upload":{"removed":null}})", true,
       [](const LiveFile& f) { EXPECT_FALSE(f.upload.removed); }},

      // ---- the sections ----
      {"notices of null", R"({"notices":null})", true, [](const LiveFile& f) { EXPECT_FALSE(f.notices); }},
      {"empty notices", R"({"notices":{}})", false},
      {"notices without quality", R"({"notices":{"outages":true,"wifi":true}})", false},
      {"all three notices", R"({"notices":{"outages":false,"wifi":true,"quality":false}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.notices, (live::NoticeSwitches{false, true, false})); }},
      {"empty edge legs", R"({"edge_legs":{}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.edge_legs, LiveEdgeLegs{}); }},
      {"edge legs with a null isp", R"({"edge_legs":{"isp":null}})", false},
      {"own traffic with only a level", R"({"own_traffic":{"level":"busy"}})", true,
       [](const LiveFile& f) {
         // Built from a default record, so the comparison also proves that the members the text
         // leaves out stay at their defaults and do not refuse the section.
         LiveOwnTraffic expected;
         expected.level = "busy";
         EXPECT_EQ(f.own_traffic, expected);
       }},
      {"an own-traffic level of a newer agent", R"({"own_traffic":{"level":"frantic","most_since":"x"}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.own_traffic->level, "frantic"); }},
      {"a tunnel with only its interface and no count of probes", R"({"vpn":{"iface":"wg0","probed":null}})", true,
       [](const LiveFile& f) {
         // The assertion leaves this lambda before `vpn` is dereferenced. A tunnel section may be
         // partial: null leaves `probed` absent, and the missing members fall back to zero or
         // empty values.
         ASSERT_TRUE(f.vpn);
         EXPECT_EQ(f.vpn->iface, "wg0");
         EXPECT_FALSE(f.vpn->probed);
         EXPECT_EQ(f.vpn->since, 0);
         EXPECT_TRUE(f.vpn->via.empty());
         EXPECT_EQ(f.vpn->type, "");
         EXPECT_EQ(f.vpn->scope, "");
       }},
      {"a tunnel's type and scope of a newer agent", R"({"vpn":{"type":"carrier-pigeon","scope":"somewhat"}})", true,
       [](const LiveFile& f) {
         // Type and scope are kept as texts, so new words reach the view unchanged. Numbers get no
         // such leeway: the next rows refuse a count of -1 and a start of 1.5.
         EXPECT_EQ(f.vpn->type, "carrier-pigeon");
         EXPECT_EQ(f.vpn->scope, "somewhat");
       }},
      {"a negative count of probes", R"({"vpn":{"probed":-1}})", false},
      {"a tunnel's start with a fraction", R"({"vpn":{"since":1.5}})", false},
      {"a queue length with a fraction", R"({"upload":{"queue_len":3.5}})", false},
      {"only a queue length", R"({"upload":{"queue_len":3}})", true,
       [](const LiveFile& f) {
         // Each member of upload has a default, so a section with just one of them reads. In the
         // row after this, the odd values sit under keys the record does not declare, and these
         // are skipped without a look at their type.
         EXPECT_EQ(f.upload.queue_len, 3);
         EXPECT_FALSE(f.upload.enrolled);
         EXPECT_FALSE(f.upload.sink);
         EXPECT_FALSE(f.upload.removed);
       }},
      {"the upload's further keys in other shapes",
       R"({"upload":{"device_id":5,"last_upload_ts":"x","last_error":7,"failures":-1,"failing_since":"x",)"
       R"("enrolled":true}})",
       true, [](const LiveFile& f) { EXPECT_TRUE(f.upload.enrolled); }},
      {"a local loss with a further nested key",
       R"({"local_loss":{"loss":0,"band":"warn","minutes":9,"router":0.02,"anchor":0,"extra":[{"a":[]},{}]}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.local_loss, (LocalLoss{0.0, "warn", 9, 0.02, 0.0})); }},
      {"a loss band of a newer agent", R"({"local_loss":{"loss":0,"band":"meh","minutes":9,"router":0,"anchor":0}})",
       true, [](const LiveFile& f) { EXPECT_EQ(f.local_loss->band, "meh"); }},
      {"a local loss without anchor", R"({"local_loss":{"loss":0,"band":"ok","minutes":9,"router":0}})", false},
      {"minutes with a fraction", R"({"local_loss":{"loss":0,"band":"ok","minutes":9.0,"router":0,"anchor":0}})",
       false},
      {"negative minutes", R"({"local_loss":{"loss":0,"band":"ok","minutes":-1,"router":0,"anchor":0}})", false},
      {"an outcome of null", R"({"content":{"outcome":null}})", true,
       [](const LiveFile& f) { EXPECT_FALSE(f.content.outcome); }},
      {"an empty outcome", R"({"content":{"outcome":{}}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.content.outcome, LiveCheckOutcome{}); }},
      {"a negative count of checks", R"({"content":{"samples":-3}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.content.samples, -3); }},
      {"a count of checks with a fraction", R"({"content":{"samples":3.0}})", false},
      {"the speed check's further keys in other shapes",
       R"({"content":{"baseline_down_mbps":"x","boost_at":[],"waiting_since":{},"waiting_for":"a-tea-break",)"
       R"("phase":"warming-up","outcome":{"result":"throttled"}}})",
       true,
       [](const LiveFile& f) {
         // These three are open words, kept as written for the view to show. The first keys in
         // this text have odd types, but the record does not declare them, so they cannot refuse
         // the file.
         EXPECT_EQ(f.content.waiting_for, "a-tea-break");
         EXPECT_EQ(f.content.phase, "warming-up");
         EXPECT_EQ(f.content.outcome->result, "throttled");
       }},
      {"scored from an empty internet", R"({"scored_from":{"window_s":30,"internet":{}}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.scored_from, (ScoredFrom{30.0, Stats{}})); }},
      {"scored from without internet", R"({"scored_from":{"window_s":30}})", false},
      {"a route giving iface twice", R"({"route":{"iface":"a","iface":"b"}})", false},
      {"a route's iface of null", R"({"route":{"iface":null}})", false},
      {"route words of a newer agent and a fingerprint of another type",
       R"({"route":{"iface":"wwan0","kind":"5g-modem","network_kind":"satellite","fingerprint":7}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.route, (LiveRoute{"wwan0", "5g-modem", std::nullopt, "satellite"})); }},
      {"a link without its kind", R"({"link":{}})", false},
      {"a link of a kind of a newer agent", R"({"link":{"kind":"li-fi"}})", true,
       [](const LiveFile& f) { EXPECT_EQ(f.link->kind.word(), "li-fi"); }},
  };
}

TEST(PanelLive, WhatReadsAndWhatIsNoLiveState) {
  for (const Row& row : rows()) {
    // Adds the row's name to failures raised inside its check function, which has no access to the
    // row.
    SCOPED_TRACE(row.name);
    const auto file = read_text(row.text);
    // An expectation rather than an assertion, so one wrong row does not hide the rest. The next
    // line must therefore test `file` before using it.
    EXPECT_EQ(file.has_value(), row.reads) << row.text;
    if (file && row.check) row.check(*file);
    // The reading of the text is the reading of the file.
    EXPECT_EQ(LiveFile::parse(row.text).has_value(), row.reads);
  }
}

// The steps share one path, so each change of file kind has to clear the path first.
TEST(PanelLive, AFileOverTheCapALinkOrAPipeIsNoLiveState) {
  TempDir dir;
  const auto path = dir.path() / "live.json";
  EXPECT_FALSE(LiveFile::read(StateDir(dir.path())));  // no file

  std::string big = "{\"agent_version\":\"";
  // Pads the text to exactly the cap. The opening part is 18 characters and the closing quote and
  // brace take 2, so the padding is cap - 20. The size is read before the append changes it.
  big.append(StateDir::live.cap - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), StateDir::live.cap);
  put_file(path, big);
  EXPECT_TRUE(LiveFile::read(StateDir(dir.path())));
  // White space after the object is valid, so nothing but the one byte over the cap can cause the
  // refusal.
  put_file(path, big + " ");
  EXPECT_FALSE(LiveFile::read(StateDir(dir.path())));

  std::filesystem::remove(path);
  // The target is a file that would read well by itself, so the refusal below is due to the link
  // and not to what it points to.
  put_file(dir.path() / "elsewhere.json", "{}");
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", path);
  EXPECT_FALSE(LiveFile::read(StateDir(dir.path())));

  // Removes the link and not its target. The path must be free, since mkfifo fails on an existing
  // name.
  std::filesystem::remove(path);
  // Mode 0600 lets the owner open the pipe, so missing permission is not what makes the read fail.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(LiveFile::read(StateDir(dir.path())));  // at once: a pipe with no writer never blocks the read
}

// A record with every member set, some to words the agent never writes.
LiveFile filled() {
  // These values must match live-panel-filled.json byte for byte once written. A new member of the
  // record should get a value here and in that file, otherwise the round trip tests it only at its
  // default.
  LiveFile f;
  f.t = 1700000000.5;
  f.agent_version = "0.1.81";
  f.state = OpenStateWord("on-the-moon");
  f.route = LiveRoute{"wlan0", "wifi", "192.168.1.1", "tether"};
  // Filled by position, so the order must follow the members of LiveVpn. The empty count of probes
  // shows how an absent value inside a present section is written.
  f.vpn = LiveVpn{"wg0", "carrier-pigeon", "partial", {"icmp-1", "dns-1"}, 1699999000, std::nullopt, "NL", "AMS"};
  f.local.count = 60;
  f.local.loss = 0.0;
  f.local.p50 = 2.5;
  f.local_loss = LocalLoss{0.01, "meh", 9, 0.02, 0.01};
  // A present section with empty statistics, which must stay distinct from an absent one after the
  // round trip.
  f.edge = Stats{};
  f.internet.count = 120;
  f.internet.p50 = 20.0;
  f.wan.count = 1;
  // The section has to exist before the next line writes into it through the optional.
  f.edge_legs = LiveEdgeLegs{};
  f.edge_legs->beyond.count = 3;
  f.lag = 22.25;
  f.scored_lag = 21.0;
  // Copies the internet figures as they stand now, so it has to come after count and p50 are set
  // above.
  f.scored_from = ScoredFrom{60.0, f.internet};
  f.own_traffic = LiveOwnTraffic{12.0, 0.5, 0.1, 100.0, std::nullopt, 1699990000.0, 0.005, std::nullopt,
                                 true, false, "frantic"};
  f.loaded = true;
  f.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  f.link->rssi_dbm = -55;
  f.paused = true;
  f.content.last_ts = 1699990000;
  f.content.last_down_mbps = 100.0;
  f.content.last_failure = "down:timeout";
  // The panel's count is signed and takes a negative number as it is, so the round trip covers
  // that too.
  f.content.samples = -3;
  f.content.scored = true;
  f.content.running = true;
  f.content.phase = "warming-up";
  f.content.waiting_for = "tea";
  f.content.outcome = LiveCheckOutcome{1699990000.0, 1699990050.0, "throttled"};
  f.tray.enrolled = true;
  f.tray.tenant = "Example ISP";
  f.tray.index = 91;
  f.tray.band = "stellar";
  f.tray.verdict = "All good";
  f.tray.verdict_long = "Your connection is working well.";
  f.tray.lookups_failing_since = 1699999000.0;
  f.tray.lookups_cause = probe::dns_check::Finding{};
  // The parse result is dereferenced without a check, so the text here must stay a valid address.
  f.tray.lookups_cause->resolver = *platform::IpAddr::parse("192.168.1.1");
  f.tray.lookups_cause->addresses = {*platform::IpAddr::parse("2001:db8::1")};
  f.tray.lookups_cause->interface = "wg0";
  f.tray.router_unprobed = true;
  f.tray.updated = "Updated to 0.1.81";
  f.notices = live::NoticeSwitches{true, false, true};
  f.upload.enrolled = true;
  f.upload.sink = "https://sink.example";
  f.upload.queue_len = 4;
  f.upload.dropped_lines = 2;
  // The reason must be one the reader knows. An unlisted word is read back as `unknown`, so it
  // would not survive the round trip the way the open words above do.
  f.upload.removed = leave::Removal{5, leave::RemovalReason{leave::RemovalReason::Value::owner}, "Example"};
  return f;
}

// The panel's own bytes of the record: every field in its order, an absent one as null.
TEST(PanelLive, WritesTheGoldenBytesAndReadsThemBack) {
  const std::filesystem::path golden(TOLVARAN_VIEW_GOLDEN);
  // The default record covers the absent members and the filled one the present members, so
  // between them both forms of an optional are written.
  for (const auto& [name, record] : {std::pair{"live-panel-default.json", LiveFile{}},
                                     std::pair{"live-panel-filled.json", filled()}}) {
    SCOPED_TRACE(name);
    const std::string written = record.to_json();
    // The golden files end with a line feed that to_json does not write, hence the one added here.
    EXPECT_EQ(written + "\n", slurp(golden / name));
    auto back = LiveFile::parse(written);
    ASSERT_TRUE(back) << back.error().text();
    // Equal bytes alone would not show that the reader understands them. The record must come back
    // equal, and writing it again must give the same text, so nothing is lost or reordered on the
    // way.
    EXPECT_EQ(*back, record);
    EXPECT_EQ(back->to_json(), written);
  }
}

// What the agent's strict reader gives, in the panel's terms.
LiveFile as_the_panel_has_it(const live::LiveFile& a) {
  // Translates member by member: the agent's closed word sets become the texts the panel keeps. A
  // member added to the panel's record must be added here too, or the comparison fails as soon as
  // an agent file sets it.
  LiveFile f;
  f.t = a.t;
  f.agent_version = a.version.agent_version;
  f.state = a.state;
  if (a.route) {
    f.route = LiveRoute{a.route->iface, std::string(platform::iface_kind_words.word(a.route->kind)), a.route->gateway,
                        std::nullopt};
    // The network kind is optional at the agent, so the route starts without one and gets its word
    // only when there is one to translate.
    if (const auto kind = a.route->network_kind) {
      f.route->network_kind = std::string(wire::network_kind_words.word(*kind));
    }
  }
  if (a.vpn) {
    // The agent keeps what it saw of the tunnel in a nested sighting, with country and exit beside
    // it; the panel's record is flat.
    const wire::Vpn& s = a.vpn->sighting;
    f.vpn = LiveVpn{s.iface, std::string(vpn::tunnel_type_words.word(s.type)),
                    std::string(vpn::scope_words.word(s.scope)), s.via, s.since, s.probed, a.vpn->country, a.vpn->exit};
  }
  f.local = a.local;
  if (a.local_loss) {
    const score::LocalLoss& l = *a.local_loss;
    f.local_loss = LocalLoss{l.loss, std::string(score::loss_band_words.word(l.band)), l.minutes, l.router, l.anchor};
  }
  f.edge = a.edge;
  f.internet = a.internet;
  f.wan = a.wan;
  if (a.edge_legs) f.edge_legs = LiveEdgeLegs{a.edge_legs->isp, a.edge_legs->beyond};
  f.lag = a.lag;
  f.scored_lag = a.scored_lag;
  if (a.scored_from) f.scored_from = ScoredFrom{a.scored_from->window_s, a.scored_from->internet};
  if (a.own_traffic) {
    const live::LiveOwnTraffic& o = *a.own_traffic;
    // Filled by position with many neighbours of the same type. Two swapped members would still
    // compile and would be noticed only if the agent's file gives them different values.
    f.own_traffic = LiveOwnTraffic{o.window_s,   o.down_mbps, o.up_mbps,   o.line_down_mbps,
                                   o.line_up_mbps, o.line_at,  o.down_share, o.up_share,
                                   o.down_busy,  o.up_busy,   std::string(score::own_level_words.word(o.level))};
  }
  f.loaded = a.loaded;
  f.link = a.link;
  f.paused = a.paused;
  const live::LiveContent& c = a.content;
  f.content.last_ts = c.last_ts;
  f.content.last_down_mbps = c.last_down_mbps;
  f.content.last_up_mbps = c.last_up_mbps;
  f.content.last_failure = c.last_failure;
  f.content.score = c.score;
  // The panel's count is signed, hence the cast; the reader's rows accept -3 for it.
  f.content.samples = static_cast<std::int64_t>(c.samples);
  f.content.scored = c.scored;
  f.content.score_at = c.score_at;
  f.content.last_ping_idle_ms = c.last_ping_idle_ms;
  f.content.last_ping_loaded_ms = c.last_ping_loaded_ms;
  f.content.running = c.running;
  f.content.running_since = c.running_since;
  // Absent stays absent: only a phase that is there is turned into its word. The waiting reason
  // and the outcome below follow the same rule.
  if (c.phase) f.content.phase = std::string(c.phase->word());
  f.content.asked = c.asked;
  if (c.waiting_for) f.content.waiting_for = std::string(c.waiting_for->word());
  if (c.outcome) {
    f.content.outcome = LiveCheckOutcome{c.outcome->asked, c.outcome->at, std::string(c.outcome->result.word())};
  }
  const live::LiveTray& t = a.tray;
  f.tray.enrolled = t.enrolled;
  f.tray.tenant = t.tenant;
  f.tray.badge = t.badge;
  f.tray.network_words = t.network_words;
  f.tray.dashboard_url = t.dashboard_url;
  f.tray.index = t.index;
  if (t.band) f.tray.band = std::string(score::band_words.word(*t.band));
  f.tray.verdict = t.verdict;
  f.tray.verdict_long = t.verdict_long;
  f.tray.outage_since = t.outage_since;
  f.tray.lookups_failing_since = t.lookups_failing_since;
  // Copied without turning enums into words, because the panel holds the finding's cause and whose
  // as closed sets as well.
  f.tray.lookups_cause = t.lookups_cause;
  f.tray.part_unreachable_since = t.part_unreachable_since;
  f.tray.captive_since = t.captive_since;
  f.tray.router_blocked = t.router_blocked;
  f.tray.internet_blocked = t.internet_blocked;
  f.tray.router_unprobed = t.router_unprobed;
  f.tray.updated = t.updated;
  f.notices = a.notices;
  const live::LiveUpload& u = a.upload;
  f.upload =
      LiveUpload{u.enrolled, u.sink, u.queue_len, u.revoked, u.too_old, u.unreachable, u.dropped_lines, u.removed};
  return f;
}

// The agent's own files read whole, to what its strict reader gives them.
TEST(PanelLive, TheAgentsSnapshotsReadAsTheStrictReaderReadsThem) {
  // One file with many sections and one with few, so both the translation of values and the
  // handling of absent sections are compared.
  for (const char* name : {"live-full.json", "live-minimal.json"}) {
    SCOPED_TRACE(name);
    const std::string text = slurp(std::filesystem::path(TOLVARAN_LIVE_GOLDEN) / name);
    // The strict reader takes the text directly, while the panel's reading goes through a file on
    // disk. If the strict reader refuses the text, the test stops, as there is nothing to compare
    // with.
    auto strict = live::LiveFile::read(text);
    ASSERT_TRUE(strict) << strict.error().text();
    auto panel = read_text(text);
    ASSERT_TRUE(panel);
    EXPECT_EQ(*panel, as_the_panel_has_it(*strict));
  }
  // The comparison above relies on as_the_panel_has_it. These fixed values come from the agent's
  // file itself, so a mistake made alike in the reader and in the translation still shows.
  auto full = read_text(slurp(std::filesystem::path(TOLVARAN_LIVE_GOLDEN) / "live-full.json"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tray.index, 91);
  EXPECT_EQ(full->tray.band, "excellent");
  ASSERT_TRUE(full->route);
  EXPECT_EQ(full->route->kind, "wifi");
  EXPECT_EQ(full->content.outcome->result, "done");
}

// A link is given out only when its scheme and host are those of the upload sink. The enrolled
// flag stays false throughout, so the sink alone decides here.
TEST(PanelLive, TheDashboardLinkOnlyOnTheSinksOwnOrigin) {
  LiveFile file;
  EXPECT_EQ(dashboard_url(file), std::nullopt);
  file.tray.dashboard_url = "https://sink.example/d/abc";
  EXPECT_EQ(dashboard_url(file), std::nullopt);  // not enrolled: no sink to check against
  file.upload.sink = "https://sink.example";
  EXPECT_EQ(dashboard_url(file), "https://sink.example/d/abc");

  // Capturing starts here, so the final check covers the two refusals that follow: a link that
  // does not match is dropped without a log record.
  log::Capture capture;
  file.tray.dashboard_url = "https://elsewhere.example/d/abc";
  EXPECT_EQ(dashboard_url(file), std::nullopt);
  // The host is right and only the scheme differs, which is enough to refuse the link.
  file.tray.dashboard_url = "http://sink.example/d/abc";
  EXPECT_EQ(dashboard_url(file), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace tolvaran::panel::view
