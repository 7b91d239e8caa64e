/*
 * Checks the VPN word and threshold table from its embedded JSON text to the shared record that
 * the program reads. The built-in text is parsed and compared word for word, then edited copies of
 * it show which changes the reader accepts and which exact error it gives for the others. Child
 * processes cover what can't be tested in the running one: a first use by many threads at once,
 * and the stop on a table that doesn't read. The last tests cover the enumeration words in JSON
 * and the filling of placeholders in the table's phrases.
 */
#include "tolvaran/core/platform/vpn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "tolvaran/model/embedded.hpp"

namespace vpn = tolvaran::vpn;
namespace json = tolvaran::json;

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. If the file is
// absent the failure is recorded and an empty string returned, so the optional is never
// dereferenced while empty.
std::string builtin_text() {
  auto t = tolvaran::embedded::spec_file("vpn.json");
  EXPECT_TRUE(t.has_value());
  return t ? std::string(*t) : std::string();
}

// Removes the member `"key": value` (the value being a JSON string, number or object without
// nested braces) from a table text, with the comma that separates it.
std::string without_key(std::string text, const std::string& key) {
  // The quotes and the colon belong to the needle, so "event_vpn" doesn't match inside
  // "event_vpn_partial". The first match in the text is the one that is cut.
  const std::string needle = "\"" + key + "\":";
  auto at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  auto end = at + needle.size();
  while (text[end] == ' ') ++end;
  // An object ends at the first closing brace, which is why it may hold neither nested objects nor
  // strings with a brace in them.
  if (text[end] == '{') {
    end = text.find('}', end) + 1;
  } else if (text[end] == '"') {
    // The search starts after the opening quote and stops at the next one, so braces such as those
    // in "{iface}" do no harm, but the value must not contain an escaped quote.
    end = text.find('"', end + 1) + 1;
  } else {
    while (text[end] != ',' && text[end] != '\n' && text[end] != '}') ++end;
  }
  // Take the following comma when there is one, else the preceding one.
  auto after = text.find_first_not_of(" \n", end);
  if (text[after] == ',') {
    // Cutting "a" from {"a": 1, "b": 2} removes everything from its key through the comma and
    // leaves { "b": 2}.
    text.erase(at, after + 1 - at);
  } else {
    // Cutting "b" from the same text finds a closing brace instead of a comma, so the cut starts
    // at the comma before the key and leaves {"a": 1}. Without this a trailing comma would remain
    // and the text would no longer be JSON.
    auto before = text.rfind(',', at);
    text.erase(before, end - before);
  }
  return text;
}

}  // namespace

TEST(VpnTable, BuiltInTextHoldsEveryWordExactly) {
  auto r = vpn::VpnSpec::read(builtin_text());
  // Must be an ASSERT, because the next line dereferences the result. The error text is printed
  // when the table doesn't read.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const vpn::VpnSpec& t = *r;
  EXPECT_EQ(t.version, "1.0.0");
  const vpn::Strings& s = t.strings;
  EXPECT_EQ(s.band_suffix, " \u00b7 via VPN");
  EXPECT_EQ(s.state_tunnel_down, "VPN down \u00b7 router OK");
  EXPECT_EQ(s.down_notice,
            "Down {elapsed}. The router answers; the VPN tunnel does not. Charged to this connection, not to your ISP.");
  EXPECT_EQ(s.node_vpn_title, "VPN");
  EXPECT_EQ(s.node_vpn_detail, "{iface} \u00b7 {country}");
  EXPECT_EQ(s.node_vpn_detail_no_country, "{iface}");
  EXPECT_EQ(s.node_vpn_partial, "partly \u00b7 {n} of {m} probes");
  EXPECT_EQ(s.leg_local, "LOCAL");
  EXPECT_EQ(s.leg_tunnel, "TUNNEL");
  EXPECT_EQ(s.leg_exit, "EXIT");
  EXPECT_EQ(s.notify_tunnel_down_title, "No connection through the VPN");
  EXPECT_EQ(s.notify_tunnel_down_body, "The router answers; the tunnel or its server does not.");
  EXPECT_EQ(s.notify_tunnel_recovered_title, "VPN connection recovered");
  EXPECT_EQ(s.notify_tunnel_recovered_body, "Replies through the tunnel again.");
  EXPECT_EQ(s.event_tunnel_outage_sentence,
            "No connection through the VPN. The router still answered, so the tunnel or its server was silent "
            "\u2014 not evidence about your ISP.");
  EXPECT_EQ(s.report_vpn_span,
            "{start}\u2013{end} measured through a VPN ({iface}): figures in this span describe the tunnel, not the "
            "ISP line.");
  EXPECT_EQ(s.speed_caption, "{mbps} Mbps \u00b7 via VPN");
  EXPECT_EQ(s.event_vpn, "Measured through a VPN ({iface})");
  EXPECT_EQ(s.event_vpn_partial, "Partly measured through a VPN ({iface})");
  EXPECT_EQ(s.event_tether, "Measured through a hotspot ({label})");
  EXPECT_EQ(s.event_tunnel_outage_detail, "VPN tunnel silent; the router answered");
  EXPECT_EQ(s.event_tunnel_disruption_detail, "Brief interruption through the VPN, recovered on its own");
  EXPECT_EQ(s.through_a_vpn, "through a VPN");
  // 86400 seconds are one day.
  EXPECT_EQ(t.colour.baseline_window_s, 86400);
  EXPECT_EQ(t.colour.baseline_min_minutes, 30u);
  EXPECT_EQ(t.colour.spread_factor, 2.0);
  EXPECT_EQ(t.colour.amber_excess_ms, 10.0);
  EXPECT_EQ(t.colour.red_excess_ms, 30.0);
  // The process-wide table is this same record.
  EXPECT_EQ(vpn::strings(), t);
}

