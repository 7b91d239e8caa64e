// The DNS failure check: while system lookups keep failing though the router and the internet
// answer, the daemon asks each of this computer's resolvers and two public resolvers directly,
// once each and all at once, for a fresh name under the DNS probe's zone (`ask_all`, on its
// worker thread), and settles from their replies whether this computer's resolver is silent,
// refuses lookups, or every resolver is blocked (`diagnose`). A settled `Finding` carries the
// words every surface uses, from the lookups/causes section of spec/verdict.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/resolvers.hpp"
#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"
#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::probe::dns_check {

// The class of one resolver's reply to one question.
enum class Reply : std::uint8_t {
  resolved,  // accepted, its first record an A record in 192.0.2.0/24
  refused,   // a reply came, but not that one
  silent,    // no reply within the wait, or the read failed
  unsent,    // the question was not sent, or its thread ended abnormally
};

// One resolver asked during a check.
struct Asked {
  std::optional<vpn::Egress> route;  // this computer's resolvers only: the way to it, when known
  platform::IpAddr address;
  Reply reply = Reply::unsent;
  friend bool operator==(const Asked&, const Asked&) = default;
};

// The settled cause, and whose resolver it is; their words are keyed in these orders.
enum class Cause : std::uint8_t { silent, refused, blocked };
enum class Whose : std::uint8_t { vpn, router, server };
inline constexpr json::Words<Cause, 3> cause_words{{"silent", "refused", "blocked"}};
inline constexpr json::Words<Whose, 3> whose_words{{"vpn", "router", "server"}};
constexpr const auto& json_words(Cause) { return cause_words; }
constexpr const auto& json_words(Whose) { return whose_words; }

// The class of an exchange's result for the question `id` about `name`.
Reply reply_of(const dns_common::Exchange& result, std::uint16_t id, std::string_view name);

// The two public resolvers asked beside this computer's, in a fixed order.
std::vector<platform::IpAddr> public_resolvers();

// Both lists of a check: this computer's resolvers (at most three), then the public ones.
struct Checked {
  std::vector<Asked> own;
  std::vector<Asked> public_;
  friend bool operator==(const Checked&, const Checked&) = default;
};

// How long each question waits for its reply.
inline constexpr std::chrono::seconds answer_wait{2};
// The most of this computer's resolvers asked.
inline constexpr std::size_t max_own = 3;

// The public resolvers at port 53.
std::vector<platform::SocketAddr> public_at_53();

// Asks the first three distinct resolvers of `resolvers` and every one of `publics` at once, each
// for a fresh name under `zone` with a fresh id, waits for all (about 2 s at the most), and
// classes each reply; this computer's resolvers get their route from `routes`. Every question
// has a thread and a socket of its own; none outlives the call. The resolvers are asked at the
// port their list gives (53 from the system).
Checked ask_all(std::string_view zone, platform::ResolverReader& resolvers,
                const std::vector<platform::SocketAddr>& publics, platform::RouteReader& routes,
                const DnsOpener& open);

