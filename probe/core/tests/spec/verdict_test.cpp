// The verdict rulebook as built in: its frame (21 sections in order, each section's keys in order,
// no key twice, two-space indentation and a final newline), every text byte for byte as the
// system says it, and every number with its type.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/embedded.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran {
namespace {

// Returns its own copy of the embedded file's text. The check is an EXPECT because an ASSERT
// leaves with a bare return and so can't be used in a function that gives back a value.
std::string rulebook() {
  auto t = embedded::spec_file("verdict.json");
  EXPECT_TRUE(t.has_value());
  // When the file is not there, the caller gets an empty string instead of a read through an empty
  // result. The failure is already recorded at that point, and the tests go on to fail on their
  // own checks.
  return t ? std::string(*t) : std::string();
}

// Parses afresh on each call and hands the tree to the caller. The pointers that at() gives out
// lead into that tree, so a test has to keep it in a named local for as long as it uses them;
// calling at() on the temporary would leave them dangling once the statement ends.
json::Value parsed() {
  auto v = json::parse(rulebook());
  // The streamed part runs just when the check fails, so error() is not asked of a parse that
  // succeeded.
  EXPECT_TRUE(v.has_value()) << v.error().text();
  return v ? std::move(*v) : json::Value();
}

// The value at a dotted path; a number segment indexes an array.
const json::Value* at(const json::Value& root, std::string_view path) {
  // Takes one part off the front of the path per round. For notices.wifi.alert.0 it goes through
  // the objects notices and wifi to the array alert, then to its first item. An empty path gives
  // back the root itself, and the result is a pointer into `root`, not a copy.
  const json::Value* v = &root;
  // A part that is not found sets v to null, which ends the walk, so the caller sees null however
  // much of the path was left.
  while (v != nullptr && !path.empty()) {
    const auto dot = path.find('.');
    // With no dot left, substr(0, npos) takes the whole rest. For sparkline.blocks.7 the first
    // part is sparkline, and blocks.7 remains. Since each dot splits, a key that has a dot in its
    // own name can't be reached this way.
    const std::string_view part = path.substr(0, dot);
    // `part` looks at the characters of the path and not at this variable, so it stays valid after
    // the change. The npos case has to be handled apart: npos + 1 wraps to 0, the path would never
    // get shorter, and the loop would not end.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (v->is_array()) {
      // stoul throws when the part does not start with a number, which gtest reports as a failed
      // test. The copy is needed because stoul does not take a string_view.
      const std::size_t i = std::stoul(std::string(part));
      // The bound is checked before the item is touched: notices.wifi.alert.2 gives null, because
      // that array has two items, 0 and 1.
      v = i < v->items().size() ? &v->items()[i] : nullptr;
    } else if (v->is_object()) {
      v = v->find(part);
    } else {
      // A text or number has nothing below it, so a path that goes on past one, such as version.x,
      // gives null.
      v = nullptr;
    }
  }
  return v;
}

// Gives the keys in the order in which members() holds them, with repeats kept. Comparing the
// result with a list therefore catches a missing key, an extra one, a repeated one and a changed
// order in one step.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const json::Member& m : v.members()) keys.push_back(m.key);
  return keys;
}

// Every object of the tree, with no key given twice.
void expect_no_repeated_key(const json::Value& v, const std::string& path) {
  if (v.is_object()) {
    // A fresh list for each object, so the same key in two different objects, as `note` is in many
    // sections, does not count as a repeat.
    std::vector<std::string> seen;
    for (const json::Member& m : v.members()) {
      // The count is taken before the key is added, so a first appearance finds 0 and a second
      // finds 1. Being an EXPECT, it lets the walk go on, and one run can name several repeated
      // keys. It depends on the parsed tree keeping both members of a repeated key.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), m.key), 0) << path << "." << m.key << " is given twice";
      seen.push_back(m.key);
      // The path is there for the message alone. It starts empty at the root, so a repeat deep in
      // the tree reads like .pillars.lead.none is given twice, with a dot in front.
      expect_no_repeated_key(*m.value, path + "." + m.key);
    }
  } else if (v.is_array()) {
    // Items of an array share one path ending in [], so a message names the array but not the
    // position in it. Values that are neither object nor array end the recursion.
    for (const json::Value& item : v.items()) expect_no_repeated_key(item, path + "[]");
  }
}

