/*
 * Pins how a probe plan is read, written and judged, down to the exact JSON text and the exact
 * wording of a refusal. ProbeConfig::read turns text into a plan or an error, to_json turns a plan
 * back into text, and validate judges a plan already in memory, so a plan can read well and still
 * be refused. The validate table starts from sound_plan and breaks it by list position, which
 * makes the order of that list part of the tests. UploadLimits goes through the same three steps.
 * Warnings logged while reading are counted through a log::Capture that must be open before the
 * read.
 */
#include "tolvaran/core/wire/plan.hpp"

#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tolvaran/core/record/records.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

using namespace tolvaran;
using bench::Kind;
using wire::InstrumentCfg;
using wire::ProbeConfig;
using wire::UploadLimits;

namespace {

// Sets only the three fields given. Port, sni, path and observed keep their defaults, so a test
// that needs one of them sets it afterwards.
InstrumentCfg inst(std::string key, Kind kind, std::string target) {
  InstrumentCfg i;
  i.key = std::move(key);
  i.kind = kind;
  i.target = std::move(target);
  return i;
}

// Works on its own copy and returns it, so it can wrap a call to inst inside an initializer list.
InstrumentCfg observed(InstrumentCfg i) {
  i.observed = true;
  return i;
}

// A plan that passes every rule: one instrument of each kind, the service kinds observed.
ProbeConfig sound_plan() {
  // The tests below reach instruments by index: internet 0 is icmp-a, 1 tcp-a, 2 quic-a, 3 dns-a,
  // 4 http-a and 5 common, and edge 0 is edge-a. Moving or inserting an entry here would make the
  // table in ValidateNamesTheFirstRuleBroken change the wrong instrument.
  ProbeConfig p;
  p.version = 7;
  p.internet = {inst("icmp-a", Kind::icmp, "192.0.2.10"), inst("tcp-a", Kind::tcp, "probe.example.net"),
                observed(inst("quic-a", Kind::quic, "probe.example.net")),
                observed(inst("dns-a", Kind::dns, "zone.example.net.")),
                observed(inst("http-a", Kind::http, "www.example.net")), observed(inst("common", Kind::dns_common, ""))};
  // An http instrument without a path is refused, and inst takes no path, so it is set here by
  // index.
  p.internet[4].path = "/cdn-cgi/trace";
  p.edge = {inst("edge-a", Kind::icmp, "10.20.0.1")};  // the edge may be on a private network
  return p;
}

}  // namespace

// Compares the default plan with fixed text in both directions, so a change to a default, to the
// order of the keys or to how a number is written shows up here, and the golden text must change
// with it.
TEST(ProbePlan, TheBuiltInPlanIsWrittenByteForByteAndReadsBack) {
  const ProbeConfig p = ProbeConfig::default_plan();
  // The adjacent raw literals join into one line with no white space between them. Fields at rest
  // are left out: no instrument here shows an observed key, and icmp-anchor shows no port.
  const std::string golden =
      R"({"version":0,"probe_interval_ms":500,"gateway":{"icmp":true},"edge":[],"internet":[)"
      R"({"key":"icmp-anchor","kind":"icmp","target":"1.1.1.1"},)"
      R"({"key":"tcp-anchor","kind":"tcp","target":"1.1.1.1","port":443},)"
      R"({"key":"tcp-cf","kind":"tcp","target":"1.0.0.1","port":443},)"
      R"({"key":"tcp-google","kind":"tcp","target":"dns.google","port":443}],)"
      R"("content_check":{"enabled":true,"interval_min":60,"engine":"cloudflare","sustain_target_s":1.5},)"
      R"("upload_interval_s":60})";
  EXPECT_EQ(p.to_json(), golden);
  auto back = ProbeConfig::read(golden);
  // ASSERT stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->to_json(), golden);
  EXPECT_TRUE(p.validate());
  // At 500 ms the router and icmp-anchor give 2 probes a second each, and the three tcp
  // instruments 1 each: 4 + 3 = 7.
  EXPECT_EQ(p.probes_per_second(), 7.0);
  EXPECT_EQ(p.content_check, wire::default_content_check());

  // Every optional part of an instrument written, then read back the same.
  ProbeConfig full = sound_plan();
  // The values set from here on differ from the defaults. A missing key reads as its default, so a
  // field that to_json dropped would come back changed and fail the comparison below.
  full.internet[1].port = 443;
  full.internet[1].sni = "sni.example.net";
  full.gateway.icmp = false;
  full.content_check = {.enabled = false, .interval_min = 30, .engine = "other", .sustain_target_s = 2.0};
  const std::string text = full.to_json();
  EXPECT_NE(text.find(R"({"key":"tcp-a","kind":"tcp","target":"probe.example.net","port":443,"sni":"sni.example.net"})"),
            std::string::npos);
  // An empty target is not written at all, and its absence reads back as empty, which is what lets
  // a dns-common entry survive the round trip.
  EXPECT_NE(text.find(R"({"key":"common","kind":"dns-common","observed":true})"), std::string::npos);
  // A whole number in a floating-point field keeps its decimal part in the text: 2.0, not 2.
  EXPECT_NE(text.find(R"("sustain_target_s":2.0)"), std::string::npos);
  auto again = ProbeConfig::read(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, full);
  EXPECT_EQ(again->to_json(), text);
}

