// Probe targets vetted against the current network: the address classes of each leg, their
// agreement with the local-address test, and whole plans vetted through a scripted resolver.
#include "tolvaran/core/wire/vetting.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tolvaran/core/wire/client.hpp"

namespace tolvaran::wire {
namespace {

using bench::Kind;
using platform::IpAddr;

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns one. A typing error in a test address is recorded as a failure and the test goes on with
// a default address.
IpAddr ip(std::string_view text) {
  auto a = IpAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

InstrumentCfg inst(std::string key, Kind kind, std::string target) {
  InstrumentCfg i;
  i.key = std::move(key);
  i.kind = kind;
  i.target = std::move(target);
  return i;
}

// Takes and returns the instrument by value, so it can wrap inst() inside an initializer list.
InstrumentCfg observed(InstrumentCfg i) {
  i.observed = true;
  return i;
}

// Answers from a table and remembers every name it was asked.
struct ScriptedResolver {
  // The transparent std::less<> lets find() take a string_view without building a string. A value
  // may be an address list or an error, so failing lookups can be scripted too.
  std::map<std::string, std::expected<std::vector<IpAddr>, std::string>, std::less<>> answers;
  std::vector<std::string> asked;

  Resolver fn() {
    // The returned function holds a pointer to this object, which must therefore stay alive and in
    // place while the function is in use.
    return [this](std::string_view host) -> std::expected<std::vector<IpAddr>, std::string> {
      // Noted before the lookup, so names without a scripted answer show up as well; the tests
      // rely on this to prove what was not resolved.
      asked.emplace_back(host);
      auto it = answers.find(host);
      if (it == answers.end()) return std::unexpected(std::string("no answer scripted"));
      return it->second;
    };
  }
  void set(std::string host, std::initializer_list<const char*> addresses) {
    std::vector<IpAddr> v;
    for (const char* a : addresses) v.push_back(ip(a));
    answers[std::move(host)] = std::move(v);
  }
};

// Leaves the address classes as the only reason to refuse an address.
const DirectReach never = [](const IpAddr&) { return false; };

// A plan with one internet instrument besides `extra` (on the given leg).
ProbeConfig plan_with(InstrumentCfg extra, bool edge) {
  ProbeConfig p;
  // The anchor is a literal address that passes vetting without the resolver, so a refusal in a
  // test comes from the extra instrument. It also keeps the internet leg filled when the extra one
  // goes to the edge leg.
  p.internet = {inst("anchor", Kind::icmp, "198.51.100.9")};
  (edge ? p.edge : p.internet).push_back(std::move(extra));
  return p;
}

TEST(TargetVetting, EachClassOnEachLeg) {
  struct Case {
    const char* address;
    std::optional<std::string_view> internet;
    std::optional<std::string_view> edge;
  } cases[] = {
      {"::", "unspecified", "unspecified"},
      {"::1", "loopback", "loopback"},
      {"127.0.0.1", "loopback", "loopback"},
      {"127.255.255.255", "loopback", "loopback"},
      {"224.0.0.1", "multicast", "multicast"},
      {"239.255.255.255", "multicast", "multicast"},
      {"ff02::1", "multicast", "multicast"},
      {"169.254.1.1", "link-local", "link-local"},
      {"fe80::1", "link-local", "link-local"},
      {"febf::1", "link-local", "link-local"},
      {"0.0.0.0", "unspecified or broadcast", "unspecified or broadcast"},
      {"255.255.255.255", "unspecified or broadcast", "unspecified or broadcast"},
      {"10.1.2.3", "private (RFC 1918)", std::nullopt},
      {"172.16.0.1", "private (RFC 1918)", std::nullopt},
      {"172.31.255.255", "private (RFC 1918)", std::nullopt},
      {"192.168.0.1", "private (RFC 1918)", std::nullopt},
      {"100.64.0.1", "CGNAT (100.64/10)", std::nullopt},
      {"100.127.255.255", "CGNAT (100.64/10)", std::nullopt},
      {"fc00::1", "unique local (fc00::/7)", std::nullopt},
      {"fdff::1", "unique local (fc00::/7)", std::nullopt},
      {"::ffff:10.1.2.3", "private (RFC 1918)", std::nullopt},
      {"::ffff:127.0.0.1", "loopback", "loopback"},
      // Ordinary addresses, on both legs.
      {"203.0.113.5", std::nullopt, std::nullopt},
      {"172.32.0.1", std::nullopt, std::nullopt},
      {"100.128.0.1", std::nullopt, std::nullopt},
      {"0.0.0.1", std::nullopt, std::nullopt},
      {"240.0.0.1", std::nullopt, std::nullopt},
      {"2001:db8::1", std::nullopt, std::nullopt},
      {"fec0::1", std::nullopt, std::nullopt},
      {"::10.1.2.3", std::nullopt, std::nullopt},  // IPv4-compatible: stays IPv6
      {"::ffff:203.0.113.5", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vet_internet_address(ip(c.address)), c.internet) << c.address;
    EXPECT_EQ(vet_edge_address(ip(c.address)), c.edge) << c.address;
  }
}

// The internet leg refuses exactly what `is_lan_address` calls local: the class table and that
// test must never part, or a plan would pass one check and fail the other.
TEST(TargetVetting, TheInternetLegAndTheLocalAddressTestAgree) {
  auto agree = [](const IpAddr& a) {
    const bool lan = is_lan_address(a);
    EXPECT_EQ(address_class(a).has_value(), lan) << a.text();
    EXPECT_EQ(vet_internet_address(a).has_value(), lan) << a.text();
    // A bare "local" would not say which class applied, so each local address visited here must
    // get a more telling label.
    if (lan) {
      EXPECT_NE(vet_internet_address(a), std::optional<std::string_view>("local")) << a.text();
    }
  };
  // IPv4: a stride through the whole space, and both ends of every /16 (every class border lies
  // on one), each also in its IPv4-mapped and IPv4-compatible IPv6 forms.
  auto v4_and_forms = [&](std::uint32_t n) {
    // Highest byte first: 0x0A010203 becomes 10.1.2.3.
    const std::uint8_t b[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    agree(IpAddr::v4_bytes(b));
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, b[0], b[1], b[2], b[3]};
    agree(IpAddr::v6_bytes(mapped));
    // Clearing the two 0xFF bytes turns the mapped form into the IPv4-compatible one, with the
    // same last four bytes. For n = 0 that is the address ::.
    mapped[10] = mapped[11] = 0;
    agree(IpAddr::v6_bytes(mapped));
  };
  // The counter has 64 bits because a 32-bit one could never exceed 0xFFFFFFFF and the loop would
  // not end. The step is just under 65536, so no /16 is skipped, and being odd it moves the low 16
  // bits to a new value each time; this gives 65,552 samples.
  for (std::uint64_t n = 0; n <= 0xFFFFFFFFu; n += 65521) v4_and_forms(static_cast<std::uint32_t>(n));
  for (std::uint32_t hi = 0; hi <= 0xFFFF; ++hi) {
    v4_and_forms(hi << 16);
    v4_and_forms((hi << 16) | 0xFFFF);
  }
  // IPv6: every first two bytes, with the rest zero, one, or all ones.
  for (unsigned first = 0; first <= 0xFFFF; ++first) {
    // The bytes not named here start as zero, which the first two checks of each round depend on.
    std::uint8_t b[16] = {std::uint8_t(first >> 8), std::uint8_t(first)};
    agree(IpAddr::v6_bytes(b));
    b[15] = 1;
    agree(IpAddr::v6_bytes(b));
    // Runs up to byte 15 and so also overwrites the 1 set above.
    for (int i = 2; i < 16; ++i) b[i] = 0xFF;
    agree(IpAddr::v6_bytes(b));
  }
  for (const char* text : {"::", "::1", "::2", "::ffff:0.0.0.0", "::ffff:255.255.255.255", "::ffff:0:10.1.2.3"})
    agree(ip(text));
}

TEST(TargetVetting, CanonicalAddressesAndTheAddressToProbe) {
  // Only the mapped form is turned into IPv4. The compatible form and the one with ffff a group
  // earlier look alike but stay IPv6, as do ordinary addresses.
  EXPECT_EQ(canonical_ip(ip("::ffff:10.1.2.3")), ip("10.1.2.3"));
  EXPECT_EQ(canonical_ip(ip("::10.1.2.3")), ip("::10.1.2.3"));
  EXPECT_EQ(canonical_ip(ip("::ffff:0:10.1.2.3")), ip("::ffff:0:10.1.2.3"));
  EXPECT_EQ(canonical_ip(ip("2001:db8::1")), ip("2001:db8::1"));
  EXPECT_EQ(canonical_ip(ip("192.0.2.1")), ip("192.0.2.1"));

  VettedTargets t;
  t.addresses["both"] = {ip("2001:db8::1"), ip("192.0.2.1"), ip("192.0.2.2")};
  t.addresses["v6"] = {ip("2001:db8::1"), ip("2001:db8::2")};
  t.addresses["empty"] = {};
  // IPv4 is preferred wherever it stands: the list begins with an IPv6 address, yet the first IPv4
  // one is chosen. Without any IPv4 address the first entry is taken, and an empty list gives the
  // same answer as an unknown key.
  EXPECT_EQ(t.address("both"), ip("192.0.2.1"));
  EXPECT_EQ(t.address("v6"), ip("2001:db8::1"));
  EXPECT_EQ(t.address("empty"), std::nullopt);
  EXPECT_EQ(t.address("missing"), std::nullopt);
}

TEST(TargetVetting, APlanIsVettedLegByLegWithItsAddressesInOrder) {
  ScriptedResolver r;
  r.set("h", {"2001:db8::5", "::ffff:203.0.113.5", "203.0.113.6"});
  r.set("edge.example.net", {"10.20.0.1"});
  ProbeConfig p;
  p.internet = {inst("icmp-a", Kind::icmp, "198.51.100.9"), inst("tcp-a", Kind::tcp, "h"),
                observed(inst("dns-a", Kind::dns, "zone.example.net")),
                observed(inst("common", Kind::dns_common, ""))};
  p.edge = {inst("edge-a", Kind::tcp, "edge.example.net"), inst("edge-b", Kind::icmp, "100.64.0.1")};
  std::vector<IpAddr> direct_asked;
  // The direct-reach test notes each address and says no, so its calls can be compared with the
  // plan's order.
  auto vetted = vet_on(p, r.fn(), [&](const IpAddr& a) {
    direct_asked.push_back(a);
    return false;
  });
  ASSERT_TRUE(vetted) << vetted.error();
  VettedTargets want;
  want.addresses["icmp-a"] = {ip("198.51.100.9")};
  // All answers are kept in the resolver's order, with the mapped one turned into plain IPv4. The
  // dns and dns_common instruments get no entry at all, which the comparison of the whole result
  // checks.
  want.addresses["tcp-a"] = {ip("2001:db8::5"), ip("203.0.113.5"), ip("203.0.113.6")};
  want.addresses["edge-a"] = {ip("10.20.0.1")};
  want.addresses["edge-b"] = {ip("100.64.0.1")};
  EXPECT_EQ(*vetted, want);
  EXPECT_EQ(vetted->address("tcp-a"), ip("203.0.113.5"));
  EXPECT_EQ(vetted->address("dns-a"), std::nullopt);
  EXPECT_EQ(vetted->address("common"), std::nullopt);
  // Literal targets and zones are never resolved; internet first, then edge.
  EXPECT_EQ(r.asked, (std::vector<std::string>{"h", "edge.example.net"}));
  // The test runs on both legs, on literal and resolved addresses alike, and sees the mapped
  // answer in its IPv4 form.
  EXPECT_EQ(direct_asked, (std::vector<IpAddr>{ip("198.51.100.9"), ip("2001:db8::5"), ip("203.0.113.5"),
                                                ip("203.0.113.6"), ip("10.20.0.1"), ip("100.64.0.1")}));
}

TEST(TargetVetting, TheFirstRefusalEndsTheCallWithItsSentence) {
  struct Case {
    const char* what;
    ProbeConfig plan;
    DirectReach direct;
    std::string message;
  } cases[] = {
      {"a private answer on the internet leg", plan_with(inst("k", Kind::tcp, "h"), false), never,
       "instrument k: h resolves to 10.1.2.3, which is private (RFC 1918)"},
      {"a mapped private answer", plan_with(inst("k", Kind::tcp, "mapped"), false), never,
       "instrument k: mapped resolves to ::ffff:10.1.2.3, which is private (RFC 1918)"},
      {"reached directly", plan_with(inst("k", Kind::tcp, "public"), false),
       [](const IpAddr& a) { return a == *IpAddr::parse("203.0.113.5"); },
       "instrument k: public resolves to 203.0.113.5, which this machine reaches directly on its own network"},
      {"a resolver error", plan_with(inst("k", Kind::icmp, "unknown"), true), never,
       "instrument k: unknown does not resolve: no answer scripted"},
      {"an empty answer", plan_with(inst("k", Kind::icmp, "nothing"), true), never,
       "instrument k: nothing resolves to nothing"},
      {"a literal link-local edge target", plan_with(inst("k", Kind::icmp, "169.254.1.1"), true), never,
       "instrument k: 169.254.1.1 resolves to 169.254.1.1, which is link-local"},
      {"a literal unspecified edge target", plan_with(inst("k", Kind::icmp, "0.0.0.0"), true), never,
       "instrument k: 0.0.0.0 resolves to 0.0.0.0, which is unspecified or broadcast"},
      {"a literal IPv6 unspecified edge target", plan_with(inst("k", Kind::icmp, "::"), true), never,
       "instrument k: :: resolves to ::, which is unspecified"},
      {"a loopback answer on the edge leg", plan_with(inst("k", Kind::tcp, "self"), true), never,
       "instrument k: self resolves to 127.0.0.1, which is loopback"},
      // The sink's key and the resolver's error reach the log inside the sentence: one line.
      {"a key and an error of several lines", plan_with(inst("k\nfake", Kind::icmp, "multi"), true), never,
       "instrument k fake: multi does not resolve: first second"},
      {"a target that is no host name", plan_with(inst("k", Kind::tcp, "a\nb"), false), never,
       R"(instrument k: target "a\nb" is not a host name or an address)"},
  };
  for (Case& c : cases) {
    // New for each row, so no answer or asked name carries over.
    ScriptedResolver r;
    r.set("h", {"203.0.113.7", "10.1.2.3"});
    r.set("mapped", {"::ffff:10.1.2.3"});
    r.set("public", {"203.0.113.5"});
    r.set("nothing", {});
    r.set("self", {"203.0.113.7", "127.0.0.1"});
    // The line break has to come out as a space. The target "a\nb" is treated differently: it is
    // quoted with an escape and refused for its form, not with the scripted resolver's "no answer"
    // error.
    r.answers["multi"] = std::unexpected(std::string("first\nsecond"));
    auto vetted = vet_on(c.plan, r.fn(), c.direct);
    ASSERT_FALSE(vetted) << c.what;
    EXPECT_EQ(vetted.error(), c.message) << c.what;
  }
}

// These are the answers the internet leg refuses above, so the leg alone makes the difference.
TEST(TargetVetting, TheSameAnswerPassesOnTheEdgeLeg) {
  ScriptedResolver r;
  r.set("h", {"203.0.113.7", "10.1.2.3"});
  r.set("mapped", {"::ffff:10.1.2.3"});
  ProbeConfig p = plan_with(inst("k", Kind::tcp, "h"), true);
  p.edge.push_back(inst("m", Kind::icmp, "mapped"));
  auto vetted = vet_on(p, r.fn(), never);
  ASSERT_TRUE(vetted) << vetted.error();
  EXPECT_EQ(vetted->addresses.at("k"), (std::vector<IpAddr>{ip("203.0.113.7"), ip("10.1.2.3")}));
  EXPECT_EQ(vetted->address("m"), ip("10.1.2.3"));
}

TEST(TargetVetting, RefusalsComeInPlanOrderAndStopTheResolving) {
  ScriptedResolver r;
  r.set("bad-edge", {"127.0.0.1"});
  r.set("bad-internet", {"10.0.0.1"});
  ProbeConfig p;
  // Both "bad-internet" and "bad-edge" would be refused, but the internet leg comes first, so only
  // the former is reported. The names after it are never looked up, and "a" is a literal that
  // needs no lookup.
  p.internet = {inst("a", Kind::icmp, "198.51.100.9"), inst("b", Kind::tcp, "bad-internet"),
                inst("c", Kind::tcp, "never-asked")};
  p.edge = {inst("e", Kind::icmp, "bad-edge")};
  auto vetted = vet_on(p, r.fn(), never);
  ASSERT_FALSE(vetted);
  EXPECT_EQ(vetted.error(), "instrument b: bad-internet resolves to 10.0.0.1, which is private (RFC 1918)");
  EXPECT_EQ(r.asked, (std::vector<std::string>{"bad-internet"}));
}

TEST(TargetVetting, AnInvalidPlanIsRefusedBeforeAnyNameIsResolved) {
  ScriptedResolver r;
  r.set("h", {"203.0.113.7"});
  ProbeConfig p = plan_with(inst("k", Kind::tcp, "h"), false);
  // This makes validate() fail. Its error is then taken from the call itself, so the test does not
  // depend on the wording and only demands that vet_on passes it on unchanged.
  p.probe_interval_ms = 50;
  const auto expected = p.validate();
  ASSERT_FALSE(expected);
  auto vetted = vet_on(p, r.fn(), [](const IpAddr&) -> bool {
    ADD_FAILURE() << "the direct-reach test ran for an invalid plan";
    return false;
  });
  ASSERT_FALSE(vetted);
  EXPECT_EQ(vetted.error(), expected.error());
  EXPECT_TRUE(r.asked.empty());
}

}  // namespace
}  // namespace tolvaran::wire
