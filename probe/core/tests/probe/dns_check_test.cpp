/*
 * Follows a DNS diagnosis from a single reply to the text shown for it. ask_all puts fresh names
 * to this computer's resolvers and to public ones in parallel, each reply is classed, diagnose
 * compares the two lists, and a Finding adds the owner and the time and renders the sentences,
 * which come from an embedded rulebook parsed once. Crowd is the scripted network for the parallel
 * part: its maps and lists are shared by the asking threads under one lock. The last tests cover
 * the JSON form of a Finding, in both directions.
 */
#include "tolvaran/core/probe/dns_check.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "tolvaran/core/testing/fake_resolvers.hpp"
#include "tolvaran/core/testing/fake_routes.hpp"
#include "tolvaran/core/testing/scripted_dns.hpp"
#include "tolvaran/model/embedded.hpp"

namespace tolvaran::probe::dns_check {
namespace {

using namespace std::chrono_literals;
using platform::IpAddr;
using platform::SocketAddr;

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddr::v4(a, b, c, d); }
// own1 and own2 play this computer's resolvers. pub1 and pub2 must equal the built-in public
// resolvers, in the same order, because expected results and tip texts below rely on it.
const IpAddr own1 = v4(192, 168, 1, 1);
const IpAddr own2 = v4(10, 0, 0, 53);
const IpAddr pub1 = v4(1, 1, 1, 1);
const IpAddr pub2 = v4(8, 8, 8, 8);

// Builds a result with no tunnel, the usual case; a resolver reached through one is written out in
// full where it occurs.
Asked asked(IpAddr a, Reply r) { return Asked{std::nullopt, a, r}; }

// ---- classing replies ----

TEST(DnsCheckReply, EachExchangeResult) {
  // The replies below are built from this query, so they carry its id and question and differ only
  // in what the case is about.
  const Bytes q = dns_common::build_query(77, "x.zone.example");
  using dns_common::Exchange;
  struct Case {
    const char* what;
    Exchange result;
    Reply reply;
  };
  const Case cases[] = {
      {"setup failure", dns_common::SetupFailure{ProbeError::os(ENETUNREACH)}, Reply::unsent},
      {"receive failure", dns_common::ReceiveFailure{}, Reply::silent},
      {"A in 192.0.2.0/24", testing::reply_a(q, v4(192, 0, 2, 200)), Reply::resolved},
      {"A elsewhere", testing::reply_a(q, v4(192, 0, 3, 1)), Reply::refused},
      {"no such name", testing::reply_to(q, {}, 3), Reply::refused},
      {"no answer", testing::reply_to(q, {}), Reply::refused},
      {"CNAME first", testing::reply_to(q, {testing::DnsRecord::cname("y.example"), testing::DnsRecord::a(v4(192, 0, 2, 1))}),
       Reply::refused},
      {"garbled", Bytes{0, 77, 0x81}, Reply::refused},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_of(c.result, 77, "x.zone.example"), c.reply) << c.what;
  // The address is right but the id asked about is 78 while the reply carries 77, so the reply is
  // not accepted as an answer to this question.
  EXPECT_EQ(reply_of(testing::reply_a(q, v4(192, 0, 2, 200)), 78, "x.zone.example"), Reply::refused);
}

TEST(DnsCheckPublic, TwoResolversInAFixedOrder) {
  // The order is part of the contract: results and tips list the public resolvers in it.
  EXPECT_EQ(public_resolvers(), (std::vector<IpAddr>{pub1, pub2}));
  EXPECT_EQ(public_at_53(), (std::vector<SocketAddr>{{pub1, 53}, {pub2, 53}}));
}

// ---- the decision ----

TEST(DnsCheckDiagnose, TheDecisionTable) {
  using R = Reply;
  struct Case {
    const char* what;
    std::vector<Asked> own;
    std::vector<Asked> publics;
    // An empty value means that the replies settle nothing and no finding may be made.
    std::optional<Diagnosis> expected;
  };
  // One resolver of this computer that resolves ends the matter. Unsent questions are left out,
  // and if none is left nothing is settled. Otherwise a public resolver that resolves puts the
  // blame on this computer's side: a refusal outranks silence, so own2 is named after a silent
  // own1, and the addresses are the public ones that resolved. "Blocked" needs silence from every
  // resolver that took part on this side and from every public one; a single unsent or refusing
  // public resolver rules it out.
  const Case cases[] = {
      {"no resolver", {}, {asked(pub1, R::resolved), asked(pub2, R::resolved)}, std::nullopt},
      {"every resolver unsent", {asked(own1, R::unsent)}, {asked(pub1, R::resolved)}, std::nullopt},
      {"this computer's resolver resolves", {asked(own1, R::resolved)}, {asked(pub1, R::silent), asked(pub2, R::silent)},
       std::nullopt},
      {"one of them resolves", {asked(own1, R::silent), asked(own2, R::resolved)}, {asked(pub1, R::resolved)},
       std::nullopt},
      {"silent, first public resolves, second silent",
       {asked(own1, R::silent)},
       {asked(pub1, R::resolved), asked(pub2, R::silent)},
       Diagnosis{own1, Cause::silent, {pub1}}},
      {"silent then refused, a public one resolves",
       {asked(own1, R::silent), asked(own2, R::refused)},
       {asked(pub1, R::silent), asked(pub2, R::resolved)},
       Diagnosis{own2, Cause::refused, {pub2}}},
      {"an unsent one takes no part",
       {asked(own2, R::unsent), asked(own1, R::silent)},
       {asked(pub1, R::resolved), asked(pub2, R::resolved)},
       Diagnosis{own1, Cause::silent, {pub1, pub2}}},
      {"all silent", {asked(own1, R::silent), asked(own2, R::silent)}, {asked(pub1, R::silent), asked(pub2, R::silent)},
       Diagnosis{own1, Cause::blocked, {pub1, pub2}}},
      {"all silent, one public unsent", {asked(own1, R::silent)}, {asked(pub1, R::silent), asked(pub2, R::unsent)},
       std::nullopt},
      {"a public one refuses", {asked(own1, R::silent)}, {asked(pub1, R::refused), asked(pub2, R::silent)}, std::nullopt},
      {"refused while no public one resolves", {asked(own1, R::refused)}, {asked(pub1, R::silent), asked(pub2, R::silent)},
       std::nullopt},
      {"no public resolver asked", {asked(own1, R::silent)}, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnose(c.own, c.publics), c.expected) << c.what;
}

// ---- asking every resolver ----

// A thread-safe scripted network for `ask_all`: every question waits until `together` are in
// flight (or a second has passed), then gets what `behaviour` says for its resolver. Nothing
// leaves the machine.
class Crowd {
 public:
  // What a resolver does with a question: answer from the test range, answer with an error code,
  // give no answer, or fail already at sending.
  enum class Does { resolve, refuse, silence, unsend };

  // The number must match how many questions the test expects in parallel; a higher one makes
  // every question wait out the full second.
  explicit Crowd(std::size_t together) : together_(together) {}

  // The map needs a strict order for its keys, and the text form supplies one.
  struct ByText {
    bool operator()(const SocketAddr& a, const SocketAddr& b) const { return a.text() < b.text(); }
  };
  // Tests fill this without the lock, so it has to be complete before ask_all starts its threads.
  std::map<SocketAddr, Does, ByText> behaviour;

  DnsOpener opener() {
    // The opener and each transport it makes keep a reference to this Crowd, which must therefore
    // outlive the ask_all call.
    return [this](const SocketAddr& resolver, std::chrono::nanoseconds wait)
               -> std::expected<std::unique_ptr<DnsTransport>, ProbeError> {
      struct T final : DnsTransport {
        Crowd& crowd;
        SocketAddr resolver;
        std::chrono::nanoseconds wait;
        Bytes query;
        T(Crowd& c, SocketAddr r, std::chrono::nanoseconds w) : crowd(c), resolver(r), wait(w) {}
        std::expected<void, ProbeError> send(std::span<const std::uint8_t> q) override {
          // The bytes are copied because the span belongs to the caller, and receive() later needs
          // the id and question to build a matching reply.
          query.assign(q.begin(), q.end());
          // Arrival is recorded before the failure is decided, so a question that cannot be sent
          // still counts towards the number waited for. Otherwise a test with an unsendable
          // resolver would run into the one-second limit.
          crowd.arrive(resolver, query, wait);
          if (crowd.does(resolver) == Does::unsend) return std::unexpected(ProbeError::os(ENETUNREACH));
          return {};
        }
        std::expected<Bytes, ProbeError> receive() override {
          switch (crowd.does(resolver)) {
            case Does::resolve: return testing::reply_a(query, IpAddr::v4(192, 0, 2, 1));
            // Code 5 is the DNS "refused" answer, with no records in the reply.
            case Does::refuse: return testing::reply_to(query, {}, 5);
            // EAGAIN is what a socket reports when its receive time runs out, so this stands for
            // silence. It is returned at once, which keeps silent resolvers from slowing the
            // tests.
            default: return std::unexpected(ProbeError::os(EAGAIN));
          }
        }
      };
      return std::make_unique<T>(*this, resolver, wait);
    };
  }

  void arrive(const SocketAddr& resolver, const Bytes& query, std::chrono::nanoseconds wait) {
    // All three lists grow under one lock, so equal positions in them belong to the same question.
    std::unique_lock hold(lock_);
    asked_.push_back(resolver);
    queries_.push_back(query);
    waits_.push_back(wait);
    ++in_flight_;
    most_ = std::max(most_, in_flight_);
    changed_.notify_all();
    // Waiting releases the lock, which lets the other threads come in and raise the count; the
    // last one needed wakes them all. The time limit keeps a caller that asks one after another
    // from hanging here for good.
    changed_.wait_for(hold, 1s, [&] { return in_flight_ >= together_; });
  }
  Does does(const SocketAddr& r) {
    std::lock_guard hold(lock_);
    auto it = behaviour.find(r);
    // A resolver without an entry is silent, so an empty map means a network where nothing
    // answers.
    return it == behaviour.end() ? Does::silence : it->second;
  }
  std::vector<SocketAddr> asked() {
    std::lock_guard hold(lock_);
    // Returned as a copy, so the caller can go through it without holding the lock.
    return asked_;
  }
  std::vector<Bytes> queries() {
    std::lock_guard hold(lock_);
    return queries_;
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard hold(lock_);
    return waits_;
  }
  std::size_t most_in_flight() {
    std::lock_guard hold(lock_);
    return most_;
  }

 private:
  std::size_t together_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SocketAddr> asked_;
  std::vector<Bytes> queries_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::size_t in_flight_ = 0;
  std::size_t most_ = 0;
};

SocketAddr at53(const IpAddr& ip) { return SocketAddr{ip, 53}; }

TEST(DnsCheckAskAll, AsksTheFirstThreeDistinctResolversAndBothPublicOnesAtOnce) {
  platform::FakeResolverReader resolvers;
  const IpAddr r3 = v4(10, 0, 0, 3), r4 = v4(10, 0, 0, 4), r5 = v4(10, 0, 0, 5);
  // own1 is listed twice and takes one place. The first three distinct addresses are own1, own2
  // and r3, so r4 and r5 must not be asked.
  resolvers.set({at53(own1), at53(own1), at53(own2), at53(r3), at53(r4), at53(r5)});
  platform::FakeRouteReader routes;
  const vpn::Egress tunnel{"wg0", 7, std::nullopt, vpn::TunnelType::wireguard};
  // Only own2 is routed through the tunnel, so just its result may carry an egress.
  routes.set_egress(own2, tunnel);
  // Three resolvers of this computer and two public ones make five questions.
  Crowd crowd(5);
  crowd.behaviour[at53(own1)] = Crowd::Does::silence;
  crowd.behaviour[at53(own2)] = Crowd::Does::refuse;
  crowd.behaviour[at53(r3)] = Crowd::Does::unsend;
  crowd.behaviour[at53(pub1)] = Crowd::Does::resolve;
  crowd.behaviour[at53(pub2)] = Crowd::Does::silence;

  // The zone is given with a trailing dot here, and the names asked must still end in
  // ".zone.example" without one.
  const Checked got = ask_all("zone.example.", resolvers, public_at_53(), routes, crowd.opener());

  // Five questions were in flight together; nobody else was asked.
  EXPECT_EQ(crowd.most_in_flight(), 5u);
  // Threads arrive in no fixed order, so both sides are sorted before they are compared.
  auto sorted = [](std::vector<SocketAddr> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.text() < b.text(); });
    return v;
  };
  EXPECT_EQ(sorted(crowd.asked()), sorted({at53(own1), at53(own2), at53(r3), at53(pub1), at53(pub2)}));
  for (auto w : crowd.waits()) EXPECT_EQ(w, 2s);
  // Every question is a fresh name under the zone, with its own id.
  std::vector<std::string> names;
  for (const Bytes& q : crowd.queries()) {
    auto question = testing::read_question(q);
    ASSERT_TRUE(question.has_value());
    // The label put in front of the zone has 16 characters. A name used for the first time cannot
    // be answered from a resolver's cache, so a right answer shows that the lookup really works.
    EXPECT_EQ(question->name.size(), 16 + std::string_view(".zone.example").size()) << question->name;
    EXPECT_TRUE(question->name.ends_with(".zone.example")) << question->name;
    names.push_back(question->name);
  }
  std::sort(names.begin(), names.end());
  // unique() brings together neighbouring equals only, which is why the names are sorted first;
  // getting end() back means there were no duplicates.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());

