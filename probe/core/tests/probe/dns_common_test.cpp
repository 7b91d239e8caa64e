/*
 * Drives the DNS probe from its wire format up to its running thread, one layer at a time. Queries
 * are built and compared byte for byte, names and answers are parsed from hand-made packets, and
 * single exchanges are then turned into outcomes and recorded as samples or refusals. The loop
 * tests put these parts together on one thread: a scripted transport answers the questions, a
 * manual clock jumps at every wait, and the script or the resolver reader stops the control,
 * without which the loop would not end. The last test starts the real probe, inside a network
 * namespace.
 */
#include "tolvaran/core/probe/dns_common.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "support/probe_netns.hpp"
#include "support/thread_count.hpp"

#include "tolvaran/core/platform/resolvers.hpp"
#include "tolvaran/core/testing/fake_resolvers.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/scripted_dns.hpp"
#include "tolvaran/model/embedded.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using namespace dns_common;
using platform::IpAddr;
using platform::SocketAddr;
using testing::DnsAsked;
using testing::DnsRecord;
using testing::DnsResponse;
using testing::DnsScript;

// Takes ints so that characters and numbers can be mixed in one list; each is narrowed to its low
// 8 bits.
Bytes bytes(std::initializer_list<int> list) {
  Bytes b;
  for (int x : list) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// The first packet is taken by value and extended, so a caller's own buffer stays as it was and
// can be used in further cases.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A packet of `pad` zero bytes and then `tail`.
Bytes padded(std::size_t pad, const Bytes& tail) { return concat(Bytes(pad, 0), tail); }

SocketAddr resolver(std::uint8_t last) { return SocketAddr{IpAddr::v4(192, 0, 2, last), 53}; }

// ---- the query ----

TEST(DnsQuery, HeaderQuestionAndLabels) {
  // The id is written high byte first, then the flags 0x0100 (recursion desired), a question count
  // of 1 and three zero counts. After the labels come the root's zero byte, type 1 (A) and class 1
  // (IN).
  const Bytes q = build_query(0xBEEF, "abc.example");
  EXPECT_EQ(q, concat(bytes({0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 7}),
                      concat(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e'}, bytes({0, 0, 1, 0, 1}))));
  // 12 + 1 + 3 + 1 + 7 + 1 + 4.
  EXPECT_EQ(q.size(), 29u);
}

// Empty labels are dropped wherever they stand, because a zero length byte in the middle would end
// the name early on the wire. Every case is built with the same id, so any difference between two
// queries comes from the name.
TEST(DnsQuery, NameForms) {
  struct Case {
    std::string_view name;
    std::string_view same_as;
  };
  const Case cases[] = {
      {"abc.example.", "abc.example"},
      {"abc.example...", "abc.example"},
      {"abc..example", "abc.example"},
      {".abc.example", "abc.example"},
      {"ABC.Example", "ABC.Example"},  // letters keep their case
  };
  for (const Case& c : cases) EXPECT_EQ(build_query(7, c.name), build_query(7, c.same_as)) << c.name;
  EXPECT_NE(build_query(7, "ABC.example"), build_query(7, "abc.example"));

  // A label's length has six bits on the wire, so 63 is the most it can say. A label of 70 is cut
  // to its first 63 bytes rather than refused, and byte 12, the first after the header, holds the
  // cut length.
  const std::string long_label(70, 'x');
  const Bytes q = build_query(1, long_label + ".example");
  EXPECT_EQ(q[12], 63);
  EXPECT_EQ(q, build_query(1, long_label.substr(0, 63) + ".example"));
  // An empty name is only the root.
  EXPECT_EQ(build_query(1, "").size(), 12u + 1 + 4);
}

// ---- reading names ----

TEST(DnsName, ReadsLabelsPointersAndTheirEnds) {
  // "Ab.example" at 12, then a pointer to it at 24, then "www" + pointer at 26.
  const Bytes p = concat(padded(12, bytes({2, 'A', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0})),
                         bytes({0xC0, 12, 3, 'w', 'w', 'w', 0xC0, 12}));
  // `end` is where reading goes on in the packet, not where the text was found: after a pointer it
  // is the byte behind that pointer's two bytes. For the name at 26, "www" takes 4 bytes and the
  // pointer 2, hence 32, although the rest of the text lies at 12 to 23.
  struct Case {
    std::size_t start;
    std::string_view text;
    std::size_t end;
  };
  const Case cases[] = {
      {12, "ab.example", 24},
      {24, "ab.example", 26},
      {26, "www.ab.example", 32},
  };
  for (const Case& c : cases) {
    auto n = read_name(p, c.start);
    ASSERT_TRUE(n.has_value()) << c.start << ": " << n.error().reason;
    EXPECT_EQ(n->text, c.text);
    EXPECT_EQ(n->end, c.end);
  }
}

// A name at 12 that is a chain of `pointers` compression pointers, each to the one before, the
// first of them pointing at the name "a" at offset 12 + 2 * pointers ... laid out backwards so
// every pointer points to an earlier place.
Bytes pointer_chain(int pointers) {
  // Offset 0..11 header; 12: "a" (1, 'a', 0); then pointer i at 15 + 2i pointing at the previous
  // item (the name for i = 0).
  Bytes p = padded(12, bytes({1, 'a', 0}));
  // Each pass stores the offset of the item before it, so a read that starts at the last pointer
  // walks the whole chain down to "a" at 12.
  std::size_t previous = 12;
  for (int i = 0; i < pointers; ++i) {
    const std::size_t here = p.size();
    // A pointer is two bytes: the top two bits set, then a 14-bit offset. For the second pointer
    // the previous item is at 15, which gives 0xC0, 0x0F.
    p.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
    p.push_back(static_cast<std::uint8_t>(previous & 0xFF));
    previous = here;
  }
  return p;
}

// The last two bytes of the packet are the last pointer, so starting there takes every jump. With
// 16 pointers the packet is 12 + 3 + 32 = 47 bytes and the read starts at 45. The end is that of
// the starting pointer, however many jumps follow it.
TEST(DnsName, FollowsSixteenPointersAndRefusesSeventeen) {
  const Bytes sixteen = pointer_chain(16);
  auto ok = read_name(sixteen, sixteen.size() - 2);
  ASSERT_TRUE(ok.has_value()) << ok.error().reason;
  EXPECT_EQ(ok->text, "a");
  EXPECT_EQ(ok->end, sixteen.size());

  const Bytes seventeen = pointer_chain(17);
  EXPECT_FALSE(read_name(seventeen, seventeen.size() - 2).has_value());
}

// Checks the length limit from both sides, then one packet for each kind of damage. An error must
// come back in every case, with no read past the packet and no endless walk.
TEST(DnsName, RefusesWhatCannotBeRead) {
  const std::string label63(63, 'x');
  Bytes too_long = Bytes(12, 0);
  // Five labels of 63 bytes: 5 * 64 = 320 > 255.
  for (int i = 0; i < 5; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), label63.begin(), label63.end());
  }
  too_long.push_back(0);
  // Four labels of 63 bytes and one of 2: 4 * 64 + 3 = 259 > 255; three of 63 and one of 61: 254.
  Bytes just_fits = Bytes(12, 0);
  for (int i = 0; i < 3; ++i) {
    just_fits.push_back(63);
    just_fits.insert(just_fits.end(), label63.begin(), label63.end());
  }
  // The three labels before take 3 * 64 = 192 bytes and this one 62, which makes 254; the root's
  // zero byte brings the name to exactly 255, the most that DNS allows.
  just_fits.push_back(61);
  just_fits.insert(just_fits.end(), 61, 'y');
  just_fits.push_back(0);
  EXPECT_TRUE(read_name(just_fits, 12).has_value());

  struct Case {
    const char* what;
    Bytes packet;
    std::size_t start;
  };
  // The forward pointer leads to a well-formed "a" at 14, so its direction alone is what gets it
  // refused. The bytes 0x41 and 0x81 have 01 and 10 as their top two bits, which are neither a
  // length (00) nor a pointer (11).
  const Case cases[] = {
      {"start past the end", padded(12, bytes({1, 'a', 0})), 15},
      {"a pointer to itself", padded(12, bytes({0xC0, 12})), 12},
      {"a pointer forward", padded(12, bytes({0xC0, 14, 1, 'a', 0})), 12},
      {"a pointer cut off", padded(12, bytes({0xC0})), 12},
      {"the 01 label kind", padded(12, bytes({0x41, 'a', 0})), 12},
      {"the 10 label kind", padded(12, bytes({0x81, 'a', 0})), 12},
      {"a label past the end", padded(12, bytes({5, 'a', 'b'})), 12},
      {"no end after a label", padded(12, bytes({1, 'a'})), 12},
      {"a name over 255 bytes", too_long, 12},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_name(c.packet, c.start).has_value()) << c.what;
}

// Label bytes can have any value, but the text must be valid UTF-8. The lone 0xFF becomes U+FFFD,
// three bytes in UTF-8, while the letters around it are kept and lower-cased.
TEST(DnsName, LowerCasesAsciiAndReplacesInvalidUtf8) {
  const Bytes p = padded(12, bytes({3, 'W', 0xFF, 'x', 0}));
  auto n = read_name(p, 12);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->text, "w\xEF\xBF\xBDx");
}

// ---- reading answers ----

TEST(DnsAnswer, AcceptsTheMatchingAnswerAndReadsItsAddress) {
  // The name asked and the name expected differ in case and in the final dot, and the answer must
  // match all the same.
  const Bytes q = build_query(0x1234, "abc.Example.");
  auto a = parse_answer(testing::reply_a(q, IpAddr::v4(192, 0, 2, 7)), 0x1234, "abc.example");
  ASSERT_TRUE(a.has_value()) << a.error().reason;
  EXPECT_EQ(a->address, IpAddr::v4(192, 0, 2, 7));

  // A first answer that is a CNAME: accepted, without an address.
  auto c = parse_answer(testing::reply_to(q, {DnsRecord::cname("other.example"), DnsRecord::a(IpAddr::v4(1, 2, 3, 4))}),
                        0x1234, "abc.example.");
  ASSERT_TRUE(c.has_value()) << c.error().reason;
  EXPECT_FALSE(c->address.has_value());
}

// Starts from one good reply and spoils one thing at a time, so each refusal can be put down to
// that one change. The last check reads the good reply once more, to show that the unspoiled
// packet is accepted.
TEST(DnsAnswer, RefusesEveryMismatchInOrder) {
  const Bytes q = build_query(0x1234, "abc.example");
  const Bytes good = testing::reply_a(q, IpAddr::v4(192, 0, 2, 1));
  // Works on a copy, so changes do not pile up from case to case.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* what;
    Bytes reply;
    std::string_view name = "abc.example";
  };
  // The offsets follow from the layout: id at 0, flags at 2 and 3, question count at 4, answer
  // count at 6. The question "abc.example" fills 12 to 28, with the low byte of its type at 26,
  // where 28 means AAAA. Setting byte 2 to 0x01 clears the reply bit, and the low four bits of
  // byte 3 are the response code. 35 bytes leave 6 after the question, too few for a record's
  // header.
  const Case cases[] = {
      {"11 bytes", Bytes(good.begin(), good.begin() + 11)},
      {"another id", with(1, 0x35)},
      {"not a reply", with(2, 0x01)},
      {"two questions", with(5, 2)},
      {"another name", good, "abd.example"},
      {"a question for AAAA", with(26, 28)},
      {"no such name", with(3, 0x83)},
      {"a server failure", with(3, 0x82)},
      {"no answer", with(7, 0)},
      {"cut in the record's header", Bytes(good.begin(), good.begin() + 35)},
      {"cut inside the data", Bytes(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_answer(c.reply, 0x1234, c.name).has_value()) << c.what;
  // Letter case aside, the names match.
  EXPECT_TRUE(parse_answer(good, 0x1234, "ABC.EXAMPLE").has_value());
}

// ---- one exchange ----

// An opener that answers each step as a test says.
struct StepOpener {
  // Looked at before any transport exists, so when it is set `send_error` and `reply` play no
  // part.
  std::optional<ProbeError> open_error;
  std::optional<ProbeError> send_error;
  std::expected<Bytes, ProbeError> reply = std::unexpected(ProbeError::os(EAGAIN));
  // Starts at -1 ns, a wait no test passes, so a check against 2 s also proves that the opener was
  // called.
  std::chrono::nanoseconds opened_wait{-1};

  DnsOpener opener() {
    return [this](const SocketAddr&, std::chrono::nanoseconds wait)
               -> std::expected<std::unique_ptr<DnsTransport>, ProbeError> {
      opened_wait = wait;
      if (open_error) return std::unexpected(*open_error);
      struct T final : DnsTransport {
        StepOpener& o;
        explicit T(StepOpener& opener) : o(opener) {}
        std::expected<void, ProbeError> send(std::span<const std::uint8_t>) override {
          if (o.send_error) return std::unexpected(*o.send_error);
          return {};
        }
        std::expected<Bytes, ProbeError> receive() override { return o.reply; }
      };
      return std::make_unique<T>(*this);
    };
  }
};

// A failure to open and a failure to send both end as a setup failure that keeps its error, since
// in neither case did a question go out. A failed receive drops its error: the question was sent
// and no answer came.
TEST(DnsExchange, SetupAndReceiveFailuresAndTheReplyCap) {
  const Bytes q = build_query(1, "a.example");
  {
    StepOpener s;
    s.open_error = ProbeError::os(EMFILE);
    EXPECT_EQ(udp_exchange(resolver(1), q, 2s, s.opener()), Exchange(SetupFailure{ProbeError::os(EMFILE)}));
  }
  {
    StepOpener s;
    s.send_error = ProbeError::os(ENETUNREACH);
    EXPECT_EQ(udp_exchange(resolver(1), q, 2s, s.opener()), Exchange(SetupFailure{ProbeError::os(ENETUNREACH)}));
  }
  {
    StepOpener s;
    EXPECT_EQ(udp_exchange(resolver(1), q, 2s, s.opener()), Exchange(ReceiveFailure{}));
    EXPECT_EQ(s.opened_wait, 2s);
  }
  {
    StepOpener s;
    // A reply longer than 512 bytes, the classic limit of DNS over UDP, is cut to its first 512
    // bytes and not turned into a failure.
    s.reply = Bytes(600, 0xAB);
    EXPECT_EQ(udp_exchange(resolver(1), q, 2s, s.opener()), Exchange(Bytes(512, 0xAB)));
  }
}

// Waits below 1 ms are raised to it, zero included; one nanosecond above it passes through
// unrounded. On a socket, a receive timeout of zero would mean to wait without end.
TEST(DnsExchange, TheReceiveWaitIsAtLeastOneMillisecond) {
  EXPECT_EQ(receive_wait(0ns), 1ms);
  EXPECT_EQ(receive_wait(1'000'000ns), 1ms);
  EXPECT_EQ(receive_wait(999'999ns), 1ms);
  EXPECT_EQ(receive_wait(1'000'001ns), 1'000'001ns);
  EXPECT_EQ(receive_wait(2s), 2s);
}

// Once a question was sent, whatever goes wrong counts as a loss: silence, an answer with another
// id, a reply without a usable answer, or one that came late. A setup failure alone becomes
// `NotSent` and carries its error along.
TEST(DnsOutcome, EachExchangeResult) {
  const Bytes q = build_query(9, "a.example");
  const Bytes good = testing::reply_a(q, IpAddr::v4(203, 0, 113, 1));
  EXPECT_EQ(outcome(ReceiveFailure{}, 9, "a.example", 2s, 3.0), Outcome(Lost{}));
  EXPECT_EQ(outcome(SetupFailure{ProbeError::os(ENETUNREACH)}, 9, "a.example", 2s, 3.0),
            Outcome(NotSent{ProbeError::os(ENETUNREACH)}));
  // The limit itself still counts: 2000.0 ms against 2 s is a reply, and 2000.5 ms is a loss.
  EXPECT_EQ(outcome(good, 9, "a.example", 2s, 2000.0), Outcome(Replied{2000.0}));
  EXPECT_EQ(outcome(good, 9, "a.example", 2s, 2000.5), Outcome(Lost{}));
  EXPECT_EQ(outcome(good, 10, "a.example", 2s, 3.0), Outcome(Lost{}));
  EXPECT_EQ(outcome(testing::reply_to(q, {}, 3), 9, "a.example", 2s, 3.0), Outcome(Lost{}));
}

// The script delays its reply by 37 ms on the manual clock, so a result of exactly 37.0 shows that
// the time was taken from the given source and not from the real clock.
TEST(DnsAsk, TimesTheExchangeOnTheSourceAndUsesAFreshId) {
  clock::ManualSource clocks(1000.0, 1000.0);
  DnsScript script(clocks);
  script.respond = [](const DnsAsked& a) { return DnsResponse::reply(testing::reply_a(a.query, IpAddr::v4(192, 0, 2, 1)), 37ms); };
  EXPECT_EQ(ask(resolver(1), "a.example", 2s, clocks, script.opener()), Outcome(Replied{37.0}));
  EXPECT_EQ(ask(resolver(1), "a.example", 2s, clocks, script.opener()), Outcome(Replied{37.0}));
  ASSERT_EQ(script.asked().size(), 2u);
  // Two ids out of 65536: equal by chance once in a great while; three in a row would not be.
  const auto id = [&](std::size_t i) { return testing::read_question(script.asked()[i].query)->id; };
  EXPECT_EQ(testing::read_question(script.asked()[0].query)->name, "a.example");
  if (id(0) == id(1)) {
    (void)ask(resolver(1), "a.example", 2s, clocks, script.opener());
    EXPECT_NE(id(1), id(2));
  }
}

// ---- recording ----

TEST(DnsRecord, EachOutcome) {
  auto series = make_series();
  const auto control = ProbeControl::make(series, make_phase(), 10.0, clock::system());
  EXPECT_FALSE(record(control, Replied{12.125}, 100.0));
  EXPECT_FALSE(record(control, Lost{}, 101.0));
  EXPECT_FALSE(record(control, NotAttempted{}, 102.0));
  const auto samples = series->samples();
  ASSERT_EQ(samples.size(), 3u);
  // 12.125 is exact in binary, so this is a true tie between 12.12 and 12.13, and the even last
  // digit wins.
  EXPECT_EQ(samples[0].rtt, 12.12);  // half to even
  EXPECT_EQ(samples[0].at, 100.0);
  EXPECT_EQ(samples[1].rtt, std::nullopt);
  EXPECT_EQ(samples[2].rtt, std::nullopt);
  EXPECT_EQ(samples[2].at, 102.0);

  // A refused send goes to the refusals: the second in a row answers true. Nothing attempted in
  // between does not end the run (it sent nothing); a loss does (it was sent).
  const NotSent refused{ProbeError::os(ENETUNREACH)};
  EXPECT_FALSE(record(control, refused, 103.0));
  EXPECT_FALSE(record(control, NotAttempted{}, 104.0));
  EXPECT_TRUE(record(control, refused, 105.0));
  EXPECT_FALSE(record(control, Lost{}, 106.0));
  // The loss before it ended the run, so this refusal is the first of a new one and answers false
  // again.
  EXPECT_FALSE(record(control, refused, 107.0));
}

// ---- the pool ----

TEST(DnsPool, ReplaceKeepsTheRotationOfTheSameListOnly) {
  ResolverPool pool({resolver(1), resolver(2), resolver(3)});
  pool.set_next(2);
  pool.replace({resolver(1), resolver(2), resolver(3)});
  EXPECT_EQ(pool.next(), 2u);
  pool.replace({resolver(2), resolver(1), resolver(3)});
  EXPECT_EQ(pool.next(), 0u);
  pool.set_next(1);
  // The addresses and their order are unchanged here; port 5353 on the last entry is enough to
  // make it another list.
  pool.replace({resolver(2), resolver(1), SocketAddr{IpAddr::v4(192, 0, 2, 3), 5353}});
  EXPECT_EQ(pool.next(), 0u);
  pool.set_next(1);
  pool.replace({});
  EXPECT_EQ(pool.next(), 0u);
  EXPECT_TRUE(pool.empty());
}

// The brackets keep an IPv6 address apart from its port, as both are written with colons.
TEST(DnsPool, Describe) {
  EXPECT_EQ(ResolverPool().describe(), "no resolver");
  auto v6 = IpAddr::parse("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(ResolverPool({resolver(1), SocketAddr{*v6, 53}}).describe(), "192.0.2.1:53, [2001:db8::1]:53");
}

// ---- the names table ----

TEST(DnsNames, TheBuiltInTableHoldsTenNames) {
  const auto& list = names();
  ASSERT_EQ(list.size(), 10u);
  for (const std::string& n : list) {
    EXPECT_NE(n.find('.'), std::string::npos) << n;
    // Each dot gives way to the length byte of the label behind it, so a name grows by two bytes:
    // the first label's length and the root. "abc.example" has 11 characters and needs 13. An
    // empty label or one over 63 bytes in the table would make the query shorter and fail here.
    EXPECT_EQ(build_query(1, n).size(), 12 + n.size() + 2 + 4) << n;
  }
  EXPECT_EQ(names_parse_count(), 1);
}

// Fields other than `names` are skipped, nested ones included. The cases then pin the exact
// messages for a field that is missing, given twice or of the wrong type; a second `names` is an
// error even when both lists are empty.
TEST(DnsNames, TheReaderTakesOnlyTheNames) {
  auto r = NamesSpec::read(R"({"note": "x", "names": ["a.example", "b.example"], "later": {"k": [1]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->names, (std::vector<std::string>{"a.example", "b.example"}));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"note": "x"})", "missing field `names`"},
      {R"({"names": [], "names": []})", "duplicate field `names`"},
      {R"({"names": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"names": "a"})", "invalid type: string \"a\", expected a sequence"},
  };
  for (const Case& c : cases) {
    auto bad = NamesSpec::read(c.text);
    ASSERT_FALSE(bad.has_value()) << c.text;
    EXPECT_EQ(bad.error().message, c.message) << c.text;
  }
}

TEST(DnsNames, ATableThatDoesNotReadStopsTheProgram) {
  // The threadsafe style runs the test program afresh for each death check instead of going on in
  // a forked copy, which could hang if other threads held locks at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(read_builtin_or_stop(R"({"note": "x"})"),
               "spec/dns-common\\.json is the names list: missing field `names`");
  // Here the JSON itself is broken, and the pattern stops at the prefix, so the parser's own
  // wording is left open.
  EXPECT_DEATH(read_builtin_or_stop("["), "spec/dns-common\\.json is the names list: ");
  EXPECT_EQ(read_builtin_or_stop(*embedded::spec_file("dns-common.json")).names, names());
}

// ---- the probe loop ----

// Runs the loop on the test thread: every wait jumps the clocks, and the loop stops once
// `rounds` samples or refusals were taken.
struct Loop {
  clock::ManualSource clocks{1'700'000'000.0, 100.0};
  DnsScript script{clocks};
  platform::FakeResolverReader resolvers;
  SeriesRef series = make_series();
  ProbeControl control = ProbeControl::make(series, make_phase(), 10.0, clocks);
  std::vector<std::string> names{"one.example", "two.example", "three.example"};

  Loop() { clocks.jump_on_wait(true); }

  // Stops the loop after `asks` questions were put.
  void stop_after_asks(std::size_t asks, std::function<DnsResponse(const DnsAsked&)> respond) {
    script.respond = [this, asks, respond](const DnsAsked& a) {
      DnsResponse r = respond(a);
      if (script.asked().size() >= asks) control.stop();
      return r;
    };
  }
  // The qualifier is needed: plain `run` would find this member and not the probe's loop.
  void run() { dns_common::run(control, resolvers, names, script.opener()); }
  // Reads the names back out of the query bytes, so it shows what was really put on the wire.
  std::vector<std::string> asked_names() const {
    std::vector<std::string> out;
    for (const DnsAsked& a : script.asked()) out.push_back(testing::read_question(a.query)->name);
    return out;
  }
  std::vector<SocketAddr> asked_resolvers() const {
    std::vector<SocketAddr> out;
    for (const DnsAsked& a : script.asked()) out.push_back(a.resolver);
    return out;
  }
};

// Silence is not made good within the round: resolver 1 costs round 1 its sample, and the change
// to resolver 2 takes effect in round 2. The names go on by one each round whatever the outcome,
// so the fourth round is back at the first of the three.
TEST(DnsCommonLoop, AReplyKeepsTheResolverAndASilenceMovesOn) {
  Loop loop;
  loop.resolvers.set({resolver(1), resolver(2), resolver(3)});
  // Resolver 1 never answers; the others answer in 30 ms.
  loop.stop_after_asks(4, [](const DnsAsked& a) {
    if (a.resolver == resolver(1)) return DnsResponse::silence();
    return DnsResponse::reply(testing::reply_a(a.query, IpAddr::v4(203, 0, 113, 5)), 30ms);
  });
  loop.run();
  EXPECT_EQ(loop.asked_resolvers(), (std::vector<SocketAddr>{resolver(1), resolver(2), resolver(2), resolver(2)}));
  EXPECT_EQ(loop.asked_names(),
            (std::vector<std::string>{"one.example", "two.example", "three.example", "one.example"}));
  for (const DnsAsked& a : loop.script.asked()) EXPECT_EQ(a.wait, 2s);
  const auto samples = loop.series->samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].rtt, std::nullopt);
  EXPECT_EQ(samples[1].rtt, 30.0);
  // A round starts every 10 s, whatever its exchange took.
  EXPECT_NEAR(samples[1].at - samples[0].at, 10.0, 1e-6);
  EXPECT_NEAR(samples[2].at - samples[1].at, 10.0, 1e-6);
}

// A refused send, unlike silence, moves to the next resolver within the same round. Only when the
// whole pool has refused does the round count as a refusal.
TEST(DnsCommonLoop, ARefusedSendFallsOverAndEveryRefusalWarnsOnce) {
  log::Capture capture;
  Loop loop;
  loop.resolvers.set({resolver(1), resolver(2), resolver(3)});
  // Round 1: the first two refuse, the third is silent. Rounds 2 and 3: all three refuse.
  loop.stop_after_asks(9, [&](const DnsAsked&) {
    if (loop.script.asked().size() == 3) return DnsResponse::silence();
    return DnsResponse::refuse(ProbeError::os(ENETUNREACH));
  });
  loop.run();
  EXPECT_EQ(loop.asked_resolvers(),
            (std::vector<SocketAddr>{resolver(1), resolver(2), resolver(3), resolver(1), resolver(2), resolver(3),
                                     resolver(1), resolver(2), resolver(3)}));
  // Round 1 was one question (one name) to three resolvers.
  EXPECT_EQ(loop.asked_names()[2], "one.example");
  // Round 2 starts at resolver 1 again because the silence of resolver 3 moved the rotation past
  // the end of the list, and it takes the next name.
  EXPECT_EQ(loop.asked_names()[3], "two.example");
  // One loss for round 1; rounds 2 and 3 are refusals, the second of them warned about.
  EXPECT_EQ(loop.series->samples().size(), 1u);
  const auto blocked = loop.control.blocked();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->error, ProbeError::os(ENETUNREACH));
  // Round 2 is the first refusal in a row and stays quiet; round 3 is the second and warns. The
  // message lists the whole pool, as every resolver in it refused.
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.message.starts_with("dns-common: cannot send to ")) {
      ++warnings;
      EXPECT_EQ(r.message, "dns-common: cannot send to 192.0.2.1:53, 192.0.2.2:53, 192.0.2.3:53: " +
                               ProbeError::os(ENETUNREACH).text);
      EXPECT_EQ(r.level, spdlog::level::warn);
      EXPECT_EQ(r.target, "tolvaran_core::probe::dns_common");
    }
  }
  EXPECT_EQ(warnings, 1u);
}

