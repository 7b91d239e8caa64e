/*
 * Pins the JSON text of the wire types for links, networks, VPNs and blocked probes, what reading
 * accepts and refuses, and how a blocked probe's reason is shortened. Values go out through
 * `written` and are compared byte for byte, come back through json::read or from_json, and refused
 * texts are compared by their whole message, mostly through `refusal`. The tests share these
 * helpers and `full_link` but no state, so their order does not matter. A renamed key, a new key
 * order or a reworded message fails here even when the meaning is unchanged.
 */
#include "tolvaran/core/platform/context.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace wire = tolvaran::wire;
namespace vpn = tolvaran::vpn;
namespace json = tolvaran::json;
namespace platform = tolvaran::platform;

namespace {

template <class T>
std::string written(const T& v) {
  return json::to_string(v);
}

// For texts that must be refused. If the read succeeds, the failure is recorded and an empty
// string returned, because error() may only be asked of a result that holds one. T appears only in
// the body, so callers have to name it.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::read<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().text();
}

// The numbers all differ, so two fields swapped in writing or reading would show.
wire::Link full_link() {
  wire::Link l = wire::Link::of_kind(platform::IfaceKind::wifi);
  l.rssi_dbm = -61;
  l.noise_dbm = -92;
  l.band_mhz = 5180;
  l.width_mhz = 80;
  l.tx_rate_mbps = 866;
  l.rx_rate_mbps = 650;
  l.phy = "802.11ac";
  l.retry_pct = 3.5;
  l.ack_failure_pct = 0.25;
  l.fcs_error_pct = 1.0;
  l.ap_load_pct = 42.0;
  l.ap_stations = 7;
  l.co_channel_aps = 2;
  l.co_channel_best_pct = 55;
  return l;
}

}  // namespace

TEST(WireContext, GoldenBytes) {
  // Whole numbers in floating-point fields keep their fraction: 1.0 is written `1.0` and 42.0 is
  // written `42.0`, while integer fields such as 80 have none.
  EXPECT_EQ(written(full_link()),
            R"({"kind":"wifi","rssi_dbm":-61,"noise_dbm":-92,"band_mhz":5180,"width_mhz":80,"tx_rate_mbps":866,)"
            R"("rx_rate_mbps":650,"phy":"802.11ac","retry_pct":3.5,"ack_failure_pct":0.25,"fcs_error_pct":1.0,)"
            R"("ap_load_pct":42.0,"ap_stations":7,"co_channel_aps":2,"co_channel_best_pct":55})");
  // Optional fields that are not set leave no key behind, not even a null.
  EXPECT_EQ(written(wire::Link::of_kind(platform::IfaceKind::other)), R"({"kind":"other"})");

  wire::Network n;
  n.fingerprint = std::string(64, 'a');
  n.kind = wire::NetworkKind::tether;
  EXPECT_EQ(written(n), R"({"fingerprint":")" + std::string(64, 'a') + R"(","kind":"tether"})");
  // The underscore only keeps the enumerator clear of the C++ keyword; the text is `private`. In
  // the same way `public_addr` is written under the key `public`.
  n.kind = wire::NetworkKind::private_;
  n.gateway = "192.168.1.1";
  n.public_addr = wire::PublicAddr{.ip = "203.0.113.9", .country = "NL", .colo = "AMS"};
  EXPECT_EQ(written(n), R"({"fingerprint":")" + std::string(64, 'a') +
                            R"(","kind":"private","gateway":"192.168.1.1","public":{"ip":"203.0.113.9","country":"NL","colo":"AMS"}})");
  EXPECT_EQ(written(wire::PublicAddr{.ip = "2001:db8::1", .country = {}, .colo = {}}), R"({"ip":"2001:db8::1"})");

  wire::Vpn v{.iface = "utun4", .type = vpn::TunnelType::wireguard, .scope = vpn::Scope::partial,
              .via = {"quic-a", "tcp-b"}, .probed = 5, .since = 1700000040};
  EXPECT_EQ(written(v),
            R"({"iface":"utun4","type":"wireguard","scope":"partial","via":["quic-a","tcp-b"],"probed":5,"since":1700000040})");
  // An empty list is still written, as `[]`, unlike an unset optional. Reading depends on it,
  // since a Vpn without `via` is refused.
  v.via.clear();
  EXPECT_EQ(written(v), R"({"iface":"utun4","type":"wireguard","scope":"partial","via":[],"probed":5,"since":1700000040})");

  wire::BlockedProbe b{
      .leg = wire::BlockedLeg::internet, .instrument = "icmp-1", .reason = "Operation not permitted", .since = -5};
  EXPECT_EQ(written(b), R"({"leg":"internet","instrument":"icmp-1","reason":"Operation not permitted","since":-5})");
}

