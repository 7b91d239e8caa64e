/*
 * Times one TCP connect per turn and reports it as a reply, a loss, a refusal or nothing. Each
 * turn's handshake gives one of four outcomes, and run visits it to update the control. Completed
 * connects also pass a freeze limit and the Retransmits history, which lasts for the whole run
 * along with the transport.
 */
#include "tolvaran/core/probe/tcp.hpp"

#include <cerrno>

#include "tolvaran/core/probe/retransmits.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe {
namespace tcp {
namespace {

constexpr std::string_view log_target = "tolvaran_core::probe::tcp";

// Joins several lambdas into one visitor, so std::visit picks the handler by outcome type and an
// outcome without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// The name is resolved before the clock starts, so lookup time never enters the result.
ConnectOutcome handshake(const std::string& host, std::uint16_t port, TcpTransport& net,
                         const clock::Source& clocks) {
  const std::optional<platform::SocketAddr> to = net.resolve(host, port);
  if (!to) return Unresolved{};
  const Instant before = clocks.mono();
  auto connected = net.connect(*to);
  // Measured for failures too, because never_reached_the_wire needs the time to judge some of
  // them.
  const double ms = std::chrono::duration<double, std::milli>(clocks.mono() - before).count();
  if (connected) return Connected{ms};
  if (never_reached_the_wire(connected.error(), ms)) return NotSent{std::move(connected).error()};
  return Failed{};
}

// Sorts connect errors into local refusals and losses. EHOSTUNREACH can come from this machine or
// from the network, so its speed decides: after 3 ms it counts as not sent, after 20 ms or more as
// a loss.
bool never_reached_the_wire(const ProbeError& error, double ms) {
  switch (error.err) {
    case EACCES:
    case EPERM:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ENETDOWN:
      return true;
    case EHOSTUNREACH:
      return ms < 20.0;
    default:
      return false;
  }
}

void run(const std::string& host, std::uint16_t port, const ProbeControl& control, const TcpOpener& open) {
  auto log = log::get(log_target);
  const clock::Source& clocks = control.clocks();
  const std::unique_ptr<TcpTransport> net = open(clocks);
  Retransmits history;
  const ProbeError unresolved{"the name did not resolve"};

  run_timed_turns(control, [&](double wall) {
    std::visit(Overloaded{
                   [&](const Unresolved&) {
                     if (control.refused(unresolved, wall)) {
                       log->warn("tcp probe to {}:{}: the name does not resolve; not a loss", host, port);
                     }
                   },
                   [&](const NotSent& n) {
                     if (control.refused(n.error, wall)) {
                       log->warn("tcp probe to {}:{}: the connect was refused before it left this machine ({}); "
                                 "the leg reads unknown, not lost",
                                 host, port, n.error.text);
                     }
                   },
                   [&](const Failed&) {
                     control.transmitted();
                     control.add(wall, std::nullopt);
                   },
                   [&](const Connected& c) {
                     control.transmitted();
                     // The attempt counts as transmitted but adds neither a value nor a loss, and
                     // it stays out of the history.
                     if (c.ms > freeze_ms) {
                       log->debug("tcp probe to {}:{}: {:.0f} ms spans a freeze; dropped", host, port, c.ms);
                       return;
                     }
                     // Rounded before it is judged, so the history and the series hold the same
                     // number.
                     const double t = round_half_even(2, c.ms);
                     switch (history.observe(wall, t)) {
                       case Retransmits::Judgement::as_reply:
                         control.add(wall, t);
                         break;
                       case Retransmits::Judgement::as_loss:
                         control.add(wall, std::nullopt);
                         break;
                       // Too few recent replies to tell slow from lost, so the series gets nothing
                       // for this turn.
                       case Retransmits::Judgement::unjudged:
                         break;
                     }
                   },
               },
               handshake(host, port, *net, clocks));
  });
}

}  // namespace tcp

std::expected<ProbeHandle, ProbeError> spawn_tcp(std::string key, std::string host, std::uint16_t port,
                                                 double interval, SeriesRef series, LoadPhase phase) {
  // Built before host is moved into the probe's function below.
  std::string description = host + ":" + std::to_string(port);
  ProbeControl control = ProbeControl::make(std::move(series), std::move(phase),
                                            at_least(interval, kind_minimum(bench::Kind::tcp)), clock::system());
  return start_probe(bench::Kind::tcp, key, std::move(description), "tcp-" + key, control,
                     [host = std::move(host), port](const ProbeControl& c) { tcp::run(host, port, c); });
}

}  // namespace tolvaran::probe