// Six rounds, from 0 to 50 s, ask resolvers 1, 2, 3, 4, 1, 2; the seventh, at 60 s, is the one
// that tells the cases apart.
TEST(DnsCommonLoop, ThePoolIsReadAgainAfterAMinuteAndOnlyANewListRestartsTheRotation) {
  // Every answer is lost, so the rotation moves on every round; rounds start every 10 s, and the
  // list is read again at the round of 60 s, when the rotation stands at the third resolver.
  struct Case {
    std::vector<SocketAddr> reread;
    SocketAddr asked_at_60s;
  };
  const Case cases[] = {
      {{resolver(1), resolver(2), resolver(3), resolver(4)}, resolver(3)},  // the same list goes on
      {{resolver(4), resolver(3), resolver(2), resolver(1)}, resolver(4)},  // a new order starts over
      {{resolver(1), resolver(2), resolver(3)}, resolver(1)},               // so does a shorter list
  };
  for (const Case& c : cases) {
    Loop loop;
    loop.resolvers.set({resolver(1), resolver(2), resolver(3), resolver(4)});
    loop.stop_after_asks(8, [&](const DnsAsked&) {
      // The new list is in place from the first question on, yet the next five rounds must still
      // use the old one, which shows that the reader is not asked every round.
      if (loop.script.asked().size() == 1) loop.resolvers.set(c.reread);
      return DnsResponse::silence();
    });
    loop.run();
    const auto asked = loop.asked_resolvers();
    ASSERT_EQ(asked.size(), 8u);
    EXPECT_EQ(std::vector<SocketAddr>(asked.begin(), asked.begin() + 6),
              (std::vector<SocketAddr>{resolver(1), resolver(2), resolver(3), resolver(4), resolver(1), resolver(2)}));
    EXPECT_EQ(asked[6], c.asked_at_60s);
  }
}

