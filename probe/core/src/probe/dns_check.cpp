/*
 * Asks the computer's own resolvers and a list of public ones the same kind of question, and tells
 * from the pattern of replies whether the computer's resolvers are silent, are refusing, or DNS as
 * a whole is blocked. ask_all() sends the questions in parallel and sorts the outcomes into own
 * and public lists, which have the form diagnose() takes. A Finding then turns a cause and the
 * resolver's owner into text by filling templates from the word table, which the whole file
 * shares.
 */
#include "tolvaran/core/probe/dns_check.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/model/builtin.hpp"

namespace tolvaran::probe::dns_check {
namespace {

using platform::IpAddr;
using platform::SocketAddr;

constexpr std::string_view log_target = "tolvaran_core::probe::dns_check";
constexpr std::string_view words_prefix = "spec/verdict.json parses: ";

// constinit rules out run-time initialisation, so other static initialisers may use the table
// whatever order they run in.
constinit builtin::Table<WordsSpec> words_table{"verdict.json", words_prefix, log_target};

// Two widely used public resolvers that answer from anywhere; the default probe plan probes the
// same two.
constexpr std::array<std::string_view, 2> public_texts{"1.1.1.1", "8.8.8.8"};

// 192.0.2.0/24, the documentation range the probe zone's servers answer with.
bool in_test_net_1(const IpAddr& ip) {
  const std::uint8_t* b = ip.data();
  return ip.is_v4() && b[0] == 192 && b[1] == 0 && b[2] == 2;
}

// Asks `resolver` once for a fresh name under `zone`, as a check does.
Reply ask_one(const SocketAddr& resolver, std::string_view zone, const DnsOpener& open) {
  // A random label makes the name new to the resolver, so it cannot answer from its cache.
  const std::string name = dns::query_name(dns::label(), zone);
  const std::uint16_t id = dns_common::fresh_id();
  const Bytes query = dns_common::build_query(id, name);
  // The id and name go along so that the answer is checked against this very question.
  return reply_of(dns_common::udp_exchange(resolver, query, answer_wait, open), id, name);
}

std::string joined(const std::vector<IpAddr>& addresses) {
  std::string out;
  for (const IpAddr& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.text();
  }
  return out;
}

// alert() fills its table by walking these two arrays but looks entries up by the enums' numeric
// values, so both arrays must keep the order of those values.
constexpr std::array<Cause, 3> causes{Cause::silent, Cause::refused, Cause::blocked};
constexpr std::array<Whose, 3> whose_all{Whose::vpn, Whose::router, Whose::server};

}  // namespace

Reply reply_of(const dns_common::Exchange& result, std::uint16_t id, std::string_view name) {
  if (std::holds_alternative<dns_common::SetupFailure>(result)) return Reply::unsent;
  if (std::holds_alternative<dns_common::ReceiveFailure>(result)) return Reply::silent;
  const auto answer = dns_common::parse_answer(std::get<Bytes>(result), id, name);
  if (answer && answer->address && in_test_net_1(*answer->address)) return Reply::resolved;
  return Reply::refused;
}

std::vector<IpAddr> public_resolvers() {
  std::vector<IpAddr> out;
  for (std::string_view text : public_texts) {
    if (auto ip = IpAddr::parse(text)) out.push_back(*ip);
  }
  return out;
}

std::vector<SocketAddr> public_at_53() {
  std::vector<SocketAddr> out;
  for (const IpAddr& ip : public_resolvers()) out.push_back(SocketAddr{ip, 53});
  return out;
}

Checked ask_all(std::string_view zone, platform::ResolverReader& resolvers, const std::vector<SocketAddr>& publics,
                platform::RouteReader& routes, const DnsOpener& open) {
  // This computer's resolvers: distinct addresses in the system's order, the first three.
  std::vector<SocketAddr> own;
  for (const SocketAddr& r : resolvers.resolvers()) {
    if (own.size() == max_own) break;
    // Only the address is compared, so one address listed with two ports is asked once, at the
    // port listed first.
    const bool seen = std::any_of(own.begin(), own.end(), [&](const SocketAddr& o) { return o.ip == r.ip; });
    if (!seen) own.push_back(r);
  }

  std::vector<SocketAddr> all = own;
  all.insert(all.end(), publics.begin(), publics.end());
  // Each question on a thread of its own, all in flight at once; a thread that cannot start or
  // ends abnormally leaves its question unsent.
  std::vector<Reply> replies(all.size(), Reply::unsent);
  // A default-constructed thread is not joinable, so a slot whose thread failed to start is passed
  // over when joining. Each thread writes only its own element of `replies`, which is never
  // resized meanwhile, so no lock is needed.
  std::vector<std::thread> threads(all.size());
  const std::string zone_text(zone);
  for (std::size_t i = 0; i < all.size(); ++i) {
    try {
      threads[i] = std::thread([&replies, &all, &zone_text, &open, i] {
        // An exception that left the thread's function would end the whole process through
        // std::terminate.
        try {
          replies[i] = ask_one(all[i], zone_text, open);
        } catch (...) {
          replies[i] = Reply::unsent;
        }
      });
    } catch (const std::system_error&) {
      replies[i] = Reply::unsent;
    }
  }
  // The threads hold references to locals of this function, so all must finish before it returns
  // and before `replies` is read.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }

  Checked checked;
  for (std::size_t i = 0; i < own.size(); ++i) {
    checked.own.push_back(Asked{routes.egress(own[i].ip), own[i].ip, replies[i]});
  }
  for (std::size_t i = 0; i < publics.size(); ++i) {
    // Public replies follow the own ones: with two own resolvers, publics[0] has its reply in
    // replies[2].
    checked.public_.push_back(Asked{std::nullopt, publics[i].ip, replies[own.size() + i]});
  }
  return checked;
}

// Gives no diagnosis when none of the own resolvers could be asked, when one of them resolved the
// name, or when the replies fit no cause. Unsent own questions are set aside first, so they
// neither accuse nor excuse a resolver.
std::optional<Diagnosis> diagnose(const std::vector<Asked>& own, const std::vector<Asked>& publics) {
  std::vector<const Asked*> asked;  // this computer's resolvers that were asked
  for (const Asked& a : own) {
    if (a.reply != Reply::unsent) asked.push_back(&a);
  }
  if (asked.empty()) return std::nullopt;
  if (std::any_of(asked.begin(), asked.end(), [](const Asked* a) { return a->reply == Reply::resolved; })) {
    return std::nullopt;
  }

  std::vector<IpAddr> resolved;
  for (const Asked& p : publics) {
    if (p.reply == Reply::resolved) resolved.push_back(p.address);
  }
  if (!resolved.empty()) {
    // A refusal outranks silence wherever it stands in the list: own replies of silent, then
    // refused, name the second resolver with Cause::refused.
    for (const Asked* a : asked) {
      if (a->reply == Reply::refused) return Diagnosis{a->address, Cause::refused, resolved};
    }
    return Diagnosis{asked.front()->address, Cause::silent, resolved};
  }
  // all_of is true for an empty list, so without the first test a check with no public resolvers
  // could read as blocked. One unsent or refused public reply is enough to rule that cause out.
  const bool publics_silent = !publics.empty() && std::all_of(publics.begin(), publics.end(), [](const Asked& p) {
    return p.reply == Reply::silent;
  });
  const bool own_silent =
      std::all_of(asked.begin(), asked.end(), [](const Asked* a) { return a->reply == Reply::silent; });
  if (publics_silent && own_silent) {
    std::vector<IpAddr> every;
    for (const Asked& p : publics) every.push_back(p.address);
    return Diagnosis{asked.front()->address, Cause::blocked, every};
  }
  return std::nullopt;
}

// ---- the words ----

const std::string& ByWhose::of(Whose w) const {
  switch (w) {
    case Whose::vpn: return vpn;
    case Whose::router: return router;
    case Whose::server: break;
  }
  return server;
}

const std::string& ByCause::of(Cause c) const {
  switch (c) {
    case Cause::silent: return silent;
    case Cause::refused: return refused;
    case Cause::blocked: break;
  }
  return blocked;
}

WordsSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<WordsSpec>(text, words_prefix, log_target);
}

