/*
 * Drives the logic that tells a partial loss of reach from a whole one. Samples are condensed by
 * Destination::of into a summary per destination, and PartWatch::observe takes those summaries
 * with the network's name and the time, and returns the episodes that opened or closed. Upload
 * results reach the watch separately through note_upload, after upload_reach has sorted the
 * client's errors. The watch remembers what it saw between calls, so the order and the times of
 * the calls decide the outcome. Times are passed in as numbers, which lets a test span minutes
 * without waiting.
 */
#include "tolvaran/core/wire/partial.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "tolvaran/build_constants.hpp"
#include "support/loopback_sink.hpp"
#include "tolvaran/core/wire/client.hpp"

namespace tolvaran::partial {
namespace {

using namespace std::chrono_literals;
using series::Sample;
using wire::WireError;

// 12:00:00 of some day, as the wall clock reads it.
constexpr double noon = 1700049600.0;

TEST(PartialGroups, GroupOf) {
  struct Case {
    std::string_view key;
    bench::Kind kind;
    std::string_view target;
    std::optional<Group> want;
  };
  const Case cases[] = {
      {"dns-system", bench::Kind::dns, "1.1.1.1", std::nullopt},
      {"dns-common", bench::Kind::dns_common, "dns.google", std::nullopt},
      {"http-far-eu", bench::Kind::http, "1.1.1.1", Group::far()},
      {"icmp-far-us", bench::Kind::icmp, "example.net", Group::far()},
      {"tcp-far-us", bench::Kind::tcp, "example.net", Group::of_host("example.net")},
      {"icmp-anchor", bench::Kind::icmp, "1.1.1.1", Group::first_resolver()},
      {"tcp-cf", bench::Kind::tcp, "1.0.0.1", Group::first_resolver()},
      {"quic-cf", bench::Kind::quic, " One.One.One.One.. ", Group::first_resolver()},
      {"tcp-google", bench::Kind::tcp, "dns.google", Group::second_resolver()},
      {"icmp-google", bench::Kind::icmp, "8.8.8.8.", Group::second_resolver()},
      {"icmp-other", bench::Kind::icmp, "8.8.4.4", Group::of_host("8.8.4.4")},
      {"http-isp", bench::Kind::http, "\tSpeed.Example.NET.\n", Group::of_host("speed.example.net")},
  };
  for (const Case& c : cases) EXPECT_EQ(group_of(c.key, c.kind, c.target), c.want) << c.key;
  // of_host takes the text as it is. The lowering of case seen in the table happens in group_of,
  // so a caller that builds a group directly must pass the lowered form.
  EXPECT_NE(Group::of_host("a"), Group::of_host("A"));
  EXPECT_EQ(network_name(Episode::far), "the service and the far target");
}

Sample ok(double at) { return Sample{12.5, at, false}; }
// A missing value is what marks a sample as lost.
Sample lost(double at) { return Sample{std::nullopt, at, false}; }

TEST(PartialDestinations, BuiltFromSamples) {
  const double now = noon;
  // In order of time, with the newest last. The sample 300 s back is there to fall outside the
  // recent window.
  const std::vector<Sample> samples{ok(now - 300), lost(now - 50), ok(now - 20), lost(now - 5), ok(now + 3)};
  const Destination d = Destination::of(Group::far(), "icmp-far-a", false, true, samples, now);
  // The sample 3 s ahead is past now + 1 s: neither newest nor recent.
  EXPECT_EQ(d.latest_at, now - 5);
  EXPECT_EQ(d.latest_ok, false);
  EXPECT_EQ(d.previous_at, now - 20);
  EXPECT_EQ(d.previous_ok, true);
  // Counts the samples at 50, 20 and 5 s back.
  EXPECT_EQ(d.recent, 3u);
  EXPECT_TRUE(d.recent_ok);

  const Destination none = Destination::of(Group::far(), "x", false, true, {}, now);
  // Checks that there is no value at all, which differs from the false expected above for a newest
  // sample that was lost.
  EXPECT_FALSE(none.latest_ok);
  EXPECT_FALSE(none.previous_ok);
  EXPECT_EQ(none.recent, 0u);
  // Without samples a destination is neither failed nor answering: no data is not taken for
  // silence.
  EXPECT_FALSE(none.failed(now));
  EXPECT_FALSE(none.ok_now(now));
}

TEST(PartialDestinations, OkNowAndFailed) {
  const double now = noon;
  struct Case {
    const char* what;
    bool slow;
    std::vector<Sample> samples;
    bool ok_now, failed;
  };
  // HTTP destinations are judged by their newest two samples: one loss is not a failure, two are,
  // and a newest sample 140 s old says nothing either way. The others are judged by the last
  // minute: it takes three losses without a reply to fail, and one reply is enough to count as
  // answering even if the newest sample was lost. Several cases are neither, so callers must not
  // treat one flag as the opposite of the other.
  const Case cases[] = {
      {"http: newest failed, the one before answered", true, {ok(now - 70), lost(now - 10)}, false, false},
      {"http: newest two failed", true, {lost(now - 70), lost(now - 10)}, false, true},
      {"http: newest two failed, stale", true, {lost(now - 200), lost(now - 140)}, false, false},
      {"http: newest answered", true, {lost(now - 70), ok(now - 10)}, true, false},
      {"http: newest answered, stale", true, {ok(now - 140)}, false, false},
      {"tcp: two lost in the last minute", false, {lost(now - 20), lost(now - 10)}, false, false},
      {"tcp: three lost in the last minute", false, {ok(now - 90), lost(now - 30), lost(now - 20), lost(now - 10)},
       false, true},
      {"tcp: one reply among losses", false, {lost(now - 30), ok(now - 20), lost(now - 10)}, true, false},
  };
  for (const Case& c : cases) {
    const Destination d = Destination::of(Group::far(), "k", c.slow, true, c.samples, now);
    EXPECT_EQ(d.ok_now(now), c.ok_now) << c.what;
    EXPECT_EQ(d.failed(now), c.failed) << c.what;
  }
}

// A non-HTTP destination that answers at `now`, or one that has lost its last minute.
Destination answering(Group g, std::string key, double now, bool scored = true) {
  return Destination::of(std::move(g), std::move(key), false, scored, std::vector{ok(now - 2), ok(now - 1)}, now);
}
Destination silent(Group g, std::string key, double now, bool scored = true) {
  // Three losses inside the last minute are the fewest that the table above shows as failed. The
  // reply 90 s back is too old to count as recent.
  return Destination::of(std::move(g), std::move(key), false, scored,
                         std::vector{ok(now - 90), lost(now - 30), lost(now - 20), lost(now - 10)}, now);
}

// The far destinations and the sink: the far target answered at first, the sink took an upload,
// then the far target went silent and two uploads failed to connect, while another scored
// destination kept answering.
struct FarScene {
  PartWatch watch;
  std::optional<std::string> net = "net-a";
  // Minus infinity stands for an away watch that settled long ago, so look judges from its first
  // call unless a test sets a later time.
  double settled = -INFINITY;