TEST(VpnTable, KeyOrderAndCommentaryDoNotMatter) {
  // The raw string needs its own delimiter: phrases such as "({label})" contain a parenthesis
  // followed by a quote, which would end a plain raw string early. Undeclared keys stand at the
  // top level and inside both objects, with arrays, an object, a number and null as values, to
  // show that they are skipped at each level whatever they hold. Thresholds written as 30 and 10
  // also show that a floating-point field takes an integer.
  const std::string reordered = R"x({
    "detection_note": ["anything", {"at": "all"}],
    "colour": {"note": 1, "red_excess_ms": 30, "amber_excess_ms": 10, "spread_factor": 2.0,
               "baseline_min_minutes": 30, "baseline_window_s": 86400, "extra": null},
    "strings_note": {"x": [1, 2]},
    "strings": {
      "through_a_vpn": "through a VPN", "event_tunnel_disruption_detail": "Brief interruption through the VPN, recovered on its own",
      "event_tunnel_outage_detail": "VPN tunnel silent; the router answered", "event_tether": "Measured through a hotspot ({label})",
      "event_vpn_partial": "Partly measured through a VPN ({iface})", "event_vpn": "Measured through a VPN ({iface})",
      "speed_caption": "{mbps} Mbps · via VPN",
      "report_vpn_span": "{start}–{end} measured through a VPN ({iface}): figures in this span describe the tunnel, not the ISP line.",
      "event_tunnel_outage_sentence": "No connection through the VPN. The router still answered, so the tunnel or its server was silent — not evidence about your ISP.",
      "notify_tunnel_recovered_body": "Replies through the tunnel again.", "notify_tunnel_recovered_title": "VPN connection recovered",
      "notify_tunnel_down_body": "The router answers; the tunnel or its server does not.",
      "notify_tunnel_down_title": "No connection through the VPN", "leg_exit": "EXIT", "leg_tunnel": "TUNNEL", "leg_local": "LOCAL",
      "node_vpn_partial": "partly · {n} of {m} probes", "node_vpn_detail_no_country": "{iface}",
      "node_vpn_detail": "{iface} · {country}", "node_vpn_title": "VPN",
      "down_notice": "Down {elapsed}. The router answers; the VPN tunnel does not. Charged to this connection, not to your ISP.",
      "state_tunnel_down": "VPN down · router OK", "band_suffix": " · via VPN", "unknown": 5
    },
    "note": "free",
    "version": "1.0.0"
  })x";
  auto r = vpn::VpnSpec::read(reordered);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Compares the whole record with the built-in one, so a field lost or mixed up through the new
  // order would show.
  EXPECT_EQ(*r, vpn::strings());
}