const CauseWords& words() { return words_table.get().lookups.causes; }

int words_parse_count() { return words_table.parse_count(); }

std::string Finding::sentence() const {
  const CauseWords& w = words();
  return vpn::fill(w.sentence.of(cause), "{whose}", w.whose.of(whose));
}

std::string Finding::short_form() const {
  const CauseWords& w = words();
  return vpn::fill(w.short_.of(cause), "{whose}", w.whose_short.of(whose));
}

std::string Finding::notice(std::string_view elapsed) const {
  const CauseWords& w = words();
  std::string text = vpn::fill(w.notice.of(cause), "{whose}", w.whose.of(whose));
  text = vpn::fill(text, "{resolver}", resolver.text());
  return vpn::fill(text, "{elapsed}", elapsed);
}

// Gives zero to two lines: one listing the addresses, if there are any, then one on the tunnel if
// an interface is known.
std::vector<std::string> Finding::tip() const {
  const CauseWords& w = words();
  std::vector<std::string> lines;
  if (!addresses.empty()) {
    lines.push_back(vpn::fill(cause == Cause::blocked ? w.tip.blocked : w.tip.public_, "{list}", joined(addresses)));
  }
  if (interface) {
    lines.push_back(vpn::fill(vpn::fill(w.tip.tunnel, "{resolver}", resolver.text()), "{iface}", *interface));
  }
  return lines;
}

std::string_view Finding::alert() const {
  // Every (cause, whose) pair, filled once; never freed, so it outlives every caller.
  static const std::array<std::string, 9>* const table = [] {
    auto* t = new std::array<std::string, 9>();
    const CauseWords& w = words();
    std::size_t i = 0;
    for (Cause c : causes) {
      for (Whose who : whose_all) (*t)[i++] = vpn::fill(w.alert.of(c), "{whose}", w.whose.of(who));
    }
    return t;
  }();
  const auto c = static_cast<std::size_t>(cause);
  const auto who = static_cast<std::size_t>(whose);
  // A value outside the enums yields an empty view instead of reading past the table. Otherwise
  // rows are causes and columns owners: numeric values 1 and 2 pick entry 1 * 3 + 2 = 5.
  if (c >= causes.size() || who >= whose_all.size()) return {};
  return (*table)[c * whose_all.size() + who];
}

// Silence and refusal have an event for each owner, while a block has one event whoever owns the
// resolver.
std::string Finding::event() const {
  const Events& e = words().event;
  switch (cause) {
    case Cause::silent:
      return whose == Whose::vpn ? e.silent_vpn : whose == Whose::router ? e.silent_router : e.silent_server;
    case Cause::refused:
      return whose == Whose::vpn ? e.refused_vpn : whose == Whose::router ? e.refused_router : e.refused_server;
    case Cause::blocked: break;
  }
  return e.blocked;
}

}  // namespace tolvaran::probe::dns_check
