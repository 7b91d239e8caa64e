/*
 * Tests the record of the agent's state that is kept in live.json, from its exact bytes to the
 * ways of reading it back. The strict reader gives the whole record or an error; the lenient one
 * gives a Snapshot that keeps the members it could read and can tell which those were. A filled
 * record and a freshly started one go through the golden files and both readers, so a new member
 * is covered once it is set in full_pass and in the golden files. Further tests write the file
 * into temporary folders to check its mode, failed writes and reading during rewriting.
 */
#include "tolvaran/core/live/live_file.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::live {
namespace {

using test_support::slurp;
using test_support::TempDir;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::filesystem::path golden(std::string_view name) { return std::filesystem::path(TOLVARAN_FILES_GOLDEN_DIR) / name; }

// One figure sets the others at fixed distances, so each field has a known value: a p50 of 20
// gives a p75 of 21, a p95 of 22 and a max of 23.
Stats stats(std::uint64_t count, double p50) {
  Stats s;
  s.count = count;
  s.loss = 0.0;
  s.p50 = p50;
  s.p75 = p50 + 1;
  s.p95 = p50 + 2;
  s.jitter = 0.5;
  s.last = p50;
  s.max = p50 + 3;
  return s;
}

// A pass that fills every member, optional ones included.
LiveFile full_pass() {
  // The half second shows that the time keeps its fraction in the file.
  LiveFile f = LiveFile::start(1700000000.5);
  f.route = LiveRoute{"wlan0", platform::IfaceKind::wifi, "192.168.1.1", "fp1", wire::NetworkKind::private_};
  wire::Vpn vpn;
  vpn.iface = "wg0";
  vpn.via = {"icmp-1"};
  vpn.probed = 3;
  vpn.since = 1699999000;
  f.vpn = LiveVpn{vpn, "NL", "Amsterdam"};
  f.local = stats(60, 2.5);
  f.local_loss = score::LocalLoss{0.01, score::LossBand::warn, 9, 0.02, 0.01};
  f.edge = stats(58, 8.0);
  f.internet = stats(120, 20.0);
  f.wan = stats(60, 17.5);
  f.edge_legs = LiveEdgeLegs{stats(58, 5.5), stats(58, 12.0)};
  f.lag = 22.3;
  f.scored_lag = 21.0;
  f.scored_from = ScoredFrom{60.0, stats(240, 19.5)};
  f.lag_band = score::LagBand{20.0, 22.3, 25.0};
  f.lag_icmp = 19.9;
  f.responsiveness = 94.2;
  f.pressure = score::Pressure{score::PressureState::clear, 3.5, score::PressureSource::probes};
  f.inflation = 1.2;
  // The first instrument has all its figures and the second leaves four empty, so the golden file
  // shows both forms.
  f.instruments = {LiveInstrument{"icmp-1", bench::Kind::icmp, "1.1.1.1", true, false, 19.0, 24.0, 0.4, 0.0, 600},
                   LiveInstrument{"dns-1", bench::Kind::dns_common, "common", false, true, {}, {}, {}, {}, 0}};
  f.observed = {{"http-obs", stats(10, 40.0)}};
  f.blocked = {LiveBlocked{"icmp-2", "9.9.9.9", "sends refused", 1699999990.0}};
  f.reach = LiveReach{probe::reach::Verdict::open, false, 1699999900};
  f.rates = {1250.5, 800.0};
  f.packet_rates = {12.0, 9.0};
  f.own_traffic = LiveOwnTraffic{12.0,  0.5,   0.1,   100.0, 20.0, 1699990000.0, 0.005, 0.005,
                                 false, false, score::OwnLevel::quiet, {}};
  f.loaded = true;
  f.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  f.link.rssi_dbm = -55;
  f.update = update::UpdateNotice{"0.2.0", "https://sink.example/updates/a.tar.gz", "ab", {}, {}, 1699000000};
  f.content.last_ts = 1699990000;
  f.content.last_down_mbps = 100.0;
  f.content.last_up_mbps = 20.0;
  f.content.score = 80.0;
  f.content.samples = 3;
  f.content.scored = true;
  f.content.waiting_since = 1699999999.0;
  f.content.asked = 1699999998.0;
  f.content.waiting_for = CheckWait::settling;
  f.content.outcome = LiveCheckOutcome{1699990000.0, 1699990050.0, json::OpenWord<CheckResult>("done")};
  f.probe_config_version = 7;
  f.tray.enrolled = true;
  f.tray.device_id = "dev-1";
  f.tray.index = 91;
  f.tray.band = score::Band::excellent;
  f.tray.verdict = "All good";
  f.tray.verdict_long = "Your connection is working well.";
  f.tray.tooltip = "Tolvaran: 91";
  f.tray.lookups_failing_since = 1699999000.0;
  f.tray.lookups_cause = probe::dns_check::Finding{probe::dns_check::Cause::silent,
                                                   IpAddr::v4(192, 168, 1, 1),
                                                   {IpAddr::v4(1, 1, 1, 1), IpAddr::v4(9, 9, 9, 9)},
                                                   probe::dns_check::Whose::router,
                                                   {},
                                                   1699999100.0};
  f.tray.lines = {"Router 2 ms", "Internet 20 ms"};
  f.tray.router_unprobed = true;
  f.notifications = {"Outage over", "Wi-Fi weak"};
  f.upload.enrolled = true;
  f.upload.device_id = "dev-1";
  f.upload.sink = "https://sink.example";
  f.upload.queue_len = 4;
  f.upload.failures = 4;
  f.upload.failing_since = 1700000000;
  // Made from the same time and count as the failing_since and failures above; change them
  // together or the record contradicts itself.
  f.upload.unreachable = unreachable_since_text(1700000000, 4);
  return f;
}

TEST(LiveFile, FullAndMinimalPassesMatchTheirGoldenFiles) {
  // The golden files end with a line end that to_json does not write, hence the one added here.
  EXPECT_EQ(full_pass().to_json() + "\n", slurp(golden("live-full.json")));
  EXPECT_EQ(LiveFile::start(1700000000.0).to_json() + "\n", slurp(golden("live-minimal.json")));
}

// A program without the core reads the agent's version from the same bytes, and nothing else.
TEST(LiveFile, TheVersionAloneReadsFromAnyObjectThatCarriesIt) {
  EXPECT_EQ(live_version::Version::read(full_pass().to_json()).value().agent_version, full_pass().version.agent_version);
  // The time in this text would not read as a number, but the version reader does not look at it.
  EXPECT_EQ(live_version::Version::read(R"({"agent_version":"0.2.0","t":"not a time"})").value().agent_version, "0.2.0");
  EXPECT_EQ(live_version::Version::read(R"({"t":1})").error().text(), "missing field `agent_version`");
  // A number, an array, a cut-off text and a null each fail, so a version is returned only when it
  // is a string inside a whole object.
  for (std::string_view bad : {R"({"agent_version":2})", R"(["0.2.0"])", "{", R"({"agent_version":null})"}) {
    EXPECT_FALSE(live_version::Version::read(bad).has_value()) << bad;
  }
}

TEST(LiveFile, ReadsBackToTheSameRecordAndBytes) {
  for (const LiveFile& f : {full_pass(), LiveFile::start(1700000000.0)}) {
    auto back = LiveFile::read(f.to_json());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f);
    // The bytes are compared as well as the records, so a member that operator== passed over would
    // still show.
    EXPECT_EQ(back->to_json(), f.to_json());
  }
}