  // Results stand in the configured order, whatever order the threads finished in. diagnose
  // depends on that when it names the first resolver with the deciding reply.
  EXPECT_EQ(got.own, (std::vector<Asked>{Asked{std::nullopt, own1, Reply::silent}, Asked{tunnel, own2, Reply::refused},
                                         Asked{std::nullopt, r3, Reply::unsent}}));
  EXPECT_EQ(got.public_, (std::vector<Asked>{asked(pub1, Reply::resolved), asked(pub2, Reply::silent)}));
  // own2's refusal outranks own1's silence, r3 takes no part, and pub1 is listed alone because
  // pub2 did not resolve.
  EXPECT_EQ(diagnose(got.own, got.public_), (Diagnosis{own2, Cause::refused, {pub1}}));
}

TEST(DnsCheckAskAll, EverythingSilentIsBlockedWithThePublicTip) {
  platform::FakeResolverReader resolvers;
  resolvers.set({at53(own1), at53(own2)});
  platform::FakeRouteReader routes;
  Crowd crowd(4);  // everything silent
  const Checked got = ask_all("zone.example", resolvers, public_at_53(), routes, crowd.opener());
  const auto found = diagnose(got.own, got.public_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cause, Cause::blocked);
  EXPECT_EQ(found->resolver, own1);
  // The diagnosis supplies cause, resolver and addresses; the owner, the interface and the time
  // are added by whoever makes the finding.
  const Finding finding{found->cause, found->resolver, found->addresses, Whose::router, std::nullopt, 0.0};
  EXPECT_EQ(finding.tip(), (std::vector<std::string>{"Public DNS did not answer either: 1.1.1.1, 8.8.8.8."}));
}