TEST(VpnTable, EveryMissingKeyIsNamed) {
  const std::string text = builtin_text();
  // Holds the declared keys at both levels except "strings". That object can't be cut by
  // without_key, because its phrases contain closing braces; its absence is checked in the test of
  // the program stop.
  const char* keys[] = {"band_suffix",
                        "state_tunnel_down",
                        "down_notice",
                        "node_vpn_title",
                        "node_vpn_detail",
                        "node_vpn_detail_no_country",
                        "node_vpn_partial",
                        "leg_local",
                        "leg_tunnel",
                        "leg_exit",
                        "notify_tunnel_down_title",
                        "notify_tunnel_down_body",
                        "notify_tunnel_recovered_title",
                        "notify_tunnel_recovered_body",
                        "event_tunnel_outage_sentence",
                        "report_vpn_span",
                        "speed_caption",
                        "event_vpn",
                        "event_vpn_partial",
                        "event_tether",
                        "event_tunnel_outage_detail",
                        "event_tunnel_disruption_detail",
                        "through_a_vpn",
                        "baseline_window_s",
                        "baseline_min_minutes",
                        "spread_factor",
                        "amber_excess_ms",
                        "red_excess_ms",
                        "colour",
                        "version"};
  for (const char* key : keys) {
    // Each round cuts from the untouched text, so exactly one key is missing at a time and the
    // error can be tied to it.
    const std::string cut = without_key(text, key);
    // Guards the helper: a clumsy cut would also make the read fail, but for a syntax error and
    // not for the missing key.
    ASSERT_TRUE(json::parse(cut).has_value()) << key << ": the test's cut broke the text";
    auto r = vpn::VpnSpec::read(cut);
    ASSERT_FALSE(r.has_value()) << key;
    // The message gives the bare key without its parent object, even for keys that sit inside
    // "strings" or "colour".
    EXPECT_EQ(r.error().message, std::string("missing field `") + key + "`");
  }
}

TEST(VpnTable, RefusesWhatTheTableMayNotHold) {
  struct Case {
    std::string from, to, message;
  };
  // Each case replaces one fragment of the built-in text, so the fragments must match its spelling
  // and spacing exactly. Number types are strict in one direction: 86400.0 is refused for an
  // integer field although its value is whole. A negative number for an unsigned field is an
  // invalid value, not an invalid type.
  const Case cases[] = {
      {R"("leg_exit": "EXIT",)", R"("leg_exit": "EXIT", "leg_exit": "EXIT",)", "duplicate field `leg_exit`"},
      {R"("baseline_window_s": 86400)", R"("baseline_window_s": 86400.0)",
       "invalid type: floating point `86400.0`, expected i64"},
      {R"("baseline_min_minutes": 30)", R"("baseline_min_minutes": -30)",
       "invalid value: integer `-30`, expected u64"},
      {R"("leg_exit": "EXIT")", R"("leg_exit": 1)", "invalid type: integer `1`, expected a string"},
      {R"("version": "1.0.0")", R"("version": null)", "invalid type: null, expected a string"},
  };
  const std::string text = builtin_text();
  for (const Case& c : cases) {
    std::string t = text;
    auto at = t.find(c.from);
    // If the table was reworded and the fragment is gone, the test stops here; replace would throw
    // on a position of npos.
    ASSERT_NE(at, std::string::npos) << c.from;
    t.replace(at, c.from.size(), c.to);
    auto r = vpn::VpnSpec::read(t);
    ASSERT_FALSE(r.has_value()) << c.to;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Nothing but white space may follow the table.
  EXPECT_TRUE(vpn::VpnSpec::read(text + " \n\t").has_value());
  // A second complete JSON value after the table is refused, even an empty object.
  EXPECT_FALSE(vpn::VpnSpec::read(text + "{}").has_value());
  // A repeated undeclared key is skipped like any other commentary.
  std::string notes = text;
  // Places another "note" in front of the version key. The contrast is with "leg_exit" above:
  // repeating a declared key is an error, repeating an undeclared one is not.
  notes.insert(notes.find("\"version\""), R"("note": 1, )");
  EXPECT_TRUE(vpn::VpnSpec::read(notes).has_value());
}

// Eight threads that ask for the table at the same moment, in a fresh process (so that none
// has asked before): exit status 0 when there was one parse and all got the same record.
[[noreturn]] static void ask_from_eight_threads() {
  // One slot per thread. Each thread writes its own element and the vector never changes size, so
  // no lock is needed.
  std::vector<const vpn::VpnSpec*> seen(8, nullptr);
  {
    // The count must equal the number of threads: each one blocks until the eighth arrives, then
    // all are released together. With a higher count they would wait forever. The latch is
    // declared before the threads so that it outlives them.
    std::latch start(8);
    // A jthread joins when it is destroyed, so leaving this block waits for all eight. That makes
    // it sound to read the slots afterwards.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value, since the loop changes its variable while threads are
      // still running.
      threads.emplace_back([&seen, &start, i] {
        start.arrive_and_wait();
        seen[i] = &vpn::strings();
      });
    }
  }
  bool same = true;
  // The null check matters because eight untouched slots would also be equal to each other.
  for (const auto* p : seen) same = same && p == seen[0] && p != nullptr;
  // The condition groups as (one parse and same record) ? 0 : 1. The result has to travel as an
  // exit status, because expectations that fail in the child aren't seen by the parent.
  std::exit(vpn::builtin_parse_count() == 1 && same ? 0 : 1);
}