TEST(WireContext, WriteReadWriteRoundTrips) {
  // The text is compared as well as the value, so a field that operator== overlooked would still
  // be caught. ASSERT_TRUE returns from the lambda alone: a failed read ends this value and the
  // next ones are still tried.
  auto round = [](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    const std::string text = written(x);
    auto back = json::read<T>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(*back, x);
    EXPECT_EQ(written(*back), text);
  };
  round(full_link());
  round(wire::Link::of_kind(platform::IfaceKind::ethernet));
  round(wire::Network{.fingerprint = "f", .kind = wire::NetworkKind::public_, .gateway = "fe80::1",
                      .public_addr = wire::PublicAddr{.ip = "198.51.100.2", .country = std::nullopt, .colo = "FRA"}});
  // The largest u64, 18446744073709551615, comes back changed if the number passes through a
  // double, which holds whole numbers exactly only up to 2^53, and does not fit a signed 64-bit
  // integer.
  round(wire::Vpn{.iface = "tailscale0", .type = vpn::TunnelType::tailscale, .scope = vpn::Scope::full,
                  .via = {"a"}, .probed = std::numeric_limits<std::uint64_t>::max(), .since = 0});
  // An empty reason must come back as an empty text, not as a missing field.
  round(wire::BlockedProbe{.leg = wire::BlockedLeg::local, .instrument = "router", .reason = "", .since = 1});
}

TEST(WireContext, ReadingTakesNullAsAbsentAndSkipsUnknownKeys) {
  // The unknown key holds an array with an object in it, so skipping has to pass over a whole
  // nested value and not just one token.
  auto l = json::read<wire::Link>(R"({"kind":"wifi","rssi_dbm":null,"extra":[{"x":1}]})");
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->rssi_dbm.has_value());
  EXPECT_EQ(written(*l), R"({"kind":"wifi"})");

  // The keys come in another order than the writer uses, and `public` appears both as a null key
  // and as the value of `kind`; neither may disturb the other.
  auto n = json::read<wire::Network>(R"({"public":null,"kind":"public","gateway":null,"fingerprint":"x"})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->kind, wire::NetworkKind::public_);
  EXPECT_FALSE(n->gateway.has_value());
  EXPECT_FALSE(n->public_addr.has_value());

  // A link can be read from a value parsed earlier, as readers of the live snapshot do.
  auto parsed = json::parse(R"({"link":{"kind":"ethernet","phy":"x"}})");
  ASSERT_TRUE(parsed.has_value());
  // A `phy` on an ethernet link is taken as it is: reading does not tie the radio fields to the
  // kind.
  auto from_value = wire::Link::from_json(*parsed->find("link"));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->phy, "x");
  wire::NetworkKind k{};
  auto kind_value = json::parse(R"("tether")");
  // decode fills its second argument and returns an error only on failure, so an empty return
  // means success.
  EXPECT_FALSE(json::decode(*kind_value, k).has_value());
  EXPECT_EQ(k, wire::NetworkKind::tether);
}