TEST(DnsCheckAskAll, NoResolverConfiguredSettlesNothing) {
  platform::FakeResolverReader resolvers;
  platform::FakeRouteReader routes;
  Crowd crowd(2);
  // A public resolver does answer, so the missing diagnosis is due to the empty list on this
  // computer's side and not to a lack of replies.
  crowd.behaviour[at53(pub1)] = Crowd::Does::resolve;
  const Checked got = ask_all("zone.example", resolvers, public_at_53(), routes, crowd.opener());
  EXPECT_TRUE(got.own.empty());
  EXPECT_EQ(got.public_.size(), 2u);
  EXPECT_EQ(diagnose(got.own, got.public_), std::nullopt);
}

TEST(DnsCheckAskAll, AThreadThatEndsAbnormallyIsUnsent) {
  platform::FakeResolverReader resolvers;
  resolvers.set({at53(own1)});
  platform::FakeRouteReader routes;
  // An exception that leaves a thread's function ends the whole program, so ask_all has to stop it
  // inside the thread. The result is unsent rather than silent, which keeps a local fault from
  // being read as a fault of the resolver.
  const DnsOpener throws = [](const SocketAddr&, std::chrono::nanoseconds)
      -> std::expected<std::unique_ptr<DnsTransport>, ProbeError> { throw std::runtime_error("no"); };
  const Checked got = ask_all("zone.example", resolvers, {at53(pub1)}, routes, throws);
  EXPECT_EQ(got.own, (std::vector<Asked>{asked(own1, Reply::unsent)}));
  EXPECT_EQ(got.public_, (std::vector<Asked>{asked(pub1, Reply::unsent)}));
}