TEST(VerdictRulebook, HasItsSectionsInOrderAndNoKeyTwice) {
  const json::Value doc = parsed();
  // After a failed parse the tree is a default Value. Stopping here keeps the output to the real
  // cause, without a long difference between key lists after it.
  ASSERT_TRUE(doc.is_object());
  // Compared as a whole and in order, so a new section has to be entered here at the same place it
  // takes in the file.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{
                              "version", "note", "dominance", "local_loss", "pillars", "sentences", "lookups",
                              "captive", "part", "vpn_note", "healthy_suffix", "since_format", "sparkline",
                              "menu_budget", "sentences_short", "route", "checks_paused", "check", "own_traffic",
                              "removed", "notices"}));
  expect_no_repeated_key(doc, "");
}

TEST(VerdictRulebook, IsWrittenWithTwoSpaceIndentationAndAFinalNewline) {
  // The ordered writer's pretty form is two-space indentation with non-ASCII characters as
  // themselves: the file must be exactly that form of its own content.
  json::Writer w(true);
  // Parses the file and writes it out again in the pretty form. Whatever the writer would spell
  // differently shows up as a difference: tabs, a blank at the end of a line, or a middle dot
  // given as an escape.
  w.value(parsed());
  // The newline is added by hand because the writer's text ends without one, so the file must end
  // in exactly one. If the embedded file could not be read, the right side is empty while the left
  // still has the newline, and the test fails.
  EXPECT_EQ(w.text() + "\n", rulebook());
}