// What a check settled: the resolver it names, the cause, and the public resolvers the tip names
// (those that resolved, or every one asked when the cause is `blocked`).
struct Diagnosis {
  platform::IpAddr resolver;
  Cause cause = Cause::silent;
  std::vector<platform::IpAddr> addresses;
  friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

// Settles a cause from the two lists, or nothing (see the decision table in the source).
std::optional<Diagnosis> diagnose(const std::vector<Asked>& own, const std::vector<Asked>& publics);

// ---- the words ----

struct ByWhose {
  std::string vpn;
  std::string router;
  std::string server;
  static constexpr auto json_fields() {
    return json::fields<ByWhose>("struct ByWhose", json::field("vpn", &ByWhose::vpn),
                                 json::field("router", &ByWhose::router), json::field("server", &ByWhose::server));
  }
  const std::string& of(Whose w) const;
  friend bool operator==(const ByWhose&, const ByWhose&) = default;
};

struct ByCause {
  std::string silent;
  std::string refused;
  std::string blocked;
  static constexpr auto json_fields() {
    return json::fields<ByCause>("struct ByCause", json::field("silent", &ByCause::silent),
                                 json::field("refused", &ByCause::refused), json::field("blocked", &ByCause::blocked));
  }
  const std::string& of(Cause c) const;
  friend bool operator==(const ByCause&, const ByCause&) = default;
};

struct Tips {
  std::string public_;  // {list}
  std::string blocked;  // {list}
  std::string tunnel;   // {resolver}, {iface}
  static constexpr auto json_fields() {
    return json::fields<Tips>("struct Tips", json::field("public", &Tips::public_), json::field("blocked", &Tips::blocked),
                              json::field("tunnel", &Tips::tunnel));
  }
  friend bool operator==(const Tips&, const Tips&) = default;
};

struct Events {
  std::string silent_vpn;
  std::string silent_router;
  std::string silent_server;
  std::string refused_vpn;
  std::string refused_router;
  std::string refused_server;
  std::string blocked;
  static constexpr auto json_fields() {
    return json::fields<Events>(
        "struct Events", json::field("silent_vpn", &Events::silent_vpn),
        json::field("silent_router", &Events::silent_router), json::field("silent_server", &Events::silent_server),
        json::field("refused_vpn", &Events::refused_vpn), json::field("refused_router", &Events::refused_router),
        json::field("refused_server", &Events::refused_server), json::field("blocked", &Events::blocked));
  }
  friend bool operator==(const Events&, const Events&) = default;
};

// The lookups/causes section of the verdict rulebook. Its placeholders: {whose} in sentence,
// short, notice and alert; {resolver} and {elapsed} in notice; {list} in the public and blocked
// tips; {resolver} and {iface} in the tunnel tip.
struct CauseWords {
  ByWhose whose;
  ByWhose whose_short;
  ByCause sentence;
  ByCause short_;
  ByCause notice;
  ByCause alert;
  Tips tip;
  Events event;
  static constexpr auto json_fields() {
    return json::fields<CauseWords>(
        "struct CauseWords", json::field("whose", &CauseWords::whose),
        json::field("whose_short", &CauseWords::whose_short), json::field("sentence", &CauseWords::sentence),
        json::field("short", &CauseWords::short_), json::field("notice", &CauseWords::notice),
        json::field("alert", &CauseWords::alert), json::field("tip", &CauseWords::tip),
        json::field("event", &CauseWords::event));
  }
  friend bool operator==(const CauseWords&, const CauseWords&) = default;
};

struct LookupsSection {
  CauseWords causes;
  static constexpr auto json_fields() {
    return json::fields<LookupsSection>("struct LookupsSection", json::field("causes", &LookupsSection::causes));
  }
  friend bool operator==(const LookupsSection&, const LookupsSection&) = default;
};

// The whole rulebook as this reader sees it: `lookups` with its `causes`; every other key is
// skipped (read for its syntax only).
struct WordsSpec {
  LookupsSection lookups;
  static constexpr auto json_fields() {
    return json::fields<WordsSpec>("struct WordsSpec", json::field("lookups", &WordsSpec::lookups));
  }
  static json::Result<WordsSpec> read(std::string_view text);
  friend bool operator==(const WordsSpec&, const WordsSpec&) = default;
};

// Reads a rulebook text, or stops the program with "spec/verdict.json parses: " and the reader's
// error.
WordsSpec read_builtin_or_stop(std::string_view text);

// The built-in words, parsed at the first call (exactly once, even when several threads ask at
// once); a built-in rulebook that does not read stops the program.
const CauseWords& words();
// How many times this process has parsed the rulebook for these words (0 or 1).
int words_parse_count();

// A settled finding, as the daemon keeps it.
struct Finding {
  Cause cause = Cause::silent;
  platform::IpAddr resolver;
  std::vector<platform::IpAddr> addresses;  // the public resolvers the tip names
  Whose whose = Whose::server;
  std::optional<std::string> interface;  // the tunnel's interface when `whose` is vpn
  double at = 0.0;                       // wall-clock seconds, when the daemon made it

  // The long form, for the log and the long verdict.
  std::string sentence() const;
  // The status item's form.
  std::string short_form() const;
  // The panel's note, with the caller's text for how long it has lasted.
  std::string notice(std::string_view elapsed) const;
  // Tip lines: the public resolvers (that answered, or that did not either), then the tunnel.
  std::vector<std::string> tip() const;
  // The desktop notice's text; lives as long as the process. Empty for a pair the table lacks.
  std::string_view alert() const;
  // The journal event's detail; names no address.
  std::string event() const;

  // As the live snapshot carries it: every key required but `tunnel`, which is left out when
  // there is none; the addresses as their text, a zone suffix refused. Also read from an array
  // of the six values in this order.
  static constexpr auto json_fields() {
    using T = Finding;
    return json::fields<T>("struct Finding", json::field("cause", &T::cause), json::field("whose", &T::whose),
                           json::field("resolver", &T::resolver), json::field("public", &T::addresses),
                           json::omit_if_none("tunnel", &T::interface), json::field("at", &T::at)).or_array();
  }
  friend bool operator==(const Finding&, const Finding&) = default;
};

}  // namespace tolvaran::probe::dns_check