// A resolver reader that stops the loop at its `stop_at`-th read.
class StoppingReader final : public platform::ResolverReader {
 public:
  StoppingReader(const ProbeControl& control, int stop_at, std::vector<std::vector<SocketAddr>> lists)
      : control_(control), stop_at_(stop_at), lists_(std::move(lists)) {}
  std::vector<SocketAddr> resolvers() override {
    // `i` is the index of this read and `reads_` the count including it: with `stop_at` 4 the stop
    // comes at `i` = 3, which returns the fourth list.
    const int i = reads_++;
    if (reads_ >= stop_at_) control_.stop();
    return lists_[std::min<std::size_t>(static_cast<std::size_t>(i), lists_.size() - 1)];
  }

 private:
  const ProbeControl& control_;
  int stop_at_;
  int reads_ = 0;
  std::vector<std::vector<SocketAddr>> lists_;
};

// The warning marks the start of a stretch without resolvers: the second empty read at 60 s adds
// no line, while the one at 180 s does, because a resolver was known in between.
TEST(DnsCommonLoop, NoResolverRecordsLossesAndWarnsOncePerStretch) {
  log::Capture capture;
  Loop loop;
  // Reads at 0 s (none), 60 s (none), 120 s (one), 180 s (none, and stop).
  StoppingReader reader(loop.control, 4, {{}, {}, {resolver(1)}, {}});
  loop.script.respond = [](const DnsAsked& a) {
    return DnsResponse::reply(testing::reply_a(a.query, IpAddr::v4(203, 0, 113, 5)), 10ms);
  };
  dns_common::run(loop.control, reader, loop.names, loop.script.opener());
  // Rounds at 0..110 s lost without a question; 120..170 s asked; 180 s lost, then the stop.
  EXPECT_EQ(loop.script.asked().size(), 6u);
  const auto samples = loop.series->samples();
  // 12 rounds without a resolver, 6 with one and the round at 180 s make 19; index 12 is thus the
  // first answered round, at 120 s.
  ASSERT_EQ(samples.size(), 19u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(samples[static_cast<std::size_t>(i)].rtt, std::nullopt) << i;
  EXPECT_EQ(samples[12].rtt, 10.0);
  EXPECT_EQ(samples[18].rtt, std::nullopt);
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    if (r.target == "tolvaran_core::probe::dns_common") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"dns-common: no resolver configured; recording losses",
                                             "dns-common: resolvers 192.0.2.1:53",
                                             "dns-common: no resolver configured; recording losses"}));
}