TEST(LiveFile, NonFiniteFiguresAreNullEverywhere) {
  LiveFile f = LiveFile::start(1700000000.0);
  // JSON has no way to write NaN or infinity, so a figure that is not finite has to become null
  // for the file to stay readable. In a pair, each null keeps its place.
  f.rates = {nan, std::numeric_limits<double>::infinity()};
  f.lag = nan;
  f.local.p50 = nan;
  const std::string text = f.to_json();
  EXPECT_NE(text.find("\"rates\":[null,null]"), std::string::npos);
  EXPECT_NE(text.find("\"lag\":null"), std::string::npos);
  EXPECT_NE(text.find("\"p50\":null"), std::string::npos);
  // The checks above cover only the members set here; these look for a bare nan or inf after any
  // name in the text.
  EXPECT_EQ(text.find(":nan"), std::string::npos);
  EXPECT_EQ(text.find(":inf"), std::string::npos);
}

TEST(LiveFile, RatesArePairsOfTwo) {
  // A pair always has two places, and a figure that is not known is written as null. One entry
  // alone leaves open which of the two it is, so it is refused.
  EXPECT_FALSE(LiveFile::read(R"({"rates":[1]})"));
  auto pair = RatePair::from_json(*json::parse("[null,2.5]"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (RatePair{std::nullopt, 2.5}));
}

TEST(LiveFile, NotificationsHoldTheNewestFiveNewestFirst) {
  std::vector<std::string> titles;
  for (int i = 0; i < 32; ++i) titles.push_back("t" + std::to_string(i));
  // The titles come in oldest first. Of the 32, the last five are t27 to t31, and they are
  // returned in reverse.
  EXPECT_EQ(newest_titles(titles), (std::vector<std::string>{"t31", "t30", "t29", "t28", "t27"}));
  // With fewer than five titles all are returned, still turned round.
  EXPECT_EQ(newest_titles({"a", "b"}), (std::vector<std::string>{"b", "a"}));
}

TEST(LiveFile, UnreachableSinceText) {
  struct Case {
    std::int64_t at;
    std::uint32_t failures;
    std::string_view text;
  };
  // Only the time of day counts, taken from seconds since the epoch. 1700000000 is 80000 s into
  // its day, which is 22:13:20. Times before the epoch must count back from midnight: -60 is 23:59
  // of the day before, and the smallest 64-bit value lands 30592 s into its day, at 08:29, without
  // overflowing on the way.
  for (const Case& c : {Case{1700000000, 4, "sink unreachable since 22:13 UTC (4 failed uploads)"},
                        Case{0, 0, "sink unreachable since 00:00 UTC (0 failed uploads)"},
                        Case{-60, 5, "sink unreachable since 23:59 UTC (5 failed uploads)"},
                        Case{std::numeric_limits<std::int64_t>::min(), 9, "sink unreachable since 08:29 UTC (9 failed uploads)"}}) {
    EXPECT_EQ(unreachable_since_text(c.at, c.failures), c.text) << c.at;
  }
}

TEST(LiveFile, WrittenCompactWithMode0600) {
  TempDir dir;
  const LiveFile f = full_pass();
  ASSERT_TRUE(write(StateDir(dir.path()), f));
  // The file holds the bytes of to_json and nothing after them, not even a line end.
  EXPECT_EQ(slurp(dir.path() / "live.json"), f.to_json());
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "live.json").c_str(), &st), 0);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LiveFile, AFailedWriteReportsFalse) {
  TempDir dir;
  // The folder does not exist, and write reports the failure instead of making it.
  EXPECT_FALSE(write(StateDir(dir.path() / "missing"), LiveFile::start(1.0)));
}