TEST(VerdictRulebook, EverySectionHasItsKeysInOrder) {
  const json::Value doc = parsed();
  using Keys = std::vector<std::string>;
  // One row per object: the path that at() follows, then the keys in file order. A row sees the
  // names of nested objects but not what is in them, so pillars.lead, lookups.causes.whose and the
  // like have rows of their own. The top-level entries without a row, such as version and
  // healthy_suffix, are plain texts. Lists that look alike differ on purpose of the data:
  // pillars.blame has a `none`, while pillars.hop_short has not.
  const std::vector<std::pair<std::string, Keys>> sections = {
      {"dominance", {"blame_below_index", "blame_note", "min_share_of_total", "note"}},
      {"local_loss", {"window_minutes", "min_minutes", "warn", "bad", "title", "note"}},
      {"pillars",
       {"note", "min_share_of_degraded", "share_note", "min_degraded_minutes", "coverage_note", "lead", "prefix", "blame",
        "blame_note", "short", "short_note", "hop_short", "hop_short_note", "held", "held_note", "tether_note"}},
      {"pillars.lead", {"responsiveness", "reliability", "speed", "none"}},
      {"pillars.blame",
       {"local", "local_wired", "isp", "beyond", "beyond_no_edge", "tether_local", "tether", "none"}},
      {"pillars.short", {"responsiveness", "reliability", "speed", "none"}},
      {"pillars.hop_short", {"local", "local_wired", "isp", "beyond", "beyond_no_edge", "tether_local", "tether"}},
      {"sentences",
       {"local", "local_wired", "isp", "beyond", "beyond_no_edge", "local_outage", "wan_outage", "wan_outage_unknown",
        "tether_local", "tether", "tether_local_outage", "local_loss", "local_loss_wired", "tether_local_loss",
        "tunnel_outage", "lookups_failing", "lookups_failing_unknown", "captive", "captive_unknown", "degraded",
        "degraded_unsplit", "degraded_unprobed", "degraded_withheld", "speed_low", "speed_low_usual", "speed_low_band",
        "unreliable", "busy", "busy_tether", "no_network", "internet_blocked", "part_unreachable", "healthy",
        "unknown"}},
      {"lookups", {"event", "notice", "notice_untimed", "note", "causes"}},
      {"lookups.causes", {"note", "whose", "whose_short", "sentence", "short", "notice", "alert", "tip", "event"}},
      {"lookups.causes.whose", {"vpn", "router", "server"}},
      {"lookups.causes.whose_short", {"vpn", "router", "server"}},
      {"lookups.causes.sentence", {"silent", "refused", "blocked"}},
      {"lookups.causes.short", {"silent", "refused", "blocked"}},
      {"lookups.causes.notice", {"silent", "refused", "blocked"}},
      {"lookups.causes.alert", {"silent", "refused", "blocked"}},
      {"lookups.causes.tip", {"public", "blocked", "tunnel"}},
      {"lookups.causes.event",
       {"silent_vpn", "silent_router", "silent_server", "refused_vpn", "refused_router", "refused_server", "blocked"}},
      {"captive", {"event", "notice", "notice_untimed", "withheld", "note"}},
      {"part", {"event", "notice", "note"}},
      {"sparkline",
       {"window_minutes", "buckets", "minutes_per_bucket", "blocks", "empty_bucket", "caption", "caption_with_event",
        "event_words", "flat_within", "note"}},
      {"sparkline.event_words", {"one_drop", "drops", "one_outage", "outages"}},
      {"menu_budget", {"max_chars", "note"}},
      {"sentences_short",
       {"local", "local_wired", "isp", "beyond", "beyond_no_edge", "local_outage", "wan_outage", "wan_outage_unknown",
        "tether_local", "tether", "tether_local_outage", "local_loss", "local_loss_wired", "tether_local_loss",
        "tunnel_outage", "lookups_failing", "captive", "degraded", "degraded_unsplit", "degraded_unprobed",
        "degraded_withheld", "speed_low", "unreliable", "busy", "no_network", "internet_blocked", "part_unreachable",
        "healthy", "unknown", "not_enrolled", "removed", "no_data", "paused"}},
      {"route",
       {"wifi", "wired", "isp", "internet", "phone", "past_phone", "past_router", "wifi_silent", "wired_silent",
        "wifi_unprobed", "wired_unprobed", "unprobed_notice", "round_trip", "vpn", "vpn_partial", "note", "vpn_note",
        "tether_note"}},
      {"checks_paused", {"tether", "metered", "note"}},
      {"check",
       {"note", "measuring", "unreachable", "blocked", "degraded", "speed_low", "speed_low_upload", "healthy",
        "details"}},
      {"check.details", {"blocked"}},
      {"own_traffic",
       {"note", "most_share", "sustained_s", "rate", "most", "most_tether", "down", "up", "tooltip", "tooltip_most",
        "tip_rates", "tip_share", "tip_line", "tip_no_line"}},
      {"removed", {"note", "silent", "owner", "operator", "plain"}},
      {"notices",
       {"note", "wifi", "wifi_wired", "wifi_tether", "internet", "internet_wired", "internet_tether", "internet_vpn",
        "speed", "websites", "part", "part_wired"}},
  };
  for (const auto& [path, keys] : sections) {
    const json::Value* v = at(doc, path);
    // Null has to end the test, as the next line reads through the pointer. The path goes into the
    // message because the failing line is the same for each row.
    ASSERT_NE(v, nullptr) << path;
    ASSERT_TRUE(v->is_object()) << path;
    // An EXPECT, so a wrong list in one section does not hide the sections after it.
    EXPECT_EQ(keys_of(*v), keys) << path;
  }
  // Every notice form is a title and a body for its alert and for its recovery.
  for (const json::Member& form : at(doc, "notices")->members()) {
    // The note is a text and not a notice form, so it has neither an alert nor a recovery. The
    // loop may follow the pointer to `notices` unchecked because that path has a row in the table
    // above, where a null would already have ended the test.
    if (form.key == "note") continue;
    // The order counts here as well: `alert` comes before `recovered`. The loop runs over the
    // forms found in the file, and the `notices` row above fixes which ones those are.
    EXPECT_EQ(keys_of(*form.value), (Keys{"alert", "recovered"})) << form.key;
    for (const json::Member& pair : form.value->members()) {
      ASSERT_TRUE(pair.value->is_array()) << form.key;
      // Item 0 is the title and item 1 the body, which is how the text table below addresses them:
      // notices.speed.alert.0 is "Your speed is low" and notices.speed.alert.1 the sentence under
      // it. With eleven forms, two events and two items each, that makes 44 texts.
      EXPECT_EQ(pair.value->items().size(), 2u) << form.key << "." << pair.key;
    }
  }
  // Every note is prose, and present.
  for (std::string_view path : {"note", "dominance.blame_note", "dominance.note", "local_loss.note", "pillars.note",
                                "pillars.share_note", "pillars.coverage_note", "pillars.blame_note",
                                "pillars.short_note", "pillars.hop_short_note", "pillars.held_note",
                                "pillars.tether_note", "lookups.note", "lookups.causes.note", "captive.note",
                                "part.note", "vpn_note", "sparkline.note", "menu_budget.note", "route.note",
                                "route.vpn_note", "route.tether_note", "checks_paused.note", "check.note",
                                "own_traffic.note", "removed.note", "notices.note"}) {
    const json::Value* v = at(doc, path);
    ASSERT_NE(v, nullptr) << path;
    // Asks just for some text, not for a certain wording, so a note can be reworded without
    // touching this test. The && keeps as_string() from being called on a value that is not a
    // string.
    EXPECT_TRUE(v->is_string() && !v->as_string().empty()) << path;
  }
}