// The resolvers are still read again at 60 s although there is nothing to ask, and that second
// read ends the loop. Since no send was tried there is no refusal either, so `blocked()` stays
// empty.
TEST(DnsCommonLoop, NoNamesRecordsALossEveryRoundAndNeverSends) {
  Loop loop;
  loop.names.clear();
  StoppingReader reader(loop.control, 2, {{resolver(1)}});
  dns_common::run(loop.control, reader, loop.names, loop.script.opener());
  EXPECT_TRUE(loop.script.asked().empty());
  const auto samples = loop.series->samples();
  EXPECT_EQ(samples.size(), 7u);  // 0..60 s
  for (const auto& s : samples) EXPECT_EQ(s.rtt, std::nullopt);
  EXPECT_FALSE(loop.control.blocked().has_value());
}

// The stop is seen before the first round, so not even a loss is recorded.
TEST(DnsCommonLoop, AStoppedProbeAsksNothing) {
  Loop loop;
  loop.resolvers.set({resolver(1)});
  loop.control.stop();
  loop.run();
  EXPECT_TRUE(loop.script.asked().empty());
  EXPECT_TRUE(loop.series->samples().empty());
}

TEST(DnsCommonProbe, StartsOnItsThreadEveryTenSeconds) {
  // In a namespace of its own: it asks this computer's resolvers, which a test must not ask.
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    auto handle = spawn_dns_common("key42", make_series(), make_phase());
    f.check(handle.has_value(), "the probe starts");
    // Everything below goes through the handle, so the test ends here if the probe did not start.
    if (!handle) return;
    f.check(handle->description() ==
                ResolverPool(platform::system_resolvers().resolvers()).describe(),
            "described by the system's resolvers: " + handle->description());
    f.check(handle->kind() == bench::Kind::dns_common, "of kind dns-common");
    f.check(handle->control().interval() == 10.0, "every 10 s");
    // A shorter interval is raised to 10 s and not refused, so the value read back is the one to
    // check.
    handle->set_interval(3.0);
    f.check(handle->control().interval() == 10.0, "never less than 10 s");
    // "dns-common-key42" has 16 characters, and Linux keeps 15 bytes of a thread's name, so the
    // final 2 is lost. The count is taken before the stop, while the thread is still running.
    f.check(test_support::named_threads_reach("dns-common-key4", 1) == 1,
            "on the thread dns-common-key4 (cut to 15 bytes)");
    handle->stop();
  });
}

}  // namespace
}  // namespace tolvaran::probe