TEST(DnsCheckAskAll, OverLoopbackSockets) {
  // This computer's resolvers: one that answers from the test range, one whose port is closed;
  // the "public" ones: loopback responders standing in for them.
  testing::LoopbackDns answering([](auto q) { return std::vector<Bytes>{testing::reply_a(q, IpAddr::v4(192, 0, 2, 9))}; });
  testing::LoopbackDns refusing([](auto q) { return std::vector<Bytes>{testing::reply_to(q, {}, 2)}; });
  const SocketAddr closed = testing::closed_loopback_port();
  platform::FakeResolverReader resolvers;
  platform::FakeRouteReader routes;

  // Resolvers are told apart by IP address without the port, so the second entry is dropped
  // although its port differs. The closed port comes first and is the one asked, and a closed port
  // reads as silence.
  resolvers.set({closed, refusing.address()});
  const Checked first = ask_all("zone.example", resolvers, {answering.address()}, routes, open_dns_transport);
  ASSERT_EQ(first.own.size(), 1u);  // both on 127.0.0.1: one address
  EXPECT_EQ(first.own[0].reply, Reply::silent);
  ASSERT_EQ(first.public_.size(), 1u);
  EXPECT_EQ(first.public_[0].reply, Reply::resolved);

  resolvers.set({refusing.address()});
  // Code 2 from the resolver is a refusal, and one public answer is enough to blame that resolver;
  // the silent second public one does not change it.
  const Checked second = ask_all("zone.example", resolvers, {answering.address(), closed}, routes, open_dns_transport);
  ASSERT_EQ(second.own.size(), 1u);
  EXPECT_EQ(second.own[0].reply, Reply::refused);
  EXPECT_EQ(second.public_[1].reply, Reply::silent);
  const auto found = diagnose(second.own, second.public_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cause, Cause::refused);
}