// The plan's default engine and the test record's are one function: two declarations that
// differed in their return type once made every program holding both fail to link under libc++
// (the fuzz build), and any source including both headers fail to compile.
TEST(ProbePlan, TheDefaultCheckRunsTheTestRecordsEngine) {
  const std::string_view engine = wire::default_engine();
  EXPECT_EQ(engine, "cloudflare");
  EXPECT_EQ(wire::default_content_check().engine, engine);
}

// Only version and internet have to be present at the top level. The other fields fall back to
// defaults, and a key the reader does not know, here x with an array in it, is passed over.
TEST(ProbePlan, AbsentKeysTakeTheirDefaults) {
  auto p = ProbeConfig::read(R"({"version":3,"internet":[{"key":"k","kind":"icmp","target":"192.0.2.1"}],"x":[1]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->version, 3u);
  EXPECT_EQ(p->probe_interval_ms, 500u);
  EXPECT_EQ(p->upload_interval_s, 60u);
  EXPECT_TRUE(p->gateway.icmp);
  EXPECT_TRUE(p->edge.empty());
  EXPECT_EQ(p->content_check, wire::default_content_check());
  EXPECT_EQ(p->internet, std::vector<InstrumentCfg>{inst("k", Kind::icmp, "192.0.2.1")});
  EXPECT_TRUE(p->validate());

  // No field of the upload limits is required, so an empty object gives the full set of defaults.
  auto limits = UploadLimits::read("{}");
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (UploadLimits{60, 2000, 1048576}));
}