// A reader that parses the file again and again while it is rewritten never sees a torn or
// missing file, and no temporary file is left behind.
TEST(LiveFile, ReadersNeverSeeATornFile) {
  TempDir dir;
  LiveFile f = full_pass();
  // Written once before the thread starts, so the reader finds a file from its first round on and
  // a missing one always counts as bad.
  ASSERT_TRUE(write(StateDir(dir.path()), f));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The thread changes its own copy, so apart from the folder the two threads share only the
    // done flag.
    LiveFile g = f;
    for (int i = 0; !done.load(); ++i) {
      g.t = 1700000000.0 + i;
      // Alternate long and short documents so a torn read could not pass for a whole one.
      g.tray.lines.assign(static_cast<std::size_t>(i % 2) * 40, "a line of the status item");
      write(StateDir(dir.path()), g);
    }
  });
  int bad = 0;
  // Failures are counted, not asserted: an ASSERT would return while the thread is still joinable,
  // and destroying it then ends the whole program.
  for (int i = 0; i < 10000; ++i) {
    auto bytes = statefile::read_state_bytes(dir.path() / "live.json");
    if (!bytes || !LiveFile::read(*bytes)) ++bad;
  }
  done.store(true);
  // The writer has to be finished before the folder is listed, or a temporary file still in use
  // would be counted as one left behind.
  writer.join();
  EXPECT_EQ(bad, 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// ---- the lenient reading of the commands, the reports and the assistant ----

Snapshot lenient(std::string_view text) {
  // The text has to be valid JSON, since only members may be unreadable here. The check is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value, so an empty
  // Snapshot is returned after a failure.
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? Snapshot::read(*v) : Snapshot{};
}

// Each case: a member that does not read is left at its start value, and only it.
TEST(LiveSnapshot, AMemberThatDoesNotReadIsDroppedNotTheFile) {
  struct Case {
    std::string_view text;
    std::function<void(const Snapshot&)> check;
  };
  // Each text goes with the checks on what was read from it. Besides bad members they cover texts
  // that are not objects, which give a record of start values, and a name that appears twice,
  // where the first value stands.
  const Case cases[] = {
      {"{}", [](const Snapshot& s) {
         EXPECT_EQ(s.file, LiveFile{});
         // The record alone cannot say whether a member was in the text or kept its start value;
         // has tells the two apart.
         EXPECT_FALSE(s.has(&LiveFile::t));
       }},
      {"[1,2]", [](const Snapshot& s) { EXPECT_EQ(s.file, LiveFile{}); }},
      {"null", [](const Snapshot& s) { EXPECT_FALSE(s.has(&LiveFile::paused)); }},
      {R"({"t":0,"paused":true})", [](const Snapshot& s) {
         // A time of 0 counts as read, because has goes by the reading and not by the value.
         EXPECT_TRUE(s.has(&LiveFile::t));
         EXPECT_TRUE(s.file.paused);
       }},
      {R"({"t":"1700000000","paused":"yes","loaded":true})", [](const Snapshot& s) {
         // Nothing is converted: digits in quotes are not a number and "yes" is not a bool, while
         // the sound member beside them is kept.
         EXPECT_FALSE(s.has(&LiveFile::t));
         EXPECT_FALSE(s.has(&LiveFile::paused));
         EXPECT_FALSE(s.file.paused);
         EXPECT_TRUE(s.file.loaded);
       }},
      // A word of a newer agent: the state keeps it; a word outside a table is dropped.
      {R"({"state":"dancing","route":{"iface":"en0","kind":"carrier-pigeon","network_kind":"tether"}})",
       [](const Snapshot& s) {
         EXPECT_EQ(s.file.state.word(), "dancing");
         ASSERT_TRUE(s.file.route);
         EXPECT_EQ(s.file.route->iface, "en0");
         // The unknown kind becomes other and does not take the iface and network_kind of the same
         // route with it.
         EXPECT_EQ(s.file.route->kind, platform::IfaceKind::other);
         EXPECT_EQ(s.file.route->network_kind, wire::NetworkKind::tether);
       }},
      {R"({"link":null,"route":null,"edge":null})", [](const Snapshot& s) {
         // Null counts as not read. A link then keeps its start value, while the optional route
         // and edge stay empty.
         EXPECT_FALSE(s.has(&LiveFile::link));
         EXPECT_EQ(s.file.link, LiveFile{}.link);
         EXPECT_FALSE(s.file.route);
         EXPECT_FALSE(s.file.edge);
       }},
      {R"({"link":{"rssi_dbm":-60}})", [](const Snapshot& s) { EXPECT_FALSE(s.has(&LiveFile::link)); }},
      {R"({"link":{"kind":"wifi","band_mhz":5180}})", [](const Snapshot& s) {
         // A link needs its kind: the case before this one, with only a signal strength, loses the
         // whole link, and this one is kept.
         EXPECT_TRUE(s.has(&LiveFile::link));
         EXPECT_EQ(s.file.link.band_mhz, 5180u);
       }},
      {R"({"vpn":{"iface":"wg0","probed":null}})", [](const Snapshot& s) {
         // The iface is enough for a sighting; the null count and the absent members stay at zero
         // or empty.
         ASSERT_TRUE(s.file.vpn);
         EXPECT_EQ(s.file.vpn->sighting.iface, "wg0");
         EXPECT_EQ(s.file.vpn->sighting.probed, 0u);
         EXPECT_EQ(s.file.vpn->sighting.since, 0);
         EXPECT_TRUE(s.file.vpn->sighting.via.empty());
         EXPECT_FALSE(s.has(&LiveFile::vpn, &LiveVpn::country));
       }},
      {R"({"vpn":{"iface":"wg0","type":"carrier-pigeon","scope":"partial","since":12.5}})", [](const Snapshot& s) {
         ASSERT_TRUE(s.file.vpn);
         // The unknown type falls back to tunnel, while the known scope next to it is kept.
         EXPECT_EQ(s.file.vpn->sighting.type, vpn::TunnelType::tunnel);
         EXPECT_EQ(s.file.vpn->sighting.scope, vpn::Scope::partial);
         // The time has to be a whole number, so 12.5 is dropped and not cut to 12.
         EXPECT_EQ(s.file.vpn->sighting.since, 0);
       }},
      {R"({"vpn":7})", [](const Snapshot& s) { EXPECT_FALSE(s.file.vpn); }},
      {R"({"tray":{"index":87.0,"verdict":"Good","lines":["a",5,"b"],"router_blocked":false}})",
       [](const Snapshot& s) {
         // An index written as 87.0 is not taken as the whole number 87, so it stays empty and the
         // rest of the tray is read.
         EXPECT_FALSE(s.file.tray.index);
         EXPECT_EQ(s.file.tray.verdict, "Good");
         // An entry that is not text becomes an empty line, so the lines after it keep their
         // places.
         EXPECT_EQ(s.file.tray.lines, (std::vector<std::string>{"a", "", "b"}));
         EXPECT_FALSE(s.file.tray.router_blocked);
       }},
      {R"({"tray":null,"upload":{"queue_len":3.5,"enrolled":true,"failures":-1,"revoked":false}})",
       [](const Snapshot& s) {
         // A null tray gives the start tray, and the upload beside it is still read.
         EXPECT_EQ(s.file.tray, LiveTray{});
         EXPECT_TRUE(s.file.upload.enrolled);
         // Neither a fraction nor a negative number is taken as a count.
         EXPECT_FALSE(s.has(&LiveFile::upload, &LiveUpload::queue_len));
         EXPECT_FALSE(s.has(&LiveFile::upload, &LiveUpload::failures));
         // The text says revoked is false; has answers whether it was read, not whether it is
         // true.
         EXPECT_TRUE(s.has(&LiveFile::upload, &LiveUpload::revoked));
         EXPECT_TRUE(s.has(&LiveFile::upload, &LiveUpload::enrolled));
       }},
      // Strict parts read whole or not at all.
      {R"({"notices":{"outages":true},"edge_legs":{"isp":{"count":1}},"scored_from":{"window_s":30},"paused":true})",
       [](const Snapshot& s) {
         EXPECT_FALSE(s.file.notices);
         EXPECT_FALSE(s.file.edge_legs);
         EXPECT_FALSE(s.file.scored_from);
         EXPECT_TRUE(s.file.paused);
       }},
      {R"({"local":[1,2],"internet":{"count":5,"p50":20}})", [](const Snapshot& s) {
         // An array where an object belongs is dropped whole, but an object with only some of its
         // figures is kept, as internet shows below.
         EXPECT_EQ(s.file.local, Stats{});
         EXPECT_FALSE(s.has(&LiveFile::local));
         EXPECT_EQ(s.file.internet.count, 5u);
       }},
      {R"({"paused":true,"paused":false})", [](const Snapshot& s) { EXPECT_TRUE(s.file.paused); }},
      {R"({"blocked":[{"key":"k"},7,{"key":"j","reason":3,"since":12}]})", [](const Snapshot& s) {
         // The 7 is no object, yet it still takes up a place as an entry of start values, so the
         // list keeps its length and order.
         ASSERT_EQ(s.file.blocked.size(), 3u);
         EXPECT_EQ(s.file.blocked[0].key, "k");
         EXPECT_FALSE(s.file.blocked[0].reason);
         EXPECT_EQ(s.file.blocked[1], LiveBlocked{});
         EXPECT_EQ(s.file.blocked[2].key, "j");
         // The reason is dropped for being a number, without loss to the key and time of the same
         // entry.
         EXPECT_FALSE(s.file.blocked[2].reason);
         EXPECT_EQ(s.file.blocked[2].since, 12.0);
       }},
      {R"({"blocked":{}})", [](const Snapshot& s) {
         // An object is not read as an empty list: both give no entries, but only a list that was
         // read makes has true.
         EXPECT_FALSE(s.has(&LiveFile::blocked));
         EXPECT_TRUE(s.file.blocked.empty());
       }},
      // An agent a version ahead: members it adds are skipped, words it adds dropped alone, but the
      // words of the check's phase and outcome kept as they are.
      {R"({"agent_version":"9.9.9","spec_version":"9.0.0","future":{"x":[1,{"y":null}]},)"
       R"("content":{"running":true,"phase":"warming-up","outcome":{"result":"rained-off","at":5}},)"
       R"("own_traffic":{"level":"flooded","down_mbps":12.5}})",
       [](const Snapshot& s) {
         EXPECT_EQ(s.file.version.agent_version, "9.9.9");
         EXPECT_TRUE(s.file.content.running);
         ASSERT_TRUE(s.file.content.phase);
         EXPECT_EQ(s.file.content.phase->word(), "warming-up");
         ASSERT_TRUE(s.file.content.outcome);
         EXPECT_EQ(s.file.content.outcome->result.word(), "rained-off");
         EXPECT_EQ(s.file.content.outcome->at, 5.0);
         ASSERT_TRUE(s.file.own_traffic);
         // The level cannot hold a word outside its table, so it stays at quiet, whereas the phase
         // and result above keep theirs.
         EXPECT_EQ(s.file.own_traffic->level, score::OwnLevel::quiet);
         EXPECT_EQ(s.file.own_traffic->down_mbps, 12.5);
         // Members can be asked for inside an optional part too: down_mbps was in the text and
         // up_mbps was not.
         EXPECT_FALSE(s.has(&LiveFile::own_traffic, &LiveOwnTraffic::up_mbps));
       }},
      // And one behind: what it lacks stays at its start value.
      {R"({"t":1600000000.5,"agent_version":"0.0.9","state":"ok","tray":{"verdict":"Good"}})", [](const Snapshot& s) {
         EXPECT_EQ(s.file.t, 1600000000.5);
         EXPECT_EQ(s.file.state, StateWord::ok);
         EXPECT_EQ(s.file.upload, LiveUpload{});
         EXPECT_FALSE(s.file.notices);
       }},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, since the checks stand in lambdas far from this
    // loop.
    SCOPED_TRACE(c.text);
    const Snapshot s = lenient(c.text);
    // An ASSERT that fails inside check leaves only that lambda, so the steps below still run for
    // the case.
    c.check(s);
    // Whatever it read, the record writes a snapshot the strict reader takes back as it stands.
    auto back = LiveFile::read(s.file.to_json());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s.file);
    EXPECT_EQ(back->to_json(), s.file.to_json());
  }
}