// ---- the words ----

Finding finding(Cause c, Whose w, std::vector<IpAddr> addresses = {pub1},
                std::optional<std::string> iface = std::nullopt) {
  return Finding{c, own1, std::move(addresses), w, std::move(iface), 1'700'000'000.0};
}

TEST(DnsCheckWords, SentencesShortFormsAndAlerts) {
  EXPECT_EQ(finding(Cause::silent, Whose::router).short_form(), "Router DNS not answering");
  EXPECT_EQ(finding(Cause::refused, Whose::vpn).sentence(), "Your VPN's DNS server is refusing lookups: most websites won't open");
  EXPECT_EQ(finding(Cause::silent, Whose::server).sentence(), "Your DNS server isn't answering: most websites won't open");
  // A blocked network is nobody's resolver at fault, so the owner given here must not show in the
  // text.
  EXPECT_EQ(finding(Cause::blocked, Whose::vpn).short_form(), "DNS blocked on this network");
  struct Alert {
    Cause cause;
    Whose whose;
    std::string_view text;
  };
  // All nine pairs of cause and owner. The three blocked rows share one text, while the others
  // differ by owner.
  const Alert alerts[] = {
      {Cause::silent, Whose::vpn, "Your VPN's DNS server isn't answering."},
      {Cause::silent, Whose::router, "Your router's DNS server isn't answering."},
      {Cause::silent, Whose::server, "Your DNS server isn't answering."},
      {Cause::refused, Whose::vpn, "Your VPN's DNS server is refusing lookups."},
      {Cause::refused, Whose::router, "Your router's DNS server is refusing lookups."},
      {Cause::refused, Whose::server, "Your DNS server is refusing lookups."},
      {Cause::blocked, Whose::vpn, "No DNS server answers on this network."},
      {Cause::blocked, Whose::router, "No DNS server answers on this network."},
      {Cause::blocked, Whose::server, "No DNS server answers on this network."},
  };
  for (const Alert& a : alerts) EXPECT_EQ(finding(a.cause, a.whose).alert(), a.text);
  // The table's texts stay where they are.
  EXPECT_EQ(finding(Cause::silent, Whose::vpn).alert().data(), finding(Cause::silent, Whose::vpn).alert().data());
  // A pair outside the table gives an empty alert.
  EXPECT_EQ(finding(static_cast<Cause>(7), Whose::vpn).alert(), "");
}

TEST(DnsCheckWords, EventsByCauseAndWhose) {
  // The events share this opening; what follows it depends on the cause and, unless DNS is
  // blocked, on the owner.
  const std::string lead = "Name lookups failed while the router and the internet answered: ";
  EXPECT_EQ(finding(Cause::silent, Whose::vpn).event(), lead + "the VPN's DNS server did not answer, and public DNS did");
  EXPECT_EQ(finding(Cause::silent, Whose::router).event(),
            lead + "the router's DNS server did not answer, and public DNS did");
  EXPECT_EQ(finding(Cause::silent, Whose::server).event(),
            lead + "this computer's DNS server did not answer, and public DNS did");
  EXPECT_EQ(finding(Cause::refused, Whose::vpn).event(),
            lead + "the VPN's DNS server refused lookups, and public DNS answered");
  EXPECT_EQ(finding(Cause::refused, Whose::router).event(),
            lead + "the router's DNS server refused lookups, and public DNS answered");
  EXPECT_EQ(finding(Cause::refused, Whose::server).event(),
            lead + "this computer's DNS server refused lookups, and public DNS answered");
  for (Whose w : {Whose::vpn, Whose::router, Whose::server}) {
    EXPECT_EQ(finding(Cause::blocked, w).event(), lead + "no DNS server answered, public DNS neither");
  }
}

TEST(DnsCheckWords, TipsAndNotices) {
  auto v6 = IpAddr::parse("2001:db8::53");
  ASSERT_TRUE(v6);
  EXPECT_EQ(finding(Cause::silent, Whose::server, {pub1, *v6}).tip(),
            (std::vector<std::string>{"Public DNS answers from this computer: 1.1.1.1, 2001:db8::53."}));
  EXPECT_EQ(finding(Cause::refused, Whose::router).tip().size(), 1u);
  // An interface name adds a second tip, which names the resolver as well as the tunnel.
  EXPECT_EQ(finding(Cause::silent, Whose::vpn, {pub2}, "wg0").tip(),
            (std::vector<std::string>{"Public DNS answers from this computer: 8.8.8.8.",
                                      "192.168.1.1 is reached through the VPN (wg0)."}));
  EXPECT_EQ(finding(Cause::blocked, Whose::server, {pub1, pub2}).tip(),
            (std::vector<std::string>{"Public DNS did not answer either: 1.1.1.1, 8.8.8.8."}));
  // With no public address to list, the tip is left out rather than shown with an empty list.
  EXPECT_TRUE(finding(Cause::silent, Whose::server, {}).tip().empty());

  EXPECT_EQ(finding(Cause::silent, Whose::router).notice("3 minutes"),
            "Your router's DNS server (192.168.1.1) hasn't answered for 3 minutes. The router and the internet still "
            "answer, so most websites won't open until it does.");
  // The duration is put in as given, so an empty one leaves "for ," in the text; the caller has to
  // pass words that fit.
  EXPECT_EQ(finding(Cause::blocked, Whose::router).notice(""),
            "No DNS server has answered for , neither this computer's (192.168.1.1) nor a public one, though the "
            "router and the internet answer.");
}

// The panel's note for every cause, each owner's wording, and the resolver in its short form.
TEST(DnsCheckWords, NoticesByCauseAndOwner) {
  struct Case {
    Cause cause;
    Whose whose;
    const char* resolver;
    std::string text;
  };
  // The resolver written as fe80:0:0:0:0:0:0:1 must come out as fe80::1, so the text is made from
  // the parsed address and not from the input.
  const std::vector<Case> cases{
      {Cause::silent, Whose::router, "192.168.1.1",
       "Your router's DNS server (192.168.1.1) hasn't answered for 4 min. The router and the internet still answer, "
       "so most websites won't open until it does."},
      {Cause::silent, Whose::server, "fe80:0:0:0:0:0:0:1",
       "Your DNS server (fe80::1) hasn't answered for 4 min. The router and the internet still answer, so most "
       "websites won't open until it does."},
      {Cause::refused, Whose::vpn, "10.8.0.1",
       "Your VPN's DNS server (10.8.0.1) has refused lookups for 4 min. The router and the internet still answer, so "
       "most websites won't open until it resolves names again."},
      {Cause::blocked, Whose::vpn, "10.8.0.1",
       "No DNS server has answered for 4 min, neither this computer's (10.8.0.1) nor a public one, though the router "
       "and the internet answer."},
  };
  for (const Case& c : cases) {
    Finding f = finding(c.cause, c.whose);
    // Parsing gives an optional that is dereferenced unchecked, so each resolver in the table must
    // be a valid address.
    f.resolver = *IpAddr::parse(c.resolver);
    EXPECT_EQ(f.notice("4 min"), c.text) << c.resolver;
  }
}

TEST(DnsCheckWords, OnlyTipsAndNoticesNameAnAddress) {
  const CauseWords& w = words();
  // Pointers are enough here because the words belong to the shared record behind words(), which
  // outlives the loop.
  for (const std::string* t : {&w.sentence.silent, &w.sentence.refused, &w.sentence.blocked, &w.short_.silent,
                               &w.short_.refused, &w.short_.blocked, &w.alert.silent, &w.alert.refused,
                               &w.alert.blocked, &w.event.silent_vpn, &w.event.refused_server, &w.event.blocked}) {
    // These texts are meant to stand without an address, so a placeholder in one of them would
    // break that rule; the two checks after the loop show that notices and tips do carry one.
    EXPECT_EQ(t->find("{resolver}"), std::string::npos) << *t;
    EXPECT_EQ(t->find("{list}"), std::string::npos) << *t;
  }
  EXPECT_NE(w.notice.silent.find("{resolver}"), std::string::npos);
  EXPECT_NE(w.tip.tunnel.find("{resolver}"), std::string::npos);
}

TEST(DnsCheckWords, TheReaderTakesOnlyTheCauses) {
  // The "note" key and the extra "x" with a number where the others have strings must be skipped
  // without an error.
  const std::string causes = std::string(R"({"note": "n", "whose": {"vpn": "V", "router": "R", "server": "S", "x": 1},)") +
                             R"("whose_short": {"vpn": "v", "router": "r", "server": "s"},)" +
                             R"("sentence": {"silent": "a", "refused": "b", "blocked": "c"},)" +
                             R"("short": {"silent": "a", "refused": "b", "blocked": "c"},)" +
                             R"("notice": {"silent": "a", "refused": "b", "blocked": "c"},)" +
                             R"("alert": {"silent": "a", "refused": "b", "blocked": "c"},)" +
                             R"("tip": {"public": "p", "blocked": "b", "tunnel": "t"},)" +
                             R"("event": {"silent_vpn": "1", "silent_router": "2", "silent_server": "3",)" +
                             R"("refused_vpn": "4", "refused_router": "5", "refused_server": "6", "blocked": "7"}})";
  // An unknown key may even occur twice with different types, and "event" beside "causes" is
  // ignored too. A known key given twice is an error, as the table below shows.
  auto ok = WordsSpec::read(R"({"other": [1, {"a": 2}], "other": 3, "lookups": {"event": "e", "causes": )" + causes +
                            "}}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->lookups.causes.whose.router, "R");
  EXPECT_EQ(ok->lookups.causes.tip.public_, "p");
  EXPECT_EQ(ok->lookups.causes.event.blocked, "7");

  struct Case {
    std::string text;
    // An empty message means that the text has to fail but its wording is not checked.
    std::string_view message;
  };
  std::string no_tunnel = causes;
  // Cuts out one required entry and leaves the JSON valid, so the error must be about the missing
  // field and not the syntax.
  no_tunnel.replace(no_tunnel.find(R"(, "tunnel": "t")"), std::string_view(R"(, "tunnel": "t")").size(), "");
  const Case cases[] = {
      {R"({"lookups": {}})", "missing field `causes`"},
      {R"({"version": "1"})", "missing field `lookups`"},
      {R"({"lookups": {"causes": )" + causes + R"(}, "lookups": {}})", "duplicate field `lookups`"},
      {R"({"lookups": {"causes": )" + no_tunnel + "}}", "missing field `tunnel`"},
      {R"({"lookups": {"causes": )" + causes + "}} x", ""},
  };
  for (const Case& c : cases) {
    auto bad = WordsSpec::read(c.text);
    ASSERT_FALSE(bad.has_value()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(bad.error().message, c.message) << c.text;
    }
  }
}

TEST(DnsCheckWords, ARulebookThatDoesNotReadStopsTheProgram) {
  // The threadsafe style starts the test program anew for the child, so the child does not inherit
  // the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, hence the escaped dots.
  EXPECT_DEATH(read_builtin_or_stop(R"({"lookups": {"event": "x"}})"),
               "spec/verdict\\.json parses: missing field `causes`");
  EXPECT_DEATH(read_builtin_or_stop("{"), "spec/verdict\\.json parses: ");
  // The embedded file read afresh must equal the shared record that the rest of the program gets
  // from words().
  EXPECT_EQ(read_builtin_or_stop(*embedded::spec_file("verdict.json")).lookups.causes, words());
}

// Eight threads that ask for the words at the same moment, in a fresh process (so that none has
// asked before): exit status 0 when there was one parse and all got the same record.
[[noreturn]] void ask_from_eight_threads() {
  // The eight slots exist before the threads start and each thread writes its own, so no lock is
  // needed and the vector never moves.
  std::vector<const CauseWords*> seen(8, nullptr);
  {
    // The latch lets go when all eight have arrived, which makes the first calls of words() fall
    // as close together as possible. It is declared before the threads and so outlives them.
    std::latch start(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&seen, &start, i] {
        start.arrive_and_wait();
        seen[static_cast<std::size_t>(i)] = &words();
      });
    }
  }
  bool same = true;
  // The inner scope has ended, so the jthreads are joined and every slot is written before it is
  // read here.
  for (const auto* p : seen) same = same && p == seen[0] && p != nullptr;
  // The exit status is the only way for the child process to report back to the test.
  std::exit(words_parse_count() == 1 && same ? 0 : 1);
}

