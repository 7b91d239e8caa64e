// The speed check (named the content check in log lines and stored records): download and upload
// speeds against a public speed-test service, through a `Transfer` (the network side; the real
// one speaks HTTPS, tests script one), with the shared load phase raised while it runs so the
// probes' samples taken meanwhile are marked as taken under load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/probe/curl_cause.hpp"
#include "tolvaran/model/figures.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::probe::content {

// The engine word written into every result.
inline constexpr std::string_view engine = "cloudflare";

// An unexpected HTTP status, carried inside a transfer error.
struct HttpStatus {
  std::uint16_t status = 0;
  std::string text() const { return "answered " + std::to_string(status); }
  friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
};

// The one I/O error of a transfer.
struct TransferError {
  enum class Kind : std::uint8_t { os, not_found, unexpected_eof, invalid_data, other };
  Kind kind = Kind::other;
  int err = 0;  // the errno for `os`
  std::string text;
  std::optional<HttpStatus> status;
  std::optional<wire::CurlFailure> curl;  // a libcurl failure, classified by its code

  static TransferError os(int err);
  static TransferError answered(std::uint16_t status);
  friend bool operator==(const TransferError&, const TransferError&) = default;
};

// Why a stream or a round failed.
class Failure {
 public:
  enum class Kind : std::uint8_t { http, timeout, lookup, connect, reset, empty, other };
  constexpr Failure(Kind kind, std::uint16_t status = 0) : kind_(kind), status_(status) {}
  static Failure of(const TransferError& error);
  // "http-429", "timeout", "lookup", "connect", "reset", "empty", "other".
  std::string word() const;
  Kind kind() const { return kind_; }
  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  Kind kind_;
  std::uint16_t status_;
};

struct Sizing {
  std::optional<double> down_hint;  // Mbit/s
  std::optional<double> up_hint;    // Mbit/s
  std::uint64_t down_max = 8'000'000;
  std::uint64_t up_max = 2'000'000;
  std::uint64_t down_streams = 4;
  std::uint64_t up_rounds = 3;
  std::uint64_t up_streams = 2;
  double target_s = 1.5;
};

// The first request's times, ms.
struct RequestPhases {
  double connect = 0.0;
  double tls = 0.0;
  double server = 0.0;
  double total = 0.0;
  double dns_ms = 0.0;
  friend bool operator==(const RequestPhases&, const RequestPhases&) = default;
};

struct DownloadPhase {
  std::optional<double> mbps;
  std::vector<figures::StreamResult> streams;  // successful streams, in stream order
  std::uint64_t bytes = 0;
  std::optional<Failure> failure;  // the first failing stream's
};

struct UploadRound {
  std::optional<double> mbps;
  std::uint64_t bytes = 0;
  std::optional<Failure> failure;
};

struct UploadPhase {
  std::optional<double> median;
  std::vector<double> rounds;
  std::uint64_t bytes = 0;
  std::optional<Failure> failure;
};

struct ContentTest {
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  std::optional<RequestPhases> phases;
  std::string engine{content::engine};
  std::optional<wire::PublicAddr> trace;
  std::optional<std::string> failure;  // "down:{}" or "up:{}"
  std::uint64_t bytes = 0;
  double started = 0.0;
  double finished = 0.0;
  bool ok = false;
};

using Duration = std::chrono::nanoseconds;

struct Downloaded {
  std::uint64_t bytes = 0;
  Duration took{};
};
struct Uploaded {
  std::uint64_t bytes = 0;
  Duration to_open{};
  Duration to_send{};  // sending and getting the answer
};

// The network side of a check; shared by every stream thread, so safe to use from several at once.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual void warm_up(const std::string& url) = 0;
  virtual std::expected<Downloaded, TransferError> download(const std::string& url, Duration limit) = 0;
  virtual std::expected<Uploaded, TransferError> upload(const std::string& url, std::uint64_t bytes,
                                                        Duration limit) = 0;
  virtual std::expected<std::string, TransferError> fetch_text(const std::string& url, Duration limit,
                                                               std::size_t max_bytes) = 0;
  virtual std::optional<RequestPhases> first_request(const std::string& host, const std::string& path) = 0;
  virtual clock::Instant now() = 0;
};
using TransferRef = std::shared_ptr<Transfer>;