// Holds the wording itself, so a changed sentence has to be changed in the file and in this table.
// Nothing is filled in here: placeholders such as {since} or {whose} are compared as they stand,
// braces included, and a renamed placeholder fails like any other change of text.
TEST(VerdictRulebook, EveryTextIsTheSystemsOwnByteForByte) {
  struct Text {
    // A path in the form at() takes. Numbers in it index arrays, as in sparkline.blocks.0.
    std::string_view path;
    std::string_view text;
  };
  // Blanks and punctuation at the ends are part of the texts. pillars.prefix ends in a comma and a
  // blank, and the pillars.blame texts begin with a comma, so that prefix, lead and blame put end
  // to end read as one sentence: "Across the 12 minutes the score fell below good, speed is what
  // pulled it down, and the slow tail was past your phone". healthy_suffix and pillars.held begin
  // with a blank for the same kind of joining, and the empty bucket is one blank, not an empty
  // text.
  const Text texts[] = {
    {"version", "1.23.0"},
    {"local_loss.title", "{loss} of packets lost in the last 10 minutes"},
    {"healthy_suffix", " \u00b7 {index}"},
    {"since_format", "HH:MM local time, from the device's own clock"},
    {"sparkline.empty_bucket", " "},
    {"sparkline.caption", "last hour"},
    {"sparkline.caption_with_event", "last hour \u00b7 {events} at {at}"},
    {"sparkline.event_words.one_drop", "one drop"},
    {"sparkline.event_words.drops", "{n} drops"},
    {"sparkline.event_words.one_outage", "one outage"},
    {"sparkline.event_words.outages", "{n} outages"},
    {"checks_paused.tether", "Speed checks paused on a phone hotspot"},
    {"checks_paused.metered", "Speed checks paused on a metered connection"},
    {"sentences.local", "Your Wi-Fi is the problem"},
    {"sentences.local_wired", "Your home network is the problem"},
    {"sentences.isp", "Your ISP's network is slow"},
    {"sentences.beyond", "The internet beyond your ISP is slow"},
    {"sentences.beyond_no_edge", "Everything past your router is slow"},
    {"sentences.local_outage", "Your router is unreachable"},
    {"sentences.wan_outage", "No internet since {since}"},
    {"sentences.wan_outage_unknown", "No internet"},
    {"sentences.tether_local", "The link to your phone is the problem"},
    {"sentences.tether", "The connection past your phone is slow"},
    {"sentences.tether_local_outage", "Your phone is unreachable"},
    {"sentences.local_loss", "Your Wi-Fi lost {loss} of packets in the last 10 minutes"},
    {"sentences.local_loss_wired", "Your home network lost {loss} of packets in the last 10 minutes"},
    {"sentences.tether_local_loss", "The link to your phone lost {loss} of packets in the last 10 minutes"},
    {"sentences.tunnel_outage", "VPN down \u00b7 router OK"},
    {"sentences.lookups_failing", "Name lookups failing since {since}: most websites won't open"},
    {"sentences.lookups_failing_unknown", "Name lookups failing: most websites won't open"},
    {"sentences.captive", "Sign-in required since {since}: this network answers for the internet"},
    {"sentences.captive_unknown", "Sign-in required: this network answers for the internet"},
    {"sentences.degraded", "Your connection is degraded; no single hop accounts for it"},
    {"sentences.degraded_unsplit", "Your connection is degraded; the router does not answer pings, so which side is unknown"},
    {"sentences.degraded_unprobed", "Your connection is degraded; the router is not measured, so which side is unknown"},
    {"sentences.degraded_withheld", "Your connection is degraded; the lag can't be split at the router, so which side is unknown"},
    {"sentences.speed_low", "Your speed is low: {down} Mbps"},
    {"sentences.speed_low_usual", "Your speed is low: {down} Mbps, usually {usual}"},
    {"sentences.speed_low_band", "Your speed is low on {wifi_band}: {down} Mbps, usually {usual}"},
    {"sentences.unreliable", "Your connection has been dropping out"},
    {"sentences.busy", "Slow because this computer is using most of your line"},
    {"sentences.busy_tether", "Slow because this computer is using most of the phone's connection"},
    {"sentences.no_network", "No network: this computer can't reach the router or the internet"},
    {"sentences.internet_blocked", "The internet is not measured: this computer blocks the probes to it"},
    {"sentences.part_unreachable", "Part of the internet isn't answering"},
    {"sentences.healthy", "Your connection is fine"},
    {"sentences.unknown", "Measuring your connection"},
    {"sentences_short.local", "Your Wi-Fi is slow"},
    {"sentences_short.local_wired", "Your network is slow"},
    {"sentences_short.isp", "Your ISP is slow"},
    {"sentences_short.beyond", "Beyond your ISP is slow"},
    {"sentences_short.beyond_no_edge", "Past router is slow"},
    {"sentences_short.local_outage", "Router unreachable"},
    {"sentences_short.wan_outage", "No internet since {since}"},
    {"sentences_short.wan_outage_unknown", "No internet"},
    {"sentences_short.tether_local", "Link to phone is slow"},
    {"sentences_short.tether", "Past your phone is slow"},
    {"sentences_short.tether_local_outage", "Phone unreachable"},
    {"sentences_short.local_loss", "Wi-Fi packet loss"},
    {"sentences_short.local_loss_wired", "Network packet loss"},
    {"sentences_short.tether_local_loss", "Phone link packet loss"},
    {"sentences_short.tunnel_outage", "VPN down \u00b7 router OK"},
    {"sentences_short.lookups_failing", "Name lookups failing"},
    {"sentences_short.captive", "Sign-in required"},
    {"sentences_short.degraded", "Connection degraded"},
    {"sentences_short.degraded_unsplit", "Degraded, side unknown"},
    {"sentences_short.degraded_unprobed", "Degraded, side unknown"},
    {"sentences_short.degraded_withheld", "Degraded, side unknown"},
    {"sentences_short.speed_low", "Low speed"},
    {"sentences_short.unreliable", "Dropping out"},
    {"sentences_short.busy", "This computer is busy"},
    {"sentences_short.no_network", "No network"},
    {"sentences_short.internet_blocked", "Internet not measured"},
    {"sentences_short.part_unreachable", "Part of internet down"},
    {"sentences_short.healthy", "Your connection is fine"},
    {"sentences_short.unknown", "Measuring"},
    {"sentences_short.not_enrolled", "Not enrolled"},
    {"sentences_short.removed", "Removed from service"},
    {"sentences_short.no_data", "No data yet"},
    {"sentences_short.paused", "Paused"},
    {"route.wifi", "Wi-Fi {ms} ms"},
    {"route.wired", "Router {ms} ms"},
    {"route.isp", "ISP {ms} ms"},
    {"route.internet", "Internet {ms} ms"},
    {"route.phone", "Phone {ms} ms"},
    {"route.past_phone", "Past phone {ms} ms"},
    {"route.past_router", "Past router {ms} ms"},
    {"route.wifi_silent", "Wi-Fi \u00b7 router silent"},
    {"route.wired_silent", "Router \u00b7 silent"},
    {"route.wifi_unprobed", "Wi-Fi \u00b7 router not measured"},
    {"route.wired_unprobed", "Router \u00b7 not measured"},
    {"route.unprobed_notice", "Router not measured: its address goes into a VPN tunnel."},
    {"route.round_trip", "Round trip {ms} ms"},
    {"route.vpn", "Via VPN {ms} ms"},
    {"route.vpn_partial", "Partly via VPN {ms} ms"},
    {"removed.silent", "Removed from {service} after a long time without contact. Connect it again with a new code."},
    {"removed.owner", "Removed from its home by the home's owner. Connect it again with a new code."},
    {"removed.operator", "Removed by your provider. Connect it again with a new code."},
    {"removed.plain", "Removed from {service}. Connect it again with a new code."},
    {"captive.event", "A sign-in page answered for the internet"},
    {"captive.notice", "This network wants you to sign in. Something here has been answering for the internet for {elapsed}, so these figures are the sign-in page's, not your connection's; they will count again once you are signed in."},
    {"captive.notice_untimed", "This network wants you to sign in. Something here answers for the internet, so these figures are the sign-in page's, not your connection's; they will count again once you are signed in."},
    {"captive.withheld", "withheld: a sign-in page answered our probes, not the internet"},
    {"part.event", "Part of the internet did not answer \u2014 some destinations could not be reached while others answered"},
    {"part.notice", "Some services can't be reached from this network right now; others answer normally. The fault is past your router."},
    {"lookups.event", "Name lookups failed while the router and the internet answered"},
    {"lookups.notice", "Name lookups have been failing for {elapsed}. The router and the internet still answer, so most websites won't open until names resolve again."},
    {"lookups.notice_untimed", "Name lookups are failing. The router and the internet still answer, so most websites won't open until names resolve again."},
    {"lookups.causes.whose.vpn", "Your VPN's DNS server"},
    {"lookups.causes.whose.router", "Your router's DNS server"},
    {"lookups.causes.whose.server", "Your DNS server"},
    {"lookups.causes.whose_short.vpn", "VPN DNS"},
    {"lookups.causes.whose_short.router", "Router DNS"},
    {"lookups.causes.whose_short.server", "DNS server"},
    {"lookups.causes.sentence.silent", "{whose} isn't answering: most websites won't open"},
    {"lookups.causes.sentence.refused", "{whose} is refusing lookups: most websites won't open"},
    {"lookups.causes.sentence.blocked", "No DNS server answers on this network: most websites won't open"},
    {"lookups.causes.short.silent", "{whose} not answering"},
    {"lookups.causes.short.refused", "{whose} refusing lookups"},
    {"lookups.causes.short.blocked", "DNS blocked on this network"},
    {"lookups.causes.notice.silent", "{whose} ({resolver}) hasn't answered for {elapsed}. The router and the internet still answer, so most websites won't open until it does."},
    {"lookups.causes.notice.refused", "{whose} ({resolver}) has refused lookups for {elapsed}. The router and the internet still answer, so most websites won't open until it resolves names again."},
    {"lookups.causes.notice.blocked", "No DNS server has answered for {elapsed}, neither this computer's ({resolver}) nor a public one, though the router and the internet answer."},
    {"lookups.causes.alert.silent", "{whose} isn't answering."},
    {"lookups.causes.alert.refused", "{whose} is refusing lookups."},
    {"lookups.causes.alert.blocked", "No DNS server answers on this network."},
    {"lookups.causes.tip.public", "Public DNS answers from this computer: {list}."},
    {"lookups.causes.tip.blocked", "Public DNS did not answer either: {list}."},
    {"lookups.causes.tip.tunnel", "{resolver} is reached through the VPN ({iface})."},
    {"lookups.causes.event.silent_vpn", "Name lookups failed while the router and the internet answered: the VPN's DNS server did not answer, and public DNS did"},
    {"lookups.causes.event.silent_router", "Name lookups failed while the router and the internet answered: the router's DNS server did not answer, and public DNS did"},
    {"lookups.causes.event.silent_server", "Name lookups failed while the router and the internet answered: this computer's DNS server did not answer, and public DNS did"},
    {"lookups.causes.event.refused_vpn", "Name lookups failed while the router and the internet answered: the VPN's DNS server refused lookups, and public DNS answered"},
    {"lookups.causes.event.refused_router", "Name lookups failed while the router and the internet answered: the router's DNS server refused lookups, and public DNS answered"},
    {"lookups.causes.event.refused_server", "Name lookups failed while the router and the internet answered: this computer's DNS server refused lookups, and public DNS answered"},
    {"lookups.causes.event.blocked", "Name lookups failed while the router and the internet answered: no DNS server answered, public DNS neither"},
    {"own_traffic.rate", "{mbps} Mbps"},
    {"own_traffic.most", "most of your line"},
    {"own_traffic.most_tether", "most of the phone's connection"},
    {"own_traffic.down", "{mbps} Mbps down"},
    {"own_traffic.up", "{mbps} Mbps up"},
    {"own_traffic.tooltip", "This computer: {rates}"},
    {"own_traffic.tooltip_most", "This computer: {rates} \u00b7 {most}"},
    {"own_traffic.tip_rates", "This computer, last {window} s: {down} \u00b7 {up}"},
    {"own_traffic.tip_share", "{rate} ({pct}%)"},
    {"own_traffic.tip_line", "Speed check {ago} ago: {down} \u00b7 {up}"},
    {"own_traffic.tip_no_line", "No recent speed check to compare with"},
    {"pillars.prefix", "Across the {minutes} {minutes_word} the score fell below good, "},
    {"pillars.held", " {pillars} held."},
    {"pillars.lead.responsiveness", "responsiveness is what pulled it down"},
    {"pillars.lead.reliability", "reliability is what pulled it down"},
    {"pillars.lead.speed", "speed is what pulled it down"},
    {"pillars.lead.none", "no single one of the three accounts for it"},
    {"pillars.blame.local", ", and the slow tail was in your Wi-Fi"},
    {"pillars.blame.local_wired", ", and the slow tail was in your home network"},
    {"pillars.blame.isp", ", and the slow tail was in your ISP's network"},
    {"pillars.blame.beyond", ", and the slow tail was in the internet beyond your ISP"},
    {"pillars.blame.beyond_no_edge", ", and the slow tail was past your router"},
    {"pillars.blame.tether_local", ", and the slow tail was on the link to your phone"},
    {"pillars.blame.tether", ", and the slow tail was past your phone"},
    {"pillars.blame.none", ", and no one hop held enough of the tail to name"},
    {"pillars.short.responsiveness", "Laggy"},
    {"pillars.short.reliability", "Dropping out"},
    {"pillars.short.speed", "Slow speed"},
    {"pillars.short.none", "Below good"},
    {"pillars.hop_short.local", "in your Wi-Fi"},
    {"pillars.hop_short.local_wired", "in your home network"},
    {"pillars.hop_short.isp", "in your ISP's network"},
    {"pillars.hop_short.beyond", "past your ISP"},
    {"pillars.hop_short.beyond_no_edge", "past your router"},
    {"pillars.hop_short.tether_local", "on the link to your phone"},
    {"pillars.hop_short.tether", "past your phone"},
    {"check.measuring", "Checking your connection"},
    {"check.unreachable", "Can't reach the internet"},
    {"check.blocked", "Round-trip test blocked"},
    {"check.degraded", "Your connection is slow"},
    {"check.speed_low", "Your speed is low: {down} Mbps"},
    {"check.speed_low_upload", "Your upload is low: {up} Mbps"},
    {"check.healthy", "Your connection is fine"},
    {"check.details.blocked", "Something on this network or in this browser stops it. Speed was still measured."},
    {"notices.wifi.alert.0", "Your Wi-Fi is slowing things down"},
    {"notices.wifi.alert.1", "The line past your router is fine."},
    {"notices.wifi.recovered.0", "Your Wi-Fi is back to normal"},
    {"notices.wifi.recovered.1", "It is no longer slowing things down."},
    {"notices.wifi_wired.alert.0", "Your network is slowing things down"},
    {"notices.wifi_wired.alert.1", "The line past your router is fine."},
    {"notices.wifi_wired.recovered.0", "Your network is back to normal"},
    {"notices.wifi_wired.recovered.1", "It is no longer slowing things down."},
    {"notices.wifi_tether.alert.0", "The link to your phone is slow"},
    {"notices.wifi_tether.alert.1", "The connection past the phone is fine."},
    {"notices.wifi_tether.recovered.0", "The link to your phone is back to normal"},
    {"notices.wifi_tether.recovered.1", "It is no longer slowing things down."},
    {"notices.internet.alert.0", "Your internet is struggling"},
    {"notices.internet.alert.1", "It is not your Wi-Fi: the slowdown is past your router."},
    {"notices.internet.recovered.0", "Your internet is back to normal"},
    {"notices.internet.recovered.1", "It is no longer struggling."},
    {"notices.internet_wired.alert.0", "Your internet is struggling"},
    {"notices.internet_wired.alert.1", "It is not your network: the slowdown is past your router."},
    {"notices.internet_wired.recovered.0", "Your internet is back to normal"},
    {"notices.internet_wired.recovered.1", "It is no longer struggling."},
    {"notices.internet_tether.alert.0", "The connection past your phone is slow"},
    {"notices.internet_tether.alert.1", "The link to your phone is fine."},
    {"notices.internet_tether.recovered.0", "The connection past your phone is back to normal"},
    {"notices.internet_tether.recovered.1", "It is no longer slow."},
    {"notices.internet_vpn.alert.0", "Your connection through the VPN is slow"},
    {"notices.internet_vpn.alert.1", "The slowdown is in the VPN or past it."},
    {"notices.internet_vpn.recovered.0", "Your connection through the VPN is back to normal"},
    {"notices.internet_vpn.recovered.1", "It is no longer slow."},
    {"notices.speed.alert.0", "Your speed is low"},
    {"notices.speed.alert.1", "Recent speed checks came in low."},
    {"notices.speed.recovered.0", "Your speed is back to normal"},
    {"notices.speed.recovered.1", "It is no longer low."},
    {"notices.websites.alert.0", "Websites may not load"},
    {"notices.websites.alert.1", "Name lookups are failing while the connection answers."},
    {"notices.websites.recovered.0", "Websites are loading again"},
    {"notices.websites.recovered.1", "Name lookups answer again."},
    {"notices.part.alert.0", "Some websites and apps can't be reached"},
    {"notices.part.alert.1", "Others work normally. The fault is past your router, not in your Wi-Fi."},
    {"notices.part.recovered.0", "Websites and apps can be reached again"},
    {"notices.part.recovered.1", "The part of the internet that wasn't answering is back."},
    {"notices.part_wired.alert.0", "Some websites and apps can't be reached"},
    {"notices.part_wired.alert.1", "Others work normally. The fault is past your router, not in your network."},
    {"notices.part_wired.recovered.0", "Websites and apps can be reached again"},
    {"notices.part_wired.recovered.1", "The part of the internet that wasn't answering is back."},
    {"sparkline.blocks.0", "\u2581"},
    {"sparkline.blocks.1", "\u2582"},
    {"sparkline.blocks.2", "\u2583"},
    {"sparkline.blocks.3", "\u2584"},
    {"sparkline.blocks.4", "\u2585"},
    {"sparkline.blocks.5", "\u2586"},
    {"sparkline.blocks.6", "\u2587"},
    {"sparkline.blocks.7", "\u2588"},
  };
  // Parsed once for the whole table; the pointers in the loop lead into this tree.
  const json::Value doc = parsed();
  for (const Text& t : texts) {
    const json::Value* v = at(doc, t.path);
    // A missing path or a value of another type ends the test at that row, since as_string() is
    // meant for a string.
    ASSERT_NE(v, nullptr) << t.path;
    ASSERT_TRUE(v->is_string()) << t.path;
    // A difference in wording is recorded and the loop goes on, so one run lists the changed texts
    // together.
    EXPECT_EQ(v->as_string(), t.text) << t.path;
  }
  // The table reaches items 0 to 7 by index, and a ninth block would slip past it; this count
  // closes that gap. The eight characters run from U+2581 to U+2588, from the lowest bar to the
  // full one.
  EXPECT_EQ(at(doc, "sparkline.blocks")->items().size(), 8u);
  // The sections that hold only texts hold no other.
  EXPECT_EQ(at(doc, "sentences")->members().size(), 34u);
  // The short list is not a copy of the long one. It leaves out five of its 34 keys
  // (lookups_failing_unknown, captive_unknown, speed_low_usual, speed_low_band and busy_tether)
  // and adds four of its own (not_enrolled, removed, no_data and paused): 34 - 5 + 4 = 33. A new
  // sentence therefore needs its row in the table, its key in the section list and a new count
  // here.
  EXPECT_EQ(at(doc, "sentences_short")->members().size(), 33u);
}