TEST(DnsCheckWords, ManyThreadsAtOnceParseOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has its own memory, so its parse does not show in the count checked below, which
  // belongs to this process.
  EXPECT_EXIT(ask_from_eight_threads(), ::testing::ExitedWithCode(0), "");
  (void)words();
  EXPECT_EQ(words_parse_count(), 1);
}


TEST(DnsCheckFinding, ReadsAndWritesTheSnapshotForm) {
  // The absent tunnel is left out when written, so this text must come back exactly the same.
  const std::string base = R"("cause":"silent","whose":"router","resolver":"192.168.1.1","public":[],"at":1699999100.5)";
  auto plain = json::read<Finding>("{" + base + "}");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->resolver, own1);
  EXPECT_TRUE(plain->addresses.empty());
  EXPECT_EQ(plain->interface, std::nullopt);
  EXPECT_EQ(json::to_string(*plain), "{" + base + "}");

  auto tunnel = json::read<Finding>("{" + base + R"(,"tunnel":"wg0"})");
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->interface, "wg0");
  // An explicit null reads the same as a missing tunnel.
  auto null_tunnel = json::read<Finding>("{" + base + R"(,"tunnel":null})");
  ASSERT_TRUE(null_tunnel);
  EXPECT_EQ(null_tunnel->interface, std::nullopt);

  auto v6 = json::read<Finding>(
      R"({"cause":"blocked","whose":"vpn","resolver":"2001:db8::53","public":["1.1.1.1","2606:4700::1111"],"tunnel":"tun0","at":5})");
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->resolver.text(), "2001:db8::53");
  // The time is a floating-point number, so a 5 that was read is written as 5.0.
  EXPECT_EQ(json::to_string(*v6),
            R"({"cause":"blocked","whose":"vpn","resolver":"2001:db8::53","public":["1.1.1.1","2606:4700::1111"],"tunnel":"tun0","at":5.0})");
  // The six values in the written order read alike, an absent tunnel as null.
  EXPECT_EQ(json::read<Finding>(R"(["blocked","vpn","2001:db8::53",["1.1.1.1","2606:4700::1111"],"tun0",5])"), *v6);
  // In the list form a value is known by its place alone, so an absent tunnel needs a null to keep
  // the time in sixth position.
  EXPECT_EQ(json::read<Finding>(R"(["silent","router","192.168.1.1",[],null,1699999100.5])"), *plain);
}

