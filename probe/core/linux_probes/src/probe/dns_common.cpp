/*
 * Asks a list of names in turn from the system's resolvers over UDP and records each answer time
 * or loss. On each turn run() picks a name and a resolver from the pool, ask() times one exchange,
 * outcome() judges it and record() passes it to the control. The pool stays with a resolver while
 * it replies and moves on after a loss. The query and exchange helpers are not bound to this loop
 * and can be used by other checks.
 */
#include "tolvaran/core/probe/dns_common.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "tolvaran/core/platform/random.hpp"
#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe::dns_common {
namespace {

using platform::SocketAddr;

constexpr std::string_view log_target = "tolvaran_core::probe::dns_common";
constexpr std::string_view names_prefix = "spec/dns-common.json is the names list: ";

// Initialised at compile time, so it does not depend on the order in which static objects are set
// up.
constinit builtin::Table<NamesSpec> names_table{"dns-common.json", names_prefix, log_target};

double ms_between(clock::Instant from, clock::Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double wait_ms(std::chrono::nanoseconds wait) { return std::chrono::duration<double, std::milli>(wait).count(); }

}  // namespace

// A zero or negative wait becomes one millisecond, so the transport is not opened with an empty
// wait.
std::chrono::nanoseconds receive_wait(std::chrono::nanoseconds wait) {
  return std::max(wait, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
}

// The result type tells how far the exchange got: a failure to open or send keeps its error, while
// any failure after sending is a plain ReceiveFailure without one.
Exchange udp_exchange(const SocketAddr& resolver, std::span<const std::uint8_t> query, std::chrono::nanoseconds wait,
                      const DnsOpener& open) {
  auto transport = open(resolver, receive_wait(wait));
  if (!transport) return SetupFailure{std::move(transport.error())};
  if (auto sent = (*transport)->send(query); !sent) return SetupFailure{std::move(sent.error())};
  auto got = (*transport)->receive();
  if (!got) return ReceiveFailure{};
  // Cuts the reply to the limit before anything parses it.
  if (got->size() > reply_limit) got->resize(reply_limit);
  return std::move(*got);
}

std::uint64_t strong_random() { return platform::random_u64(); }

std::uint16_t fresh_id() { return static_cast<std::uint16_t>(strong_random() & 0xFFFF); }

Outcome outcome(const Exchange& result, std::uint16_t id, std::string_view name, std::chrono::nanoseconds wait,
                double elapsed_ms) {
  if (std::holds_alternative<ReceiveFailure>(result)) return Lost{};
  if (const auto* setup = std::get_if<SetupFailure>(&result)) return NotSent{setup->error};
  const Bytes& reply = std::get<Bytes>(result);
  // A late reply is a loss even if it is valid. With a wait of 2000 ms, 2000 ms still counts and
  // 2000.1 ms does not.
  if (elapsed_ms > wait_ms(wait)) return Lost{};
  if (!parse_answer(reply, id, name)) return Lost{};
  return Replied{elapsed_ms};
}

Outcome ask(const SocketAddr& resolver, std::string_view name, std::chrono::nanoseconds wait,
            const clock::Source& clocks, const DnsOpener& open) {
  const std::uint16_t id = fresh_id();
  const Bytes query = build_query(id, name);
  // Read before the transport is opened, so the measured time includes opening it. The end is read
  // before outcome() runs, so parsing is not included.
  const clock::Instant start = clocks.mono();
  const Exchange result = udp_exchange(resolver, query, wait, open);
  return outcome(result, id, name, wait, ms_between(start, clocks.mono()));
}

// Replied and Lost both mean the question went out, which ends a run of refusals. NotAttempted
// records a loss and leaves that run as it is. The result is true only when refused() says so, and
// the caller then logs.
bool record(const ProbeControl& control, const Outcome& outcome, double at) {
  if (const auto* replied = std::get_if<Replied>(&outcome)) {
    control.transmitted();
    control.add(at, round_half_even(2, replied->ms));
  } else if (std::holds_alternative<Lost>(outcome)) {
    control.transmitted();
    control.add(at, std::nullopt);
  } else if (const auto* not_sent = std::get_if<NotSent>(&outcome)) {
    return control.refused(not_sent->error, at);
  } else {
    control.add(at, std::nullopt);
  }
  return false;
}

NamesSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<NamesSpec>(text, names_prefix, log_target);
}

const std::vector<std::string>& names() { return names_table.get().names; }

int names_parse_count() { return names_table.parse_count(); }

void ResolverPool::replace(std::vector<SocketAddr> addresses) {
  // An unchanged list keeps its place; starting again at the first resolver on each refresh would
  // undo a move away from one that loses questions.
  if (addresses == addresses_) return;
  addresses_ = std::move(addresses);
  next_ = 0;
}

std::string ResolverPool::describe() const {
  if (addresses_.empty()) return "no resolver";
  std::string out;
  for (const SocketAddr& a : addresses_) {
    if (!out.empty()) out += ", ";
    out += a.text();
  }
  return out;
}

void run(const ProbeControl& control, platform::ResolverReader& resolvers, std::span<const std::string> names,
         const DnsOpener& open) {
  auto log = log::get(log_target);
  const clock::Source& clocks = control.clocks();
  // Only this function's thread uses the pool, so it needs no lock.
  ResolverPool pool(resolvers.resolvers());
  clock::Instant read_at = clocks.mono();
  std::size_t name_index = 0;
  bool no_resolver = false;

  run_timed_turns(control, [&](double at) {
    const clock::Instant start = clocks.mono();
    if (std::chrono::duration<double>(start - read_at).count() >= pool_refresh_s) {
      pool.replace(resolvers.resolvers());
      read_at = start;
    }
    // The flag makes each change log once, not once a turn.
    if (pool.empty() && !no_resolver) {
      no_resolver = true;
      log->warn("dns-common: no resolver configured; recording losses");
    } else if (!pool.empty() && no_resolver) {
      no_resolver = false;
      log->info("dns-common: resolvers {}", pool.describe());
    }

    Outcome result = NotAttempted{};
    if (!names.empty()) {
      const std::string& name = names[name_index];
      // Moves on each turn even when the pool is empty, and wraps at the end of the list.
      name_index = (name_index + 1) % names.size();
      if (!pool.empty()) {
        const std::size_t count = pool.addresses().size();
        std::size_t at_resolver = pool.next();
        for (std::size_t tried = 0; tried < count; ++tried) {
          // Starts at the current resolver and goes round once. With three resolvers and next at
          // 2, the order is 2, 0, 1. Only a question that could not be sent moves on within the
          // turn; a loss ends it, so a turn waits for at most one unanswered question.
          at_resolver = (pool.next() + tried) % count;
          result = ask(pool.addresses()[at_resolver], name, answer_wait, clocks, open);
          if (!std::holds_alternative<NotSent>(result)) break;
        }
        // Keeps the resolver that was asked last, so the next turn starts there unless the step
        // below moves on.
        pool.set_next(at_resolver);
      }
    }
    if (!pool.empty() && (std::holds_alternative<Lost>(result) || std::holds_alternative<NotSent>(result))) {
      pool.advance();
    }
    if (record(control, result, at)) {
      if (const auto* not_sent = std::get_if<NotSent>(&result)) {
        log->warn("dns-common: cannot send to {}: {}", pool.describe(), not_sent->error.text);
      }
    }
  });
}

}  // namespace tolvaran::probe::dns_common

namespace tolvaran::probe {

std::expected<ProbeHandle, ProbeError> spawn_dns_common(std::string key, SeriesRef series, LoadPhase phase) {
  const double interval = kind_minimum(bench::Kind::dns_common);
  // Describes the resolvers as they are at the start; a later change of the pool does not alter
  // this text.
  std::string description = dns_common::ResolverPool(platform::system_resolvers().resolvers()).describe();
  ProbeControl control = ProbeControl::make(std::move(series), std::move(phase), interval, clock::system());
  return start_probe(bench::Kind::dns_common, key, std::move(description), "dns-common-" + key, control,
                     [](const ProbeControl& c) { dns_common::run(c, platform::system_resolvers(), dns_common::names(), open_dns_transport); });
}

}  // namespace tolvaran::probe
