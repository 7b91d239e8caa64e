/*
 * Asks this computer's resolvers and the given public ones for names under the probe zone, and
 * draws a diagnosis from the pattern of replies. ask_all() sends the questions in parallel through
 * ask_one(), and reply_of() sorts each exchange into resolved, refused, silent or unsent.
 * diagnose() does no input or output: it compares the two lists and gives a cause only when the
 * pattern is clear.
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
  const std::string name = dns::query_name(dns::label(), zone);
  // The same id and name go into the query and into the check of the answer, so a reply to some
  // other question does not pass.
  const std::uint16_t id = dns_common::fresh_id();
  const Bytes query = dns_common::build_query(id, name);
  return reply_of(dns_common::udp_exchange(resolver, query, answer_wait, open), id, name);
}

}  // namespace

// Unsent means the question could not be put, so it says nothing about the resolver. Refused is
// wide: it covers any message that came back but does not parse, does not match, or has no address
// in the test range.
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
    // The limit counts distinct addresses, so repeats in the system's list do not use up places.
    if (own.size() == max_own) break;
    // Only the address is compared; the same address on a second port is taken as a repeat.
    const bool seen = std::any_of(own.begin(), own.end(), [&](const SocketAddr& o) { return o.ip == r.ip; });
    if (!seen) own.push_back(r);
  }

  std::vector<SocketAddr> all = own;
  // Own resolvers first, then the public ones. The results below rely on this order: with two own
  // resolvers, the public replies start at index 2.
  all.insert(all.end(), publics.begin(), publics.end());
  // Each question on a thread of its own, all in flight at once; a thread that cannot start or
  // ends abnormally leaves its question unsent.
  std::vector<Reply> replies(all.size(), Reply::unsent);
  std::vector<std::thread> threads(all.size());
  const std::string zone_text(zone);
  for (std::size_t i = 0; i < all.size(); ++i) {
    try {
      // The thread refers to locals of this function and writes only its own element. The vectors
      // must not be resized while threads run, and the join below must come before they go out of
      // scope.
      threads[i] = std::thread([&replies, &all, &zone_text, &open, i] {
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
  for (std::thread& t : threads) {
    // An entry whose thread could not start is not joinable, and joining it would throw.
    if (t.joinable()) t.join();
  }

  Checked checked;
  for (std::size_t i = 0; i < own.size(); ++i) {
    checked.own.push_back(Asked{routes.egress(own[i].ip), own[i].ip, replies[i]});
  }
  for (std::size_t i = 0; i < publics.size(); ++i) {
    checked.public_.push_back(Asked{std::nullopt, publics[i].ip, replies[own.size() + i]});
  }
  return checked;
}

std::optional<Diagnosis> diagnose(const std::vector<Asked>& own, const std::vector<Asked>& publics) {
  std::vector<const Asked*> asked;  // this computer's resolvers that were asked
  for (const Asked& a : own) {
    if (a.reply != Reply::unsent) asked.push_back(&a);
  }
  // With no question put there is nothing to judge, and the front() calls below need at least one
  // entry.
  if (asked.empty()) return std::nullopt;
  // One working resolver is enough for no diagnosis, even if the others fail.
  if (std::any_of(asked.begin(), asked.end(), [](const Asked* a) { return a->reply == Reply::resolved; })) {
    return std::nullopt;
  }

  std::vector<IpAddr> resolved;
  for (const Asked& p : publics) {
    if (p.reply == Reply::resolved) resolved.push_back(p.address);
  }
  if (!resolved.empty()) {
    for (const Asked* a : asked) {
      // A refusal is preferred to silence, whatever the order: with a silent first resolver and a
      // refusing second, the second is named.
      if (a->reply == Reply::refused) return Diagnosis{a->address, Cause::refused, resolved};
    }
    return Diagnosis{asked.front()->address, Cause::silent, resolved};
  }
  // The test for empty is needed because all_of is true for an empty list, which would pass for
  // silence. An unsent public question also rules out the blocked cause.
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
  // Mixed patterns end here, such as own resolvers refusing while the public ones are silent.
  return std::nullopt;
}

}  // namespace tolvaran::probe::dns_check