TEST(DnsCheckFinding, RefusesWhatTheSnapshotNeverHolds) {
  // Names of causes and owners are matched exactly, so "Router" with a capital fails. An address
  // must be a full literal: a host name, a zone suffix such as %en0, three parts instead of four
  // or a number is refused. The public list and the time are required, unlike the tunnel.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"cause":"silent","whose":"Router","resolver":"192.168.1.1","public":[],"at":1})", "unknown variant `Router`"},
      {R"({"cause":"slow","whose":"router","resolver":"192.168.1.1","public":[],"at":1})", "unknown variant `slow`"},
      {R"({"cause":"silent","whose":"router","resolver":"dns.example","public":[],"at":1})", "expected an IP address"},
      {R"({"cause":"silent","whose":"router","resolver":"fe80::1%en0","public":[],"at":1})", "expected an IP address"},
      {R"({"cause":"silent","whose":"router","resolver":"192.168.1.1","public":["1.1.1"],"at":1})",
       "expected an IP address"},
      {R"({"cause":"silent","whose":"router","resolver":"192.168.1.1","at":1})", "missing field `public`"},
      {R"({"cause":"silent","whose":"router","resolver":"192.168.1.1","public":[]})", "missing field `at`"},
      {R"({"cause":"silent","whose":"router","resolver":7,"public":[],"at":1})", "expected an IP address"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Finding>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The message is searched for inside the full text, which may say more than the message
    // itself.
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
  }
}

}  // namespace
}  // namespace tolvaran::probe::dns_check