// The real transfer over HTTPS to the speed-test service: downloads, the warm-up and the trace
// page through libcurl (the sink client's settings: no signals, TLS 1.2 or later, the proxy from
// the environment; no redirects), the first request through the HTTP probe's timed fetch, and
// uploads over a TLS connection of its own (`timed_upload`). `user_agent` goes into every
// request; `ca_pem`, when given, is the only root to trust (tests pass their own authority).
// Made once and shared by every check. Defined with the platform's socket code.
TransferRef http_transfer(std::string user_agent, std::optional<std::string> ca_pem = std::nullopt);

// ---- uploads ----

// The host and path of an upload URL: "https://", then the host up to the first "/", then the
// path from there ("/" when there is none). The host may hold no "@" and no ":" (no user
// information, no port); the path must pass the HTTP probe's path rule.
struct HttpsParts {
  std::string host;
  std::string path;
  friend bool operator==(const HttpsParts&, const HttpsParts&) = default;
};
std::expected<HttpsParts, TransferError> https_parts(std::string_view url);

// One upload stream, its steps called in this order by `timed_upload`.
class UploadSession {
 public:
  virtual ~UploadSession() = default;
  virtual std::expected<void, TransferError> open() = 0;
  // Sends the request head and `bytes` zero bytes of body.
  virtual std::expected<void, TransferError> send(std::uint64_t bytes) = 0;
  // The first bytes of the answer (at most 1024, up to the first line's end).
  virtual std::expected<std::string, TransferError> status_line() = 0;
};

// Opens, sends `bytes` and reads the answer's status line, timed on `clocks`' monotonic clock:
// (bytes, time to open, time to send and get the answer). An answer without a status line is
// "not a status line"; a status outside 200..=299 an error carrying that status.
std::expected<Uploaded, TransferError> timed_upload(UploadSession& session, std::uint64_t bytes,
                                                    const clock::Source& clocks);

// Bytes per stream: the hint split over the streams for `target_s` seconds, between 500,000 and
// `max_bytes`; `max_bytes` without a usable hint.
std::uint64_t content_stream_bytes(std::optional<double> hint, std::uint64_t streams, std::uint64_t max_bytes,
                                   double target_s);

// (download hint, upload hint) from earlier checks, newest first: the larger of the newest and the
// 90th percentile of all.
std::pair<std::optional<double>, std::optional<double>> sizing_hint(std::span<const score::SpeedCheck> checks);

struct WindowPings {
  std::optional<double> idle_rtt;
  std::optional<double> loaded_rtt;
  std::optional<double> loaded_jitter;
  friend bool operator==(const WindowPings&, const WindowPings&) = default;
};
// Idle: the minute before `started`; loaded: from `started` up to `finished`.
WindowPings window_pings(std::span<const std::vector<Sample>> lists, double started, double finished);

struct RecordPhases {
  std::optional<double> dns_ms, connect_ms, tls_ms, wait_ms, ttfb_ms;
  friend bool operator==(const RecordPhases&, const RecordPhases&) = default;
};
// The phases as stored: dns always; the other four only when the connect stayed below 900 ms
// plus the allowance.
RecordPhases phases_for_record(const RequestPhases& phases, std::optional<double> allowance_ms);

DownloadPhase parallel_download(const TransferRef& transfer, const std::string& url, std::uint64_t streams,
                                Duration limit);
UploadRound upload_round(const TransferRef& transfer, const std::string& url, std::uint64_t streams,
                         std::uint64_t bytes, Duration limit);
UploadPhase upload_median(const TransferRef& transfer, const std::string& url, std::uint64_t bytes,
                          std::uint64_t streams, std::uint64_t rounds, Duration limit);

// One whole check against `host`. Never fails as a whole; leaves the load phase at 3.
ContentTest content_test_with(const TransferRef& transfer, const std::string& host, const Sizing& sizing,
                              const std::function<double()>& wall, std::atomic<std::uint8_t>& phase);

}  // namespace tolvaran::probe::content
