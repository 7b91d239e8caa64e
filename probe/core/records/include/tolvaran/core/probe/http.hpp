// The HTTP probe: one small HTTPS fetch per turn (60 s at the least), timed in three phases: the
// TCP connect, the TLS handshake, and the wait from the sent request to the first byte of the
// answer. Their sum is the instrument's sample; each phase also goes into a series of its own.
// A failed exchange, a status outside 200..=299 or a connect judged retransmitted is a loss.
//
// The timing works over a small seam, `Session` (connect, tls, send, first byte, status line), so
// its rules run in unit tests on a ManualSource with a scripted session. `valid_path` is shared
// with the probe plan and the speed check.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/probe/retransmits.hpp"

namespace tolvaran::probe::http {

// None when `path` may be fetched, else the reason it may not: it starts with "/", is at most
// 256 bytes and holds no white space (Unicode's) and no control character (U+0000 to U+001F,
// U+007F to U+009F).
std::optional<std::string_view> valid_path(std::string_view path);

// The status code of a status line: only the first 1024 bytes count, the first "\r\n" must lie
// within them, the line before it must be UTF-8 and read "HTTP/1.1" or "HTTP/1.0", a single space,
// three digits from 100 to 599, then optionally a space and a reason. Anything else: none.
std::optional<int> parse_status(std::string_view bytes);

// One successful exchange, in milliseconds. The time spent writing the request and reading the
// status line is in none of them.
struct Phases {
  double connect = 0.0;
  double tls = 0.0;
  double server = 0.0;  // from the sent request to the first byte
  double total = 0.0;   // connect + tls + server
  friend bool operator==(const Phases&, const Phases&) = default;
};

// Why one step of an exchange failed, as a sentence fragment.
struct SessionError {
  std::string text;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// One exchange, its steps called in this order by `sample`.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::expected<void, SessionError> connect() = 0;
  virtual std::expected<void, SessionError> tls() = 0;
  virtual std::expected<void, SessionError> send() = 0;
  virtual std::expected<void, SessionError> first_byte() = 0;
  // The bytes that hold the status line (at most 1024 of them).
  virtual std::expected<std::string, SessionError> status_line() = 0;
};

// Times one exchange on `clocks`' monotonic clock. Any failed step, a status line that does not
// read or a status outside 200..=299 gives none; the failure's detail is dropped.
std::optional<Phases> sample(Session& session, const clock::Source& clocks);

// What one turn adds: a reply with its rounded phases, or a loss (no value).
struct Verdict {
  std::optional<Phases> reply;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The turn's sample from a fetch's result at wall time `wall`: a failed fetch is a loss; else each
// phase and the total (by itself) are rounded to 2 decimals half to even, and the rounded connect
// judged by `history`: a reply, a loss, or nothing at all (no baseline for a slow connect).
std::optional<Verdict> record(Retransmits& history, const std::optional<Phases>& fetched, double wall);

// The three phase series of one HTTP instrument, each with a window of 1830 s; the daemon makes
// them, hands them to the probe and clears them when it needs to.
struct PhaseSeries {
  SeriesRef connect;
  SeriesRef tls;
  SeriesRef first_byte;

  static PhaseSeries make();
  // Empties all three, each under its own lock.
  void clear() const;
};

// Adds a turn's verdict at wall time `wall`: a reply goes to the instrument's series (its total)
// and to each phase series, loaded when the control's phase is not 0; a loss only to the
// instrument's series.
void add_verdict(const ProbeControl& control, const PhaseSeries& phases, const Verdict& verdict, double wall);

// What one HTTP instrument fetches: `host` is the TLS server name and the Host header, `address`
// the address (already resolved by the caller) to connect to.
struct Target {
  std::string host;
  std::string path = "/";
  std::uint16_t port = 443;
  platform::IpAddr address;
};

// The TLS client configuration shared by every exchange of a probe: TLS 1.2 and 1.3, the server's
// certificate checked against the system's roots (or only against `ca_pem` when one is given) and
// its name against the host, no client certificate, ALPN "http/1.1", no session resumption so
// every exchange makes a full handshake.
class TlsConfig;
using TlsConfigRef = std::shared_ptr<const TlsConfig>;
// The error carries the TLS library's text.
std::expected<TlsConfigRef, ProbeError> platform_tls(const std::optional<std::string>& ca_pem = std::nullopt);

// A real exchange over a new TCP connection and a full handshake (connect 3 s, then reads and
// writes 5 s each); the request is a GET with "Connection: close". Defined with the platform's
// socket code.
std::unique_ptr<Session> open_session(const Target& target, TlsConfigRef tls, std::string user_agent);

using SessionOpener = std::function<std::unique_ptr<Session>(const Target& target)>;

// One exchange through a new real session, timed on the system's monotonic clock.
std::optional<Phases> fetch(const Target& target, const TlsConfigRef& tls, const std::string& user_agent);

// The probe loop: a fetch per turn at the control's interval until stopped. Every failure is a
// loss; the probe is never blocked and writes no log lines.
void run(const Target& target, const ProbeControl& control, const PhaseSeries& phases, const SessionOpener& open);

}  // namespace tolvaran::probe::http

namespace tolvaran::probe {

// Starts an HTTP probe on a thread named http-<key> (60 s at the least), described as
// "https://host:port/path". Fails, and starts nothing, when the TLS configuration cannot be made.
std::expected<ProbeHandle, ProbeError> spawn_http(std::string key, http::Target target, std::string user_agent,
                                                  double interval, SeriesRef series, LoadPhase phase,
                                                  http::PhaseSeries phases,
                                                  const std::optional<std::string>& ca_pem = std::nullopt);

}  // namespace tolvaran::probe