// Some of these numbers are tied to each other or to texts. Twenty buckets of 3 minutes make the
// 60 minutes of the sparkline window, which its caption calls the last hour. The loss window of 10
// minutes is written out in local_loss.title and in the loss sentences. A change to one side needs
// the other changed too, and the tests here compare each value by itself.
TEST(VerdictRulebook, EveryNumberHasItsType) {
  struct Number {
    std::string_view path;
    // Whether the file writes the number as an integer. The value can't show this, because 60 and
    // 60.0 compare equal as doubles; own_traffic.sustained_s has to be a floating-point number in
    // the file, while sparkline.window_minutes, also 60, has to be an integer.
    bool integer;
    double value;
  };
  // The shares and loss limits are fractions of 1, not percentages: a warn of 0.005 is 0.5% and a
  // bad of 0.03 is 3%. menu_budget.max_chars is 23, which is also the length of the longest short
  // sentences above, such as "Your connection is fine", or "No internet since 10:00" once the time
  // is filled in.
  const Number numbers[] = {
      {"dominance.blame_below_index", true, 80},  {"dominance.min_share_of_total", false, 0.45},
      {"local_loss.window_minutes", true, 10},    {"local_loss.min_minutes", true, 8},
      {"local_loss.warn", false, 0.005},          {"local_loss.bad", false, 0.03},
      {"pillars.min_share_of_degraded", false, 0.45}, {"pillars.min_degraded_minutes", true, 10},
      {"sparkline.window_minutes", true, 60},     {"sparkline.buckets", true, 20},
      {"sparkline.minutes_per_bucket", true, 3},  {"sparkline.flat_within", false, 0.1},
      {"menu_budget.max_chars", true, 23},        {"own_traffic.most_share", false, 0.7},
      {"own_traffic.sustained_s", false, 60},
  };
  const json::Value doc = parsed();
  for (const Number& n : numbers) {
    const json::Value* v = at(doc, n.path);
    ASSERT_NE(v, nullptr) << n.path;
    // Checked apart from the value, so a number that merely changed its spelling, say from 60.0 to
    // 60, fails on this line while the value check still passes.
    EXPECT_EQ(v->is_integer(), n.integer) << n.path;
    EXPECT_TRUE(v->is_number()) << n.path;
    // An exact comparison and not a near one. It works because the file and this table give the
    // same short decimals, and 0.45 read to the nearest double is the same double in both places.
    // as_f64() is used for the integer rows too, so one column of doubles serves both kinds.
    EXPECT_EQ(v->as_f64(), n.value) << n.path;
  }
}

}  // namespace
}  // namespace tolvaran