// One entry that cannot be read refuses the whole plan. The message depends on how far the entry
// can be recognised: with a kind given as a string it names that kind, and without one, or when
// the entry is no object, it falls back to the general message. A missing target and an empty one
// get the same answer.
TEST(ProbePlan, EntriesThatCannotBeReadMakeThePlanUnreadable) {
  // Wraps a single entry in an otherwise minimal plan, so a refusal can only come from that entry.
  auto with = [](const std::string& entry) {
    return ProbeConfig::read(R"({"version":1,"internet":[)" + entry + "]}");
  };
  struct Case {
    std::string entry;
    std::string message;
  };
  const Case cases[] = {
      {R"({"kind":"tcp","target":"192.0.2.1"})", R"(instrument entry of kind "tcp" is malformed)"},
      {R"({"key":"k","key":"k","kind":"tcp","target":"192.0.2.1"})", R"(instrument entry of kind "tcp" is malformed)"},
      {R"({"key":"k","kind":"tcp","target":"192.0.2.1","port":80000})", R"(instrument entry of kind "tcp" is malformed)"},
      {R"({"key":"k","kind":"icmp"})", R"(instrument entry of kind "icmp" is malformed: no target)"},
      {R"({"key":"k","kind":"icmp","target":""})", R"(instrument entry of kind "icmp" is malformed: no target)"},
      {R"({"key":"k","target":"192.0.2.1"})", "data did not match any variant of untagged enum WireInstrument"},
      {R"({"key":"k","kind":7})", "data did not match any variant of untagged enum WireInstrument"},
      {R"("icmp")", "data did not match any variant of untagged enum WireInstrument"},
  };
  for (const Case& c : cases) {
    auto p = with(c.entry);
    // The message is read from error() next, which needs a failed result. A case that reads by
    // mistake ends the test, and the cases after it do not run.
    ASSERT_FALSE(p) << c.entry;
    EXPECT_EQ(p.error().message, c.message) << c.entry;
  }
  // The same rules hold on the edge list.
  auto edge = ProbeConfig::read(R"({"version":1,"internet":[],"edge":[{"key":"k","kind":"quic"}]})");
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message, R"(instrument entry of kind "quic" is malformed: no target)");

  // Both required fields are named when missing. An empty internet list does read; it is validate
  // that refuses an empty pool.
  EXPECT_EQ(ProbeConfig::read(R"({"version":1})").error().message, "missing field `internet`");
  EXPECT_EQ(ProbeConfig::read(R"({"internet":[]})").error().message, "missing field `version`");
  EXPECT_EQ(ProbeConfig::read(R"({"version":1,"internet":[],"version":2})").error().message,
            "duplicate field `version`");
  // A null is not the same as an absent key here: the interval does not fall back to 500. A whole
  // value written as 500.0 is refused too, because the field takes integers only.
  EXPECT_FALSE(ProbeConfig::read(R"({"version":1,"internet":[],"probe_interval_ms":null})"));
  EXPECT_FALSE(ProbeConfig::read(R"({"version":1,"internet":[],"probe_interval_ms":500.0})"));
  // A dns-common entry needs no target; port, sni and path may be null.
  auto common = with(R"({"key":"c","kind":"dns-common","port":null,"sni":null,"path":null,"observed":true})");
  ASSERT_TRUE(common) << common.error().text();
  EXPECT_EQ(common->internet.at(0), observed(inst("c", Kind::dns_common, "")));
}

// Skipping lets a plan with a kind unknown to this agent still be used: the known neighbours stay
// in their order, and the skipped entry needs no key or target, nor do its own extra fields
// matter.
TEST(ProbePlan, AnUnknownKindIsSkippedWithOneWarning) {
  // Opened before the read, because the warning is logged while the entries are being judged.
  log::Capture capture;
  auto p = ProbeConfig::read(
      R"({"version":1,"internet":[{"key":"a","kind":"icmp","target":"192.0.2.1"},{"kind":"tele\"port","whatever":{"a":1}},)"
      R"({"key":"b","kind":"tcp","target":"192.0.2.2"}],"edge":[{"key":"e","kind":"icmp","target":"192.0.2.1"}]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->internet, (std::vector<InstrumentCfg>{inst("a", Kind::icmp, "192.0.2.1"), inst("b", Kind::tcp, "192.0.2.2")}));
  EXPECT_EQ(p->edge.size(), 1u);
  const auto records = capture.sink().records();
  // The count is asserted first, since the checks below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].target, "tolvaran_core::wire");
  // The JSON text holds an escaped quote, so the kind itself is tele"port. The message escapes it
  // again, which keeps the quoted kind unambiguous in the log line.
  EXPECT_EQ(records[0].message,
            "probe config: skipping an instrument of kind \"tele\\\"port\", which this agent does not know (it knows "
            "icmp, tcp, quic, dns, http, dns-common); a newer agent would run it");
}