// What the agent writes reads to the record the strict reader gives, every member counted.
TEST(LiveSnapshot, TheAgentsOwnFilesReadAsTheStrictReaderReadsThem) {
  for (const LiveFile& f : {full_pass(), LiveFile::start(1700000000.0)}) {
    const Snapshot s = lenient(f.to_json());
    EXPECT_EQ(s.file, f);
    EXPECT_EQ(s.file.to_json(), f.to_json());
    EXPECT_TRUE(s.has(&LiveFile::t));
    EXPECT_TRUE(s.has(&LiveFile::link));
    EXPECT_TRUE(s.has(&LiveFile::blocked));
    // Neither record sets too_old, so its being read shows that the writer puts out this member at
    // its start value as well.
    EXPECT_TRUE(s.has(&LiveFile::upload, &LiveUpload::too_old));
  }
  // Outside the reading the scope is gone: the strict reader still refuses.
  EXPECT_FALSE(LiveFile::read(R"({"tray":{"index":87.0}})"));
  // A scope left active would let later strict reads in the same program drop members where they
  // should refuse.
  EXPECT_FALSE(json::DroppedMembers::active());
}

// The check's phase and what it waits for keep any word, as the outcome's result does, so a reader
// can pass a newer agent's word on as text; every reader takes them alike.
TEST(LiveFile, TheChecksWordsAreOpen) {
  // In the raw string \n is the JSON escape, so the word holds a real line feed. The writer has to
  // escape it again, or the strict read below would fail.
  const Snapshot s = lenient(R"({"content":{"running":true,"phase":"upload\n","waiting_for":"tea-break"}})");
  ASSERT_TRUE(s.file.content.phase);
  EXPECT_EQ(s.file.content.phase->word(), "upload\n");
  // known tells a word of this version from one that is only passed on as text.
  EXPECT_FALSE(s.file.content.phase->known());
  ASSERT_TRUE(s.file.content.waiting_for);
  EXPECT_EQ(s.file.content.waiting_for->word(), "tea-break");
  auto strict = LiveFile::read(s.file.to_json());
  ASSERT_TRUE(strict) << strict.error().text();
  EXPECT_EQ(strict->to_json(), s.file.to_json());

}

TEST(LiveSnapshot, ReadFromTheStateFolderOrWhyNot) {
  TempDir dir;
  const StateDir state(dir.path());
  // A folder without the file and a file that is not JSON give different errors, so a caller can
  // tell an absent snapshot from a damaged one.
  EXPECT_EQ(read_snapshot(state).error(), Unread::missing);
  test_support::put_file(dir.path() / "live.json", "{not json");
  EXPECT_EQ(read_snapshot(state).error(), Unread::not_json);
  // Once the text is JSON the snapshot is returned, even with members that do not read: the quoted
  // index is dropped and the time is kept.
  test_support::put_file(dir.path() / "live.json", R"({"t":5,"tray":{"index":"91"}})");
  auto s = read_snapshot(state);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file.t, 5.0);
  EXPECT_FALSE(s->file.tray.index);
}

}  // namespace
}  // namespace tolvaran::live