TEST(WireContext, ReadingRefuses) {
  // A missing field is reported without a position; the other refusals of a text end in a line and
  // column. Columns count from 1 and point at the last character of the offending token: in the
  // duplicate case the second `"kind"` fills columns 16 to 21, and in the next one `-1` fills 27
  // and 28.
  EXPECT_EQ(refusal<wire::Link>(R"({"rssi_dbm":-50})"), "missing field `kind`");
  EXPECT_EQ(refusal<wire::Link>(R"({"kind":"wifi","kind":"other"})"),
            "duplicate field `kind` at line 1 column 21");
  EXPECT_EQ(refusal<wire::Link>(R"({"kind":"wifi","band_mhz":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 28");
  EXPECT_EQ(refusal<wire::Link>(R"({"kind":"wifi","rssi_dbm":-50.5})"),
            "invalid type: floating point `-50.5`, expected i32 at line 1 column 31");
  EXPECT_EQ(refusal<wire::PublicAddr>(R"({"country":"NL"})"), "missing field `ip`");
  EXPECT_EQ(refusal<wire::Network>(R"({"fingerprint":"x"})"), "missing field `kind`");
  EXPECT_EQ(refusal<wire::Network>(R"({"kind":"private"})"), "missing field `fingerprint`");
  EXPECT_EQ(refusal<wire::Network>(R"({"fingerprint":"x","kind":"Private"})"),
            "unknown variant `Private`, expected one of `private`, `tether`, `public` at line 1 column 35");
  EXPECT_EQ(refusal<wire::Vpn>(R"({"iface":"tun0","type":"Tun","scope":"full","via":[],"probed":1,"since":0})"),
            "unknown variant `Tun`, expected one of `wireguard`, `tailscale`, `tun`, `ppp`, `tunnel` at line 1 column 28");
  EXPECT_EQ(refusal<wire::Vpn>(R"({"iface":"tun0","type":"tun","scope":"half","via":[],"probed":1,"since":0})"),
            "unknown variant `half`, expected `full` or `partial` at line 1 column 43");
  // Each pass takes one key out of a complete parsed object, so the message can only be about that
  // key and every field is shown to be required.
  for (const char* key : {"iface", "type", "scope", "via", "probed", "since"}) {
    json::Value v = *json::parse(R"({"iface":"tun0","type":"tun","scope":"full","via":[],"probed":1,"since":0})");
    std::erase_if(v.members(), [&](const json::Member& m) { return m.key == key; });
    auto r = wire::Vpn::from_json(v);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().message, std::string("missing field `") + key + "`");
  }
  EXPECT_EQ(refusal<wire::BlockedProbe>(R"({"leg":"local","instrument":"router","reason":"x"})"),
            "missing field `since`");
  // Null counts as absent only for optional fields; for a required one it is a value of the wrong
  // type.
  EXPECT_EQ(refusal<wire::BlockedProbe>(R"({"leg":"local","instrument":"router","reason":"x","since":null})"),
            "invalid type: null, expected i64 at line 1 column 62");
}

TEST(WireContext, BlockedReasonMakesOneShortLine) {
  const std::string two_byte = "\u00e9";  // two bytes in UTF-8
  std::string letter_then_81;
  letter_then_81 = "a";
  // The text is 1 + 81 * 2 = 163 bytes. Seventy-nine pairs end at byte 159 and the eightieth would
  // end at 161, so the cut at 160 must fall back to 159 instead of splitting a character.
  for (int i = 0; i < 81; ++i) letter_then_81 += two_byte;
  std::string letter_then_79 = "a";
  for (int i = 0; i < 79; ++i) letter_then_79 += two_byte;

  struct Case {
    std::string in, out;
  };
  // The limit is 160 bytes. With 157 letters and a space, a two-byte character ends exactly at 160
  // and stays, but a three-byte one would end at 161, so the space goes too. With 155 letters and
  // a space, the first three-byte character ends at 159 and the second no longer fits.
  const Case cases[] = {
      {"sendto: Operation not permitted\n\tcheck the firewall\r\n", "sendto: Operation not permitted check the firewall"},
      {"", ""},
      {" \t\r\n\x01\x7f", ""},
      {std::string(200, 'x'), std::string(160, 'x')},
      {letter_then_81, letter_then_79},
      {std::string(100, 'a') + " " + std::string(100, 'b'), std::string(100, 'a') + " " + std::string(59, 'b')},
      // C1 controls and Unicode spaces separate words too.
      {"no\u0085route\u00a0to\u2003host\u3000", "no route to host"},
      // A word that fits exactly is taken whole; the next one finds the line full.
      {std::string(80, 'a') + " " + std::string(79, 'b') + " c", std::string(80, 'a') + " " + std::string(79, 'b')},
      // 159 bytes: complete as it is, no space added.
      {std::string(159, 'a') + " bb", std::string(159, 'a')},
      // Too few bytes left after the space for the next word's first character: no space is
      // added for a word of which nothing fits, so the line never ends in one.
      {std::string(158, 'a') + " \u00e9t\u00e9", std::string(158, 'a')},
      {std::string(158, 'a') + " \u20ac", std::string(158, 'a')},
      {std::string(157, 'a') + " \u20ac", std::string(157, 'a')},
      {std::string(155, 'a') + " \u20ac\u20ac", std::string(155, 'a') + " \u20ac"},
      {std::string(157, 'a') + " \u00e9t\u00e9", std::string(157, 'a') + " \u00e9"},
      // Bytes that are not UTF-8 become U+FFFD, so the reason stays valid text.
      {"bad\xff byte", "bad\uFFFD byte"},
  };
  for (const Case& c : cases) {
    const std::string got = wire::blocked_reason(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // size() counts bytes, not characters, and so does the limit. It is checked apart from the
    // expected text, so a wrong row in the table cannot hide an overlong line.
    EXPECT_LE(got.size(), 160u);
  }
}