// A list is read whole before its entries are judged: an entry of neither form refuses it before
// any of its unknown kinds is warned of, while an entry refused on judging comes after the
// warnings for the entries before it, and an earlier list has been dealt with in full.
TEST(ProbePlan, WarningsComeOnlyForEntriesJudgedBeforeTheRefusal) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t warnings;
  };
  // A readable form with a kind the agent does not know, so on its own it costs one warning and no
  // refusal. In the third case the copy before the bad tcp entry is warned of and the copy after
  // it is never reached, giving 1.
  const std::string unknown = R"({"kind":"teleport"})";
  const Case cases[] = {
      {R"({"version":1,"internet":[)" + unknown + "," + unknown + ",5]}",
       "data did not match any variant of untagged enum WireInstrument", 0},
      {R"({"version":1,"internet":[)" + unknown + R"(,{"key":"k"}]})",
       "data did not match any variant of untagged enum WireInstrument", 0},
      {R"({"version":1,"internet":[)" + unknown + R"(,{"key":"k","kind":"tcp"},)" + unknown + "]}",
       R"(instrument entry of kind "tcp" is malformed: no target)", 1},
      {R"({"version":1,"edge":[)" + unknown + R"(],"internet":[)" + unknown + ",null]}",
       "data did not match any variant of untagged enum WireInstrument", 1},
      {R"({"version":1,"internet":[)" + unknown + R"(,{"key":"k","kind":"tcp","target":"h","port":"443"}]})",
       R"(instrument entry of kind "tcp" is malformed)", 1},
  };
  for (const Case& c : cases) {
    // A capture for each case, so that warnings from one case are not counted in the next.
    log::Capture capture;
    auto p = ProbeConfig::read(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
    EXPECT_EQ(capture.sink().records().size(), c.warnings) << c.text;
  }
}

TEST(ProbePlan, TheTextHoldsOneObjectAndOnlyWhiteSpaceAfterIt) {
  // The nested value under an unknown key checks that the reader skips it whole and still finds
  // the end of the outer object.
  const std::string plan = R"({"version":1,"internet":[],"later":{"a":[1,2]}})";
  EXPECT_TRUE(ProbeConfig::read(" " + plan + "\n"));
  EXPECT_FALSE(ProbeConfig::read(plan + "x"));
  EXPECT_FALSE(ProbeConfig::read(plan + plan));
  // The version is unsigned, so a negative number is refused on reading, not left for validate.
  EXPECT_FALSE(ProbeConfig::read(R"({"version":-1,"internet":[]})"));
  EXPECT_FALSE(UploadLimits::read(R"({"max_lines":1.5})"));
  EXPECT_FALSE(UploadLimits::read(R"({"max_lines":1,"max_lines":2})"));
  // Zero is a readable count but outside the allowed range. Reading checks only the form and
  // validate checks the bounds, so this text gives a value that then fails validate.
  auto limits = UploadLimits::read(R"({"max_lines":0,"other":true} )");
  ASSERT_TRUE(limits) << limits.error().text();
  EXPECT_EQ(*limits, (UploadLimits{60, 0, 1048576}));
  EXPECT_FALSE(limits->validate());
}

