/*
 * Times one HTTPS request per turn, split into phases, and books the result into series. Each turn
 * opens a fresh session, sample() drives it step by step with a monotonic reading between steps,
 * record() turns the result into a verdict, and add_verdict() writes it. The connect history
 * judged by record() is the only measuring state that run() carries from turn to turn.
 * spawn_http() settles the TLS configuration first and then hands run() to the probe starter.
 */
#include "tolvaran/core/probe/http.hpp"

#include <chrono>

#include "tolvaran/model/round.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::probe::http {
namespace {

// Limits the search for the end of the line: a reply whose first CRLF does not fit in this many
// bytes counts as unparsable.
constexpr std::size_t status_bytes = 1024;

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

}  // namespace

// "HTTP/1.1 204 No Content" and a bare "HTTP/1.1 204" both give 204, provided the CRLF has
// arrived. A line that is cut short, not UTF-8 or of another version gives nullopt.
std::optional<int> parse_status(std::string_view bytes) {
  bytes = bytes.substr(0, status_bytes);
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(0, end);
  if (!utf8::valid(line)) return std::nullopt;
  // At most three parts split at single spaces: the reason phrase keeps its own spaces.
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(0, first);
  std::string_view code = line.substr(first + 1);
  // With no second space the code runs to the end of the line. Two spaces after the version leave
  // an empty code, which the length check below rejects.
  if (const std::size_t second = code.find(' '); second != std::string_view::npos) code = code.substr(0, second);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  // Exactly three characters keep the sum below 1000, so it cannot overflow, and forms such as
  // "0200" are refused.
  if (code.size() != 3) return std::nullopt;
  int value = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

// The steps must run in this order on an open session, and the first one to fail ends the sample
// with nullopt. A status outside 200 to 299 is treated the same way, however good the timings
// were.
std::optional<Phases> sample(Session& session, const clock::Source& clocks) {
  const Instant t0 = clocks.mono();
  if (!session.connect()) return std::nullopt;
  const Instant t1 = clocks.mono();
  if (!session.tls()) return std::nullopt;
  const Instant t2 = clocks.mono();
  if (!session.send()) return std::nullopt;
  const Instant t3 = clocks.mono();
  if (!session.first_byte()) return std::nullopt;
  const Instant t4 = clocks.mono();
  auto line = session.status_line();
  if (!line) return std::nullopt;
  const std::optional<int> status = parse_status(*line);
  if (!status || *status < 200 || *status > 299) return std::nullopt;
  // The send step, t2 to t3, belongs to no phase. With 10 ms connect, 20 ms TLS, 1 ms send and 30
  // ms to the first byte, the total is 60, not 61. Reading the status line after t4 is not counted
  // either.
  Phases p{ms_between(t0, t1), ms_between(t1, t2), ms_between(t3, t4), 0.0};
  p.total = p.connect + p.tls + p.server;
  return p;
}

// There are three outcomes: a filled verdict is a reply, an empty one is a loss, and nullopt means
// this turn books nothing. A failed fetch is a loss at once and never reaches the history.
std::optional<Verdict> record(Retransmits& history, const std::optional<Phases>& fetched, double wall) {
  if (!fetched) return Verdict{};
  // The total is rounded from the exact sum, so it can differ from the sum of the rounded parts:
  // three phases of 1.004 become 1.00 each, while their total of 3.012 becomes 3.01.
  const Phases rounded{round_half_even(2, fetched->connect), round_half_even(2, fetched->tls),
                       round_half_even(2, fetched->server), round_half_even(2, fetched->total)};
  switch (history.observe(wall, rounded.connect)) {
    case Retransmits::Judgement::as_reply:
      return Verdict{rounded};
    case Retransmits::Judgement::as_loss:
      return Verdict{};
    case Retransmits::Judgement::unjudged:
      break;
  }
  return std::nullopt;
}

PhaseSeries PhaseSeries::make() { return PhaseSeries{make_series(), make_series(), make_series()}; }

// It can be const because only the series behind the handles change, so whoever else holds the
// same series sees it emptied too.
void PhaseSeries::clear() const {
  connect->clear();
  tls->clear();
  first_byte->clear();
}

// A single fetch outside the turn loop: the phases come back unrounded and are not judged against
// any history.
std::optional<Phases> fetch(const Target& target, const TlsConfigRef& tls, const std::string& user_agent) {
  const std::unique_ptr<Session> session = open_session(target, tls, user_agent);
  return sample(*session, clock::system());
}

void run(const Target& target, const ProbeControl& control, const PhaseSeries& phases, const SessionOpener& open) {
  // Lives outside the turn callback because each connect time is judged against what earlier turns
  // left here.
  Retransmits history;
  run_timed_turns(control, [&](double wall) {
    std::optional<Phases> fetched;
    {
      // The session is released (close-notify sent, socket closed) before the turn's sample.
      const std::unique_ptr<Session> session = open(target);
      fetched = sample(*session, control.clocks());
    }
    if (const std::optional<Verdict> verdict = record(history, fetched, wall)) add_verdict(control, phases, *verdict, wall);
  });
}

// A loss goes to the control alone, as an empty sample. The phase series get no entry for it, so
// their positions do not line up with the main series.
void add_verdict(const ProbeControl& control, const PhaseSeries& phases, const Verdict& verdict, double wall) {
  if (!verdict.reply) {
    control.add(wall, std::nullopt);
    return;
  }
  control.add(wall, verdict.reply->total);
  // Read once, so the three phase samples of a turn carry the same flag. Relaxed order is enough,
  // since no other data is read on the strength of this value.
  const bool loaded = control.phase()->load(std::memory_order_relaxed) != 0;
  phases.connect->add(Sample{verdict.reply->connect, wall, loaded});
  phases.tls->add(Sample{verdict.reply->tls, wall, loaded});
  phases.first_byte->add(Sample{verdict.reply->server, wall, loaded});
}

}  // namespace tolvaran::probe::http

namespace tolvaran::probe {

// A CA text that yields no TLS configuration is reported to the caller here, before a probe is
// started.
std::expected<ProbeHandle, ProbeError> spawn_http(std::string key, http::Target target, std::string user_agent,
                                                  double interval, SeriesRef series, LoadPhase phase,
                                                  http::PhaseSeries phases, const std::optional<std::string>& ca_pem) {
  auto tls = http::platform_tls(ca_pem);
  if (!tls) return std::unexpected(std::move(tls).error());

  // Must be built before the target is moved into the closure below.
  std::string description = "https://" + target.host + ":" + std::to_string(target.port) + target.path;
  ProbeControl control = ProbeControl::make(std::move(series), std::move(phase),
                                            at_least(interval, kind_minimum(bench::Kind::http)), clock::system());
  // The closure owns the target, TLS configuration, user agent and phase handles for as long as it
  // lives. The inner opener may borrow them by reference because run() uses it only while the
  // closure is executing.
  return start_probe(bench::Kind::http, key, std::move(description), "http-" + key, control,
                     [target = std::move(target), tls = *std::move(tls), user_agent = std::move(user_agent),
                      phases = std::move(phases)](const ProbeControl& c) {
                       http::run(target, c, phases, [&](const http::Target& t) {
                         return http::open_session(t, tls, user_agent);
                       });
                     });
}

}  // namespace tolvaran::probe