  // One look at the time now: the far target answers or is silent as asked, and the second
  // destination answers throughout.
  std::vector<PartChange> look(double now, bool far_answers) {
    const std::vector<Destination> ds{
        far_answers ? answering(Group::far(), "icmp-far-a", now) : silent(Group::far(), "icmp-far-a", now),
        answering(Group::of_host("speed.example.net"), "tcp-isp", now),
    };
    // The last argument says whether to judge at all, here once the settled time has come. The one
    // before it is the hold, which is off.
    return watch.observe(net, ds, now, settled, false, settled <= now);
  }
  // Up to the second failed upload; the watch started afresh at 12:00:10.
  void lead_up() {
    // A failed ASSERT leaves lead_up but not the test that called it, which then goes on with a
    // scene half built.
    ASSERT_TRUE(look(noon + 10, true).empty());
    // Needed for the case to open later: failed uploads count for nothing on a network where the
    // sink was never reached.
    watch.note_upload(net, UploadReach::reached, noon + 11);
    ASSERT_TRUE(look(noon + 20, false).empty());
    watch.note_upload(net, UploadReach::unreachable, noon + 24);
    ASSERT_TRUE(look(noon + 25, false).empty());  // one failed upload is not enough
    // An unknown result between the two failures neither counts as one nor sets the count back;
    // the next failure still makes two.
    watch.note_upload(net, UploadReach::unknown, noon + 26);
    watch.note_upload(net, UploadReach::unreachable, noon + 28);
  }
};

TEST(PartWatch, FarDestinationsAndTheSinkSilentOpenAnEpisode) {
  FarScene s;
  s.lead_up();
  EXPECT_EQ(s.watch.quiet_since(), noon + 10);
  // Found at 12:00:30 but dated back to 12:00:10, when the watch started, since that is less than
  // a minute ago.
  EXPECT_EQ(s.look(noon + 30, false), (std::vector<PartChange>{Opened{Episode::far, noon + 10}}));
  EXPECT_EQ(s.watch.open(), Episode::far);
  EXPECT_TRUE(s.look(noon + 31, false).empty());  // stays open

  // An upload that reaches the sink closes it at the next look.
  s.watch.note_upload(s.net, UploadReach::reached, noon + 40);
  // The end is the time of the look, 41 s past, not that of the upload, 40 s past. The far target
  // is still silent, so the upload alone closes the episode.
  EXPECT_EQ(s.look(noon + 41, false), (std::vector<PartChange>{Closed{noon + 41}}));
  EXPECT_FALSE(s.watch.open());
}

TEST(PartWatch, TheStartOfAnEpisode) {
  struct Case {
    const char* what;
    double settled;
    double found;
    double start;
  };
  // The start is the latest of three times: when the watch started afresh, when the away watch
  // settled, and a minute before now. Found 200 s past noon, these give 10, minus infinity and
  // 140, so 140 wins.
  const Case cases[] = {
      {"not before the watch started afresh", -INFINITY, noon + 30, noon + 10},
      {"not before the away watch settled", noon + 20, noon + 30, noon + 20},
      {"at most a minute back", -INFINITY, noon + 200, noon + 140},
      {"a settled time that is not a number is passed over", NAN, noon + 30, noon + 10},
  };
  for (const Case& c : cases) {
    FarScene s;
    s.lead_up();
    s.settled = c.settled;
    std::vector<Destination> ds{silent(Group::far(), "icmp-far-a", c.found),
                                answering(Group::of_host("h"), "tcp-isp", c.found)};
    // Calls observe directly instead of look, so that judging stays on whatever the settled time
    // is, including the one that is not a number.
    EXPECT_EQ(s.watch.observe(s.net, ds, c.found, c.settled, false, true),
              (std::vector<PartChange>{Opened{Episode::far, c.start}}))
        << c.what;
  }
  // Never after now, even when told to judge before the away watch settled.
  FarScene s;
  s.lead_up();
  std::vector<Destination> ds{silent(Group::far(), "icmp-far-a", noon + 30),
                              answering(Group::of_host("h"), "tcp-isp", noon + 30)};
  // The latest of the three times would be 90 s past noon, which lies ahead of now, so the start
  // is held at 30 s.
  EXPECT_EQ(s.watch.observe(s.net, ds, noon + 30, noon + 90, false, true),
            (std::vector<PartChange>{Opened{Episode::far, noon + 30}}));
}

TEST(PartWatch, AFarEpisodeNeedsItsWholeCase) {
  {  // Not judged before the away watch settled.
    FarScene s;
    s.lead_up();
    // Later than the look at 30 s, so look passes false for judging although the rest of the case
    // is complete.
    s.settled = noon + 40;
    EXPECT_TRUE(s.look(noon + 30, false).empty());
  }
  {  // No other scored destination answers.
    FarScene s;
    s.lead_up();
    // The second destination does answer, but it is not scored, and an unscored one is no proof
    // that the network still works.
    std::vector<Destination> ds{silent(Group::far(), "icmp-far-a", noon + 30),
                                answering(Group::of_host("h"), "http-observed", noon + 30, false)};
    EXPECT_TRUE(s.watch.observe(s.net, ds, noon + 30, -INFINITY, false, true).empty());
  }
  {  // The sink was never reached on this network.
    // Built by hand because lead_up reports an upload that reached the sink, the one thing that
    // must be missing here.
    PartWatch w;
    const std::optional<std::string> net = "n";
    std::vector<Destination> ds{answering(Group::far(), "icmp-far-a", noon),
                                answering(Group::of_host("h"), "tcp-isp", noon)};
    w.observe(net, ds, noon, -INFINITY, false, true);
    w.note_upload(net, UploadReach::unreachable, noon + 1);
    w.note_upload(net, UploadReach::unreachable, noon + 2);
    // Far silent, another scored destination answering, two failed uploads: the same picture that
    // opens an episode when the sink had been reached before.
    ds[0] = silent(Group::far(), "icmp-far-a", noon + 30);
    ds[1] = answering(Group::of_host("h"), "tcp-isp", noon + 30);
    EXPECT_TRUE(w.observe(net, ds, noon + 30, -INFINITY, false, true).empty());
  }
}

TEST(PartWatch, AFarEpisodeClosesWhenNothingAnswersAnyMore) {
  FarScene s;
  s.lead_up();
  ASSERT_EQ(s.look(noon + 30, false).size(), 1u);
  // Both are silent now. With nothing answering, the loss is no longer partial, so the episode
  // ends although neither the far target nor the sink came back.
  std::vector<Destination> ds{silent(Group::far(), "icmp-far-a", noon + 90),
                              silent(Group::of_host("speed.example.net"), "tcp-isp", noon + 90)};
  EXPECT_EQ(s.watch.observe(s.net, ds, noon + 90, -INFINITY, false, true),
            (std::vector<PartChange>{Closed{noon + 90}}));
}

// A resolver destination watched over HTTP that answered within the last minute but lost its
// newest two samples: seen on the network and failed in the same look.
Destination resolver_gone_silent(Group g, std::string key, double now) {
  // Marked as slow, so the two newest losses make it failed, while the reply 50 s back still
  // counts as recent. Three losses in a row from silent() would leave no recent reply.
  return Destination::of(std::move(g), std::move(key), true, true,
                         std::vector{ok(now - 50), lost(now - 30), lost(now - 10)}, now);
}

TEST(PartWatch, OneResolverNetworkSilentWhileTheOtherAnswers) {
  PartWatch w;
  const std::optional<std::string> net = "n";
  const double now = noon + 100;
  // The first look has both networks answering, so that their later silence means something. No
  // upload is reported in this test: an episode of a resolver does not depend on the sink.
  std::vector<Destination> ds{answering(Group::first_resolver(), "icmp-anchor", noon),
                              answering(Group::second_resolver(), "tcp-google", noon)};
  EXPECT_TRUE(w.observe(net, ds, noon, -INFINITY, false, true).empty());

  ds[0] = silent(Group::first_resolver(), "icmp-anchor", now);
  ds[1] = answering(Group::second_resolver(), "tcp-google", now);
  // The watch has run for 100 s, so the limit of one minute sets the start, at 40 s past noon.
  EXPECT_EQ(w.observe(net, ds, now, -INFINITY, false, true), (std::vector<PartChange>{Opened{Episode::first_resolver, now - 60}}));

  ds[0] = silent(Group::first_resolver(), "icmp-anchor", now + 0.5);
  ds[1] = answering(Group::second_resolver(), "tcp-google", now + 0.5);
  EXPECT_TRUE(w.observe(net, ds, now + 0.5, -INFINITY, false, true).empty());  // stays open
  EXPECT_EQ(w.open(), Episode::first_resolver);

  // The other network going silent too ends it: nothing answers, this is no partial reach.
  ds[1] = silent(Group::second_resolver(), "tcp-google", now + 1);
  ds[0] = silent(Group::first_resolver(), "icmp-anchor", now + 1);
  EXPECT_EQ(w.observe(net, ds, now + 1, -INFINITY, false, true), (std::vector<PartChange>{Closed{now + 1}}));
  // And both silent open nothing.
  EXPECT_TRUE(w.observe(net, ds, now + 2, -INFINITY, false, true).empty());
  EXPECT_FALSE(w.open());
}

TEST(PartWatch, ANetworkNeverHeardFromOpensNothing) {
  PartWatch w;
  const std::optional<std::string> net = "n";
  // The first resolver's destination never answered on this network: its silence says nothing.
  std::vector<Destination> ds{silent(Group::first_resolver(), "icmp-anchor", noon),
                              answering(Group::second_resolver(), "tcp-google", noon)};
  EXPECT_TRUE(w.observe(net, ds, noon, -INFINITY, false, true).empty());
  // A second look rules out that the episode was merely late by one call.
  EXPECT_TRUE(w.observe(net, ds, noon + 30, -INFINITY, false, true).empty());
}

TEST(PartWatch, ANetworkChangeClosesBeforeItOpens) {
  PartWatch w;
  std::vector<Destination> ds{answering(Group::first_resolver(), "http-cf", noon),
                              answering(Group::second_resolver(), "tcp-google", noon)};
  w.observe("net-a", ds, noon, -INFINITY, false, true);
  const double now = noon + 120;
  // silent() would not do here. Changing network forgets what was heard before, so the new episode
  // can open at once only if the same look holds a recent reply as well as the failure.
  ds[0] = resolver_gone_silent(Group::first_resolver(), "http-cf", now);
  ds[1] = answering(Group::second_resolver(), "tcp-google", now);
  ASSERT_EQ(w.observe("net-a", ds, now, -INFINITY, false, true).size(), 1u);

  // The same picture on a new network: the old episode closes, a new one opens from now.
  EXPECT_EQ(w.observe("net-b", ds, now + 5, -INFINITY, false, true),
            (std::vector<PartChange>{Closed{now + 5}, Opened{Episode::first_resolver, now + 5}}));
  EXPECT_EQ(w.network(), "net-b");
}

TEST(PartWatch, HoldAndLostSight) {
  FarScene s;
  s.lead_up();
  ASSERT_EQ(s.look(noon + 30, false).size(), 1u);
  // Held: the episode closes and the quiet time moves on.
  std::vector<Destination> ds{silent(Group::far(), "icmp-far-a", noon + 35)};
  EXPECT_EQ(s.watch.observe(s.net, ds, noon + 35, -INFINITY, true, true), (std::vector<PartChange>{Closed{noon + 35}}));
  EXPECT_EQ(s.watch.quiet_since(), noon + 35);

  FarScene t;
  t.lead_up();
  ASSERT_EQ(t.look(noon + 30, false).size(), 1u);
  // The wall clock went back past the episode's start: it still ends no earlier than it began.
  EXPECT_EQ(t.watch.lost_sight(noon + 5), (LostSight{true, noon + 10}));
  EXPECT_FALSE(t.watch.open());
  // The network's name is kept, while what was seen, the failed uploads and the reached mark are
  // cleared.
  EXPECT_EQ(t.watch.network(), "net-a");
  EXPECT_TRUE(t.watch.seen().empty());
  EXPECT_EQ(t.watch.failed_uploads(), 0u);
  EXPECT_FALSE(t.watch.upload_reached());
  // Takes the given time, 5 s, and not the end of the episode, 10 s, so later starts are counted
  // by the clock as it now reads.
  EXPECT_EQ(t.watch.quiet_since(), noon + 5);
  // With no episode open there is nothing to end, and the time is left at zero.
  EXPECT_EQ(t.watch.lost_sight(noon + 60), (LostSight{false, 0.0}));
}

TEST(PartWatch, AnUploadOnANewNetworkStartsAfresh) {
  PartWatch w;
  w.note_upload("net-a", UploadReach::reached, noon);
  w.note_upload("net-a", UploadReach::unreachable, noon + 1);
  EXPECT_EQ(w.failed_uploads(), 1u);
  // The new name clears the record before this failure is counted. The count is therefore one
  // again: two would mean the failure on net-a was carried over, and zero that this one was lost.
  w.note_upload("net-b", UploadReach::unreachable, noon + 2);
  EXPECT_EQ(w.network(), "net-b");
  EXPECT_EQ(w.failed_uploads(), 1u);
  EXPECT_FALSE(w.upload_reached());
  // The quiet time starts with the upload that brought the new network, before any call of
  // observe.
  EXPECT_EQ(w.quiet_since(), noon + 2);
}

TEST(UploadReach, ByCodeThenByText) {
  using NF = WireError::NetworkFailure;
  struct Case {
    const char* what;
    WireError error;
    UploadReach want;
  };
  // Reached means that some answer came back, even a refusal or one that could not be read.
  // Unreachable needs a sign that the connection failed after the name was found. Failures of the
  // lookup, the certificate or the machine itself stay unknown, as they say nothing about the way
  // to the sink. The same curl code can go both ways: a time-out depends on whether the lookup was
  // done, a receive error on the system's error number. Texts are matched without regard to case.
  const Case cases[] = {
      {"a rate-limit answer", WireError::RateLimited{60}, UploadReach::reached},
      {"any other answer", WireError::SinkAnswered{418, "teapot"}, UploadReach::reached},
      {"an answer that did not decode", WireError::Decode{"eh"}, UploadReach::reached},
      // libcurl reports a lookup that hung as a plain time-out; its text would read unreachable.
      {"a resolve time-out",
       NF::of_transfer("Resolving timed out after 5000 milliseconds", CURLE_OPERATION_TIMEDOUT, 0, false),
       UploadReach::unknown},
      {"a time-out after the lookup",
       NF::of_transfer("Operation timed out after 5001 milliseconds with 0 bytes received", CURLE_OPERATION_TIMEDOUT,
                       0, true),
       UploadReach::unreachable},
      {"a name that did not resolve", NF::of_transfer("Could not resolve host: sink.example", CURLE_COULDNT_RESOLVE_HOST, 0, false),
       UploadReach::unknown},
      {"a proxy name that did not resolve", NF::of_transfer("Could not resolve proxy: p", CURLE_COULDNT_RESOLVE_PROXY, 0, false),
       UploadReach::unknown},
      {"a refused connection", NF::of_transfer("Failed to connect", CURLE_COULDNT_CONNECT, ECONNREFUSED, true),
       UploadReach::unreachable},
      {"a reset", NF::of_transfer("Recv failure: Connection reset by peer", CURLE_RECV_ERROR, ECONNRESET, true),
       UploadReach::unreachable},
      {"an empty answer", NF::of_transfer("Empty reply from server", CURLE_GOT_NOTHING, 0, true),
       UploadReach::unreachable},
      {"a receive error of another kind", NF::of_transfer("Recv failure", CURLE_RECV_ERROR, ENOMEM, true),
       UploadReach::unknown},
      {"a certificate refused", NF::of_transfer("SSL peer certificate was not OK", CURLE_PEER_FAILED_VERIFICATION, 0, true),
       UploadReach::unknown},
      // Failures without a code go by their text, the lookup phrases first.
      {"name or service not known", NF("failed to lookup address information: Name or service not known"),
       UploadReach::unknown},
      {"a lookup that timed out", NF("Timed out during name resolution"), UploadReach::unknown},
      {"a refused connection, by text", NF("Connection refused (os error 111)"), UploadReach::unreachable},
      {"a reset, by text", NF("connection RESET by peer"), UploadReach::unreachable},
      {"a local fault", NF("could not start an HTTP request"), UploadReach::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(upload_reach(c.error), c.want) << c.what;
}

class UploadReachLoopback : public test_support::LoopbackTest {};

// Checks with a real transfer what the table above assumes by hand: that the client fills in the
// curl code, the system's error number and the lookup mark for a refused connection.
TEST_F(UploadReachLoopback, AClosedPortIsUnreachable) {
  test_support::Sink sink;
  sink.start();
  const std::string url = sink.url();
  sink.stop();  // nothing listens on the port any more
  const wire::Client client =
      wire::Client::with_timeout(url, build::agent_version, build::os, build::arch, 5s, wire::ClientOptions{});
  const auto r = client.post("/v1/ingest", "x", "application/x-ndjson", false, nullptr, std::nullopt);
  ASSERT_FALSE(r);
  const auto* f = r.error().get<WireError::NetworkFailure>();
  // get gives a null pointer when the error is of another kind, so the test must stop here before
  // the fields are read.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(f->os_errno, ECONNREFUSED);
  EXPECT_TRUE(f->lookup_done);
  EXPECT_EQ(upload_reach(r.error()), UploadReach::unreachable);
}

}  // namespace
}  // namespace tolvaran::partial