// Starts from a plan known to pass and applies one change per case, so the message can be traced
// to that change. A few cases break two rules on purpose to fix the order of the checks: the
// interval comes before the pool, and the internet list before the edge list.
TEST(ProbePlan, ValidateNamesTheFirstRuleBroken) {
  using Change = std::function<void(ProbeConfig&)>;
  // Used by the two cases that lengthen a list. Their lambdas capture it by reference, so it has
  // to outlive the loop that runs them.
  auto add = [](std::vector<InstrumentCfg>& list, InstrumentCfg i) { list.push_back(std::move(i)); };
  struct Case {
    std::string name;
    Change change;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"sound", [](ProbeConfig&) {}, ""},
      {"interval 199", [](ProbeConfig& p) { p.probe_interval_ms = 199; }, "probe_interval_ms 199 outside 200..=2000"},
      {"interval 2001", [](ProbeConfig& p) { p.probe_interval_ms = 2001; }, "probe_interval_ms 2001 outside 200..=2000"},
      {"interval 200", [](ProbeConfig& p) { p.probe_interval_ms = 200; }, ""},
      {"interval 2000", [](ProbeConfig& p) { p.probe_interval_ms = 2000; }, ""},
      {"interval before pool",
       [](ProbeConfig& p) {
         // Both the interval and the pool are wrong now, and only the interval may be reported.
         p.probe_interval_ms = 0;
         p.internet.clear();
       },
       "probe_interval_ms 0 outside 200..=2000"},
      {"pool of observed only",
       [](ProbeConfig& p) {
         // Removes icmp-a and tcp-a, the two instruments not observed. Four entries remain, yet
         // the pool counts as empty because observed instruments are no part of it.
         p.internet.erase(p.internet.begin(), p.internet.begin() + 2);
       },
       "internet pool is empty"},
      {"quic in the pool", [](ProbeConfig& p) { p.internet[2].observed = false; },
       "quic instrument quic-a must be observed (observed: true) until the comparison is decided"},
      {"dns in the pool", [](ProbeConfig& p) { p.internet[3].observed = false; },
       "dns instrument dns-a must be observed (observed: true): it measures a service, not the internet leg"},
      {"http in the pool", [](ProbeConfig& p) { p.internet[4].observed = false; },
       "http instrument http-a must be observed (observed: true): it measures a service, not the internet leg"},
      {"dns-common in the pool", [](ProbeConfig& p) { p.internet[5].observed = false; },
       "dns-common instrument common must be observed (observed: true): it measures a service, not the internet leg"},
      {"dns zone", [](ProbeConfig& p) { p.internet[3].target = "zone"; },
       R"(dns instrument dns-a: zone "zone": a zone has at least two labels)"},
      {"dns port", [](ProbeConfig& p) { p.internet[3].port = 443; }, "dns instrument dns-a carries no port, sni or path"},
      {"http without path", [](ProbeConfig& p) { p.internet[4].path.reset(); }, "http instrument http-a needs a path"},
      {"http path", [](ProbeConfig& p) { p.internet[4].path = "trace"; }, "http instrument http-a: a path starts with /"},
      {"http address", [](ProbeConfig& p) { p.internet[4].target = "2001:db8::5"; },
       "http instrument http-a: the target is the host name the certificate is for, not an address"},
      {"http sni", [](ProbeConfig& p) { p.internet[4].sni = "www.example.net"; },
       "http instrument http-a: the host name is the target; no sni"},
      {"http port 80", [](ProbeConfig& p) { p.internet[4].port = 80; }, ""},
      {"dns-common target", [](ProbeConfig& p) { p.internet[5].target = "192.0.2.53"; },
       "dns-common instrument common: no target; the resolvers are the system's"},
      {"dns-common sni", [](ProbeConfig& p) { p.internet[5].sni = "x"; },
       "dns-common instrument common carries no port, sni or path"},
      {"icmp path", [](ProbeConfig& p) { p.internet[0].path = "/"; }, "instrument icmp-a: path is only for http instruments"},
      {"icmp port 80", [](ProbeConfig& p) { p.internet[0].port = 80; }, ""},
      {"tcp port 80", [](ProbeConfig& p) { p.internet[1].port = 80; },
       "instrument tcp-a: port 80; a tcp or quic instrument probes port 443 only"},
      {"quic port 8443", [](ProbeConfig& p) { p.internet[2].port = 8443; },
       "instrument quic-a: port 8443; a tcp or quic instrument probes port 443 only"},
      {"tcp port 443", [](ProbeConfig& p) { p.internet[1].port = 443; }, ""},
      {"sni with a blank", [](ProbeConfig& p) { p.internet[1].sni = "a b\"c"; },
       R"(instrument tcp-a: sni "a b\"c" is not a host name)"},
      {"empty sni", [](ProbeConfig& p) { p.internet[1].sni = ""; }, R"(instrument tcp-a: sni "" is not a host name)"},
      {"sni of 254", [](ProbeConfig& p) { p.internet[1].sni = std::string(254, 'a'); },
       fmt::format("instrument tcp-a: sni \"{}\" is not a host name", std::string(254, 'a'))},
      {"sni of 253", [](ProbeConfig& p) { p.internet[1].sni = std::string(253, 'a'); }, ""},
      {"internet before edge",
       [](ProbeConfig& p) {
         // The edge fault is set first and the internet fault second, to show that the order of
         // checking decides the message, not the order of the changes.
         p.edge[0].path = "/";
         p.internet[1].port = 80;
       },
       "instrument tcp-a: port 80; a tcp or quic instrument probes port 443 only"},
      {"edge observed", [](ProbeConfig& p) { p.edge[0].observed = true; },
       "edge instrument edge-a cannot be observed: the edge leg has no bench"},
      {"11 internet",
       [&](ProbeConfig& p) {
         // Six instruments from the sound plan and five more make 11, one over the limit. The keys
         // differ, so the duplicate rule cannot be what fails.
         for (int i = 0; i < 5; ++i) add(p.internet, inst(fmt::format("t{}", i), Kind::tcp, "192.0.2.1"));
       },
       "11 internet instruments, at most 10"},
      {"5 edge",
       [&](ProbeConfig& p) {
         // One edge instrument and four more make 5, one over the limit.
         for (int i = 0; i < 4; ++i) add(p.edge, inst(fmt::format("e{}", i), Kind::tcp, "10.0.0.1"));
       },
       "5 edge instruments, at most 4"},
      {"empty key", [](ProbeConfig& p) { p.internet[1].key.clear(); }, "instrument with empty key or target"},
      {"empty target", [](ProbeConfig& p) { p.edge[0].target.clear(); }, "instrument with empty key or target"},
      {"a key in both lists", [](ProbeConfig& p) { p.edge[0].key = "tcp-a"; }, "duplicate instrument key tcp-a"},
      {"mapped private address", [](ProbeConfig& p) { p.internet[0].target = "::ffff:10.0.0.1"; },
       "internet instrument icmp-a points at a LAN address"},
      {"shared address space", [](ProbeConfig& p) { p.internet[1].target = "100.64.1.1"; },
       "internet instrument tcp-a points at a LAN address"},
      {"a name is not looked at", [](ProbeConfig& p) { p.internet[1].target = "localhost"; }, ""},
      // What a probe opens a socket to is a host name or an address, nothing a resolver or a log
      // line would read otherwise.
      {"tcp target with a line feed", [](ProbeConfig& p) { p.internet[1].target = "a\nb"; },
       R"(instrument tcp-a: target "a\nb" is not a host name or an address)"},
      {"icmp target with a scheme", [](ProbeConfig& p) { p.internet[0].target = "https://x"; },
       R"(instrument icmp-a: target "https://x" is not a host name or an address)"},
      {"quic target with a path", [](ProbeConfig& p) { p.internet[2].target = "x/y"; },
       R"(instrument quic-a: target "x/y" is not a host name or an address)"},
      {"edge target with a port", [](ProbeConfig& p) { p.edge[0].target = "10.20.0.1:443"; },
       R"(instrument edge-a: target "10.20.0.1:443" is not a host name or an address)"},
      {"target with a blank", [](ProbeConfig& p) { p.internet[1].target = "probe example"; },
       R"(instrument tcp-a: target "probe example" is not a host name or an address)"},
      {"target label of a hyphen", [](ProbeConfig& p) { p.internet[1].target = "-probe.example"; },
       R"(instrument tcp-a: target "-probe.example" is not a host name or an address)"},
      {"fully qualified name", [](ProbeConfig& p) { p.internet[1].target = "probe.example.net."; }, ""},
      {"IPv6 address", [](ProbeConfig& p) { p.internet[1].target = "2001:db8::7"; }, ""},
      {"a key's line feed stays off the message", [](ProbeConfig& p) { p.internet[1].key = "tcp\nfake: line"; p.internet[1].port = 80; },
       "instrument tcp fake: line: port 80; a tcp or quic instrument probes port 443 only"},
      {"a key's line feed in a duplicate",
       [](ProbeConfig& p) {
         // The carriage return and the line feed are replaced one for one, which is why the
         // expected message has two blanks between k and x.
         p.internet[1].key = "k\r\nx";
         p.edge[0].key = "k\r\nx";
       },
       "duplicate instrument key k  x"},
      {"upload 9", [](ProbeConfig& p) { p.upload_interval_s = 9; }, "upload_interval_s 9 outside 10..=3600"},
      {"upload 3601", [](ProbeConfig& p) { p.upload_interval_s = 3601; }, "upload_interval_s 3601 outside 10..=3600"},
      {"upload 10", [](ProbeConfig& p) { p.upload_interval_s = 10; }, ""},
      {"upload 3600", [](ProbeConfig& p) { p.upload_interval_s = 3600; }, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that changes do not pile up from one case to the next.
    ProbeConfig p = sound_plan();
    c.change(p);
    const auto result = p.validate();
    // error() is read only when there is one. The placeholder "(valid)" makes a plan that passes
    // by mistake show up as a plain mismatch with the expected message.
    if (c.message.empty()) EXPECT_TRUE(result) << c.name << ": " << result.error();
    else EXPECT_EQ(result ? std::string("(valid)") : result.error(), c.message) << c.name;
  }
}

TEST(ProbePlan, ProbesASecondAndItsCeiling) {
  // 200 ms: the router (5) and seven icmp instruments (35) are 40.0 and pass.
  ProbeConfig p;
  // An icmp instrument and the router follow the plan's interval: 1000 / 200 gives 5 probes a
  // second each.
  p.probe_interval_ms = 200;
  // The instruments share one address and the plan still passes: keys must differ, targets need
  // not.
  for (int i = 0; i < 7; ++i) p.internet.push_back(inst(fmt::format("i{}", i), Kind::icmp, "192.0.2.1"));
  EXPECT_EQ(p.probes_per_second(), 40.0);
  EXPECT_TRUE(p.validate());
  // A tcp instrument adds 1 a second even at a 200 ms interval, so the total goes from 40.0 to
  // 41.0, not to 45.0. The ceiling itself is allowed; only a total above it is refused.
  p.internet.push_back(inst("t", Kind::tcp, "192.0.2.1"));
  EXPECT_EQ(p.validate().error(), "41.0 probes a second with every instrument seated, at most 40");

  // Per kind, with the edge counted too; an interval of 0 counts as one probe a second.
  ProbeConfig q = sound_plan();
  q.probe_interval_ms = 1000;
  // The terms are the router, the six internet instruments in list order, then the edge, about
  // 5.317 in all. Observed instruments count towards the rate although they are outside the pool.
  // The comparison allows for rounding, since 0.2, 0.1 and 1/60 have no exact binary form.
  EXPECT_DOUBLE_EQ(q.probes_per_second(), 1 + 1 + 1 + 1 + 0.2 + 1.0 / 60 + 0.1 + 1);
  // Validate refuses an interval of 0, but the rate can be asked for without validating first, so
  // it must give a finite number here.
  q.probe_interval_ms = 0;
  EXPECT_DOUBLE_EQ(q.probes_per_second(), 1 + 1 + 1 + 1 + 0.2 + 1.0 / 60 + 0.1 + 1);
}

// Shows the bounds as inclusive at both ends and the order as interval_s, max_lines,
// max_body_bytes. {9, 0, 0} breaks all three and only the interval is named; {60, 0, 0} breaks the
// last two and max_lines is named.
TEST(UploadLimitsRules, EachBoundInItsOrder) {
  struct Case {
    UploadLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {{60, 2000, 1048576}, ""},
      {{10, 1, 65536}, ""},
      {{3600, 10000, 8388608}, ""},
      {{9, 0, 0}, "upload interval_s 9 outside 10..=3600"},
      {{3601, 1, 65536}, "upload interval_s 3601 outside 10..=3600"},
      {{60, 0, 0}, "upload max_lines 0 outside 1..=10000"},
      {{60, 10001, 65536}, "upload max_lines 10001 outside 1..=10000"},
      {{60, 1, 65535}, "upload max_body_bytes 65535 outside 65536..=8388608"},
      {{60, 1, 8388609}, "upload max_body_bytes 8388609 outside 65536..=8388608"},
  };
  for (const Case& c : cases) {
    const auto r = c.limits.validate();
    if (c.message.empty()) EXPECT_TRUE(r) << c.limits.to_json();
    else EXPECT_EQ(r ? std::string("(valid)") : r.error(), c.message);
  }
  // All three values differ from the defaults of 60, 2000 and 1048576, so a field lost in writing
  // or reading could not go unnoticed.
  const UploadLimits l{30, 500, 65536};
  EXPECT_EQ(l.to_json(), R"({"interval_s":30,"max_lines":500,"max_body_bytes":65536})");
  // Compares the read result directly with the value: a failed read is unequal and fails the check
  // without being dereferenced.
  EXPECT_EQ(UploadLimits::read(l.to_json()), l);
}