TEST(VpnTable, ManyThreadsAtOnceParseOnce) {
  // Re-run the binary for the child, so the child has parsed nothing yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches whatever the child prints, so the exit status alone decides.
  EXPECT_EXIT(ask_from_eight_threads(), testing::ExitedWithCode(0), "");
  // In this process too, however many callers came before, there was one parse.
  (void)vpn::strings();
  // The parse in the child doesn't count here, as it has its own memory. The call above makes sure
  // of one parse in this process even when this test runs alone.
  EXPECT_EQ(vpn::builtin_parse_count(), 1);
}

TEST(VpnTable, ATableThatDoesNotReadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The version is present while both objects are missing, and the message names `strings`, so
  // that one is reported before `colour`. The pattern is a regular expression, hence the escaped
  // dot.
  EXPECT_DEATH(vpn::read_builtin_or_stop(R"({"version":"1.0.0"})"), "spec/vpn\\.json is valid: missing field `strings`");
  // Empty text stops the program too. Just the fixed prefix is checked, not the parser's own
  // wording.
  EXPECT_DEATH(vpn::read_builtin_or_stop(""), "spec/vpn\\.json is valid: ");
  // A valid text returns normally with the same record, so the stop depends on the content alone.
  EXPECT_EQ(vpn::read_builtin_or_stop(builtin_text()), vpn::strings());
}

TEST(VpnWords, EnumerationsReadAndWriteTheirExactWords) {
  // Takes each kind through writing, parsing and decoding, so a word that is spelled differently
  // on the two sides would fail.
  for (auto t : {vpn::TunnelType::wireguard, vpn::TunnelType::tailscale, vpn::TunnelType::tun, vpn::TunnelType::ppp,
                 vpn::TunnelType::tunnel}) {
    json::Writer w;
    w.put(t);
    auto v = json::parse(w.text());
    ASSERT_TRUE(v.has_value());
    vpn::TunnelType back = vpn::TunnelType::wireguard;
    // Decoding returns the error, not the value, so an empty result means success. This is the
    // reverse of parse, whose result holds a value when it worked.
    EXPECT_FALSE(json::decode(*v, back).has_value());
    EXPECT_EQ(back, t);
  }
  json::Writer w;
  w.put(vpn::TunnelType::tun);
  // The round trip above would pass with any consistent spelling, so the literal words are pinned
  // here as well.
  EXPECT_EQ(w.text(), R"("tun")");
  json::Writer s;
  s.put(vpn::Scope::partial);
  EXPECT_EQ(s.text(), R"("partial")");

  struct Case {
    const char* text;
    const char* message;
  };
  // The words are case-sensitive, and a refusal lists the accepted ones in declaration order. A
  // number fails earlier, by its type, with a different message.
  const Case tunnel_cases[] = {
      {R"("Tun")", "unknown variant `Tun`, expected one of `wireguard`, `tailscale`, `tun`, `ppp`, `tunnel`"},
      {R"("WIREGUARD")", "unknown variant `WIREGUARD`, expected one of `wireguard`, `tailscale`, `tun`, `ppp`, `tunnel`"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : tunnel_cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value());
    vpn::TunnelType t{};
    auto e = json::decode(*v, t);
    // An ASSERT, since the error is dereferenced on the next line.
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->message, c.message);
  }
  auto v = json::parse(R"("Full")");
  vpn::Scope sc{};
  auto e = json::decode(*v, sc);
  ASSERT_TRUE(e.has_value());
  // With two variants the message reads "expected `full` or `partial`", without the "one of" used
  // for longer lists.
  EXPECT_EQ(e->message, "unknown variant `Full`, expected `full` or `partial`");
}

TEST(VpnWords, FillReplacesEveryOccurrence) {
  const auto& s = vpn::strings().strings;
  // One call fills one placeholder, so a phrase with two needs nested calls. The inner call turns
  // "{n} of {m}" into "2 of {m}", and the outer one completes it.
  EXPECT_EQ(vpn::fill(vpn::fill(s.node_vpn_partial, "{n}", "2"), "{m}", "5"), "partly \u00b7 2 of 5 probes");
  EXPECT_EQ(vpn::fill("{iface}/{iface}", "{iface}", "utun3"), "utun3/utun3");
  // A value holding a placeholder is not filled again.
  EXPECT_EQ(vpn::fill("{iface}", "{iface}", "{iface}x"), "{iface}x");
  // A phrase without the placeholder comes back unchanged, and that is not an error.
  EXPECT_EQ(vpn::fill("none here", "{iface}", "wg0"), "none here");
}
