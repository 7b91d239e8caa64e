/*
 * Measures a connection's speed by timed HTTPS downloads and uploads and reports rates, request
 * phases, bytes and a failure word. The test runs in a fixed order: a first request, a warm-up,
 * one parallel download, several upload rounds, then a trace page. Each transfer phase runs its
 * streams on separate threads, turns their errors into Failure values and combines the good ones
 * into one rate. Stream sizes come from earlier speeds, so that a transfer lasts roughly the
 * target time. Helpers here also derive those hints and the idle and loaded ping figures.
 */
#include "tolvaran/core/probe/content.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/core/probe/reach.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/merged.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe::content {
namespace {

constexpr std::string_view log_target = "tolvaran_core::content";
constexpr std::uint64_t floor_bytes = 500'000;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// By the error's kind: step 3 of the classification.
Failure by_errno(int err) {
  switch (err) {
    case ETIMEDOUT:
    // A socket with a receive or send timeout reports its expiry as EAGAIN, hence a timeout.
    case EAGAIN:
      return Failure::Kind::timeout;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
    case EADDRNOTAVAIL:
      return Failure::Kind::connect;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return Failure::Kind::reset;
    default:
      return Failure::Kind::other;
  }
}

// One stream thread's outcome: a result, or the failure that counts for it.
using StreamOutcome = std::expected<figures::StreamResult, Failure>;

// Runs `streams` (at least one) unnamed threads and joins them in start order; a thread that
// ended without a result counts as `other`.
std::vector<StreamOutcome> run_streams(std::uint64_t streams, const std::function<StreamOutcome()>& body) {
  // Zero is raised to one, so the result is never empty.
  streams = std::max<std::uint64_t>(streams, 1);
  std::vector<std::future<StreamOutcome>> running;
  running.reserve(streams);
  for (std::uint64_t i = 0; i < streams; ++i) {
    try {
      running.push_back(std::async(std::launch::async, body));
    } catch (const std::system_error&) {
      // The empty future keeps the slot, so there is one outcome per requested stream, in start
      // order.
      running.emplace_back();  // no thread: counts as a stream that ended abnormally
    }
  }
  std::vector<StreamOutcome> out;
  for (auto& f : running) {
    if (!f.valid()) {
      out.emplace_back(std::unexpected(Failure(Failure::Kind::other)));
      continue;
    }
    try {
      // Waits for the thread and rethrows whatever its body threw, which the handler below turns
      // into an outcome.
      out.push_back(f.get());
    } catch (...) {
      out.emplace_back(std::unexpected(Failure(Failure::Kind::other)));
    }
  }
  return out;
}

}  // namespace

TransferError TransferError::os(int err) { return TransferError{Kind::os, err, os_error(err), {}, {}}; }

// The kind stays `other`; it is the status field that lets Failure::of report the HTTP code.
TransferError TransferError::answered(std::uint16_t status) {
  const HttpStatus s{status};
  return TransferError{Kind::other, 0, s.text(), s, {}};
}

// The most specific evidence wins: an HTTP status first, then curl's cause, then the error's own
// kind. An answered 503 therefore becomes "http-503", although its kind is `other`.
Failure Failure::of(const TransferError& error) {
  if (error.status) return Failure(Kind::http, error.status->status);
  if (error.curl) {
    switch (error.curl->cause) {
      case wire::CurlCause::lookup:
        return Kind::lookup;
      case wire::CurlCause::timeout:
        return Kind::timeout;
      case wire::CurlCause::connect:
        return Kind::connect;
      case wire::CurlCause::reset:
        return Kind::reset;
      case wire::CurlCause::os:
        return by_errno(error.curl->os_errno);
      case wire::CurlCause::tls:
      case wire::CurlCause::other:
        return Kind::other;
    }
  }
  switch (error.kind) {
    case TransferError::Kind::os:
      return by_errno(error.err);
    case TransferError::Kind::not_found:
      return Kind::lookup;
    case TransferError::Kind::unexpected_eof:
      return Kind::reset;
    case TransferError::Kind::invalid_data:
    case TransferError::Kind::other:
      break;
  }
  return Kind::other;
}

std::string Failure::word() const {
  switch (kind_) {
    case Kind::http:
      return "http-" + std::to_string(status_);
    case Kind::timeout:
      return "timeout";
    case Kind::lookup:
      return "lookup";
    case Kind::connect:
      return "connect";
    case Kind::reset:
      return "reset";
    case Kind::empty:
      return "empty";
    case Kind::other:
      break;
  }
  return "other";
}

std::uint64_t content_stream_bytes(std::optional<double> hint, std::uint64_t streams, std::uint64_t max_bytes,
                                   double target_s) {
  // Without a usable hint the maximum is returned as it is, with no floor applied. The negated
  // comparison also catches a NaN target.
  if (!hint || !std::isfinite(*hint) || *hint <= 0.0 || !(target_s > 0.0)) return max_bytes;
  // Megabits per second are split over the streams, turned into megabytes and multiplied by the
  // target time. A hint of 100 with 4 streams and 2 s gives 100 / 4 * 0.125 * 2 * 1e6 = 6,250,000
  // bytes for each stream.
  const double size = *hint / static_cast<double>(std::max<std::uint64_t>(streams, 1)) * 0.125 * target_s * 1e6;
  std::uint64_t bytes = 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it saturates instead.
  if (size >= 18446744073709551616.0) bytes = std::numeric_limits<std::uint64_t>::max();
  else if (size > 0.0) bytes = static_cast<std::uint64_t>(size);
  // The upper bound is lifted to the floor because clamp needs low <= high. A maximum of 100,000
  // thus still gives 500,000.
  return std::clamp(bytes, floor_bytes, std::max(max_bytes, floor_bytes));
}

namespace {
std::optional<double> hint_of(std::vector<double> speeds) {
  if (speeds.empty()) return std::nullopt;
  // The first element is taken as the newest, so it has to be read before the sort moves it.
  const double newest = speeds.front();
  std::sort(speeds.begin(), speeds.end());
  const double p90 = nearest_rank(speeds, 0.9);
  // One slow recent check does not shrink the hint: a newest speed of 50 with a 90th percentile of
  // 100 gives 100.
  return std::isnan(p90) ? newest : std::max(newest, p90);
}
}  // namespace

// Expects the checks newest first. Checks without an upload speed are skipped, so the newest
// upload may come from an older check than the newest download.
std::pair<std::optional<double>, std::optional<double>> sizing_hint(std::span<const score::SpeedCheck> checks) {
  std::vector<double> down, up;
  for (const auto& c : checks) {
    down.push_back(c.down_mbps);
    if (c.up_mbps) up.push_back(*c.up_mbps);
  }
  return {hint_of(std::move(down)), hint_of(std::move(up))};
}

WindowPings window_pings(std::span<const std::vector<Sample>> lists, double started, double finished) {
  std::vector<std::vector<Sample>> idle, loaded;
  for (const auto& list : lists) {
    auto& i = idle.emplace_back();
    auto& l = loaded.emplace_back();
    for (const Sample& s : list) {
      // Both windows are half-open and do not overlap. With started 1000 and finished 1015,
      // samples from 940 up to but not including 1000 are idle, 1000 is already loaded, and 1015
      // belongs to neither.
      if (started - 60.0 <= s.at && s.at < started) i.push_back(s);
      if (started <= s.at && s.at < finished) l.push_back(s);
    }
  }
  const Stats is = merged::merged_stats(idle);
  const Stats ls = merged::merged_stats(loaded);
  WindowPings w;
  // With no samples in a window its figures stay unset rather than becoming zero.
  if (is.count > 0) w.idle_rtt = is.p50;
  if (ls.count > 0) {
    w.loaded_rtt = ls.p50;
    w.loaded_jitter = ls.jitter;
  }
  return w;
}

// A connect time at or over the limit drops every phase except DNS, since the later figures would
// include or follow that slow connect. With an allowance of 200 the limit is 1100, and a connect
// of exactly 1100 is dropped.
RecordPhases phases_for_record(const RequestPhases& phases, std::optional<double> allowance_ms) {
  RecordPhases r;
  r.dns_ms = round_half_even(1, phases.dns_ms);
  const double limit = 900.0 + allowance_ms.value_or(0.0);
  if (phases.connect < limit) {
    r.connect_ms = round_half_even(1, phases.connect);
    r.tls_ms = round_half_even(1, phases.tls);
    r.wait_ms = round_half_even(1, phases.server);
    r.ttfb_ms = round_half_even(1, phases.total);
  }
  return r;
}

// The rate comes from the streams that succeeded, so one failed stream is recorded without voiding
// the phase.
DownloadPhase parallel_download(const TransferRef& transfer, const std::string& url, std::uint64_t streams,
                                Duration limit) {
  // One origin shared by all threads puts their start and end times on the same timeline, which
  // the aggregate rate needs.
  const clock::Instant t0 = transfer->now();
  const auto outcomes = run_streams(streams, [transfer, url, limit, t0]() -> StreamOutcome {
    const clock::Instant start = transfer->now();
    auto got = transfer->download(url, limit);
    if (!got) return std::unexpected(Failure::of(got.error()));
    if (got->bytes == 0) return std::unexpected(Failure(Failure::Kind::empty));
    const double started = std::max(0.0, seconds(start - t0));
    return figures::StreamResult{got->bytes, started, started + seconds(got->took)};
  });
  DownloadPhase out;
  for (const auto& o : outcomes) {
    if (!o) {
      // Keeps the first failure in start order, which need not be the earliest in time.
      if (!out.failure) out.failure = o.error();
      continue;
    }
    out.streams.push_back(*o);
    out.bytes += o->bytes;
  }
  out.mbps = figures::aggregate_mbps(out.streams);
  return out;
}

// Stricter than the download: a single failed stream leaves the round without a rate, though the
// bytes of the good streams still count.
UploadRound upload_round(const TransferRef& transfer, const std::string& url, std::uint64_t streams,
                         std::uint64_t bytes, Duration limit) {
  const clock::Instant t0 = transfer->now();
  const auto outcomes = run_streams(streams, [transfer, url, bytes, limit, t0]() -> StreamOutcome {
    const clock::Instant start = transfer->now();
    auto sent = transfer->upload(url, bytes, limit);
    if (!sent) return std::unexpected(Failure::of(sent.error()));
    if (sent->bytes == 0) return std::unexpected(Failure(Failure::Kind::empty));
    // Opening time is left out of the window. A stream that starts 0.1 s after the origin, opens
    // in 0.2 s and sends for 3 s spans 0.3 to 3.3 s.
    const double started = std::max(0.0, seconds(start - t0)) + seconds(sent->to_open);
    return figures::StreamResult{sent->bytes, started, started + seconds(sent->to_send)};
  });
  UploadRound out;
  std::vector<figures::StreamResult> good;
  for (const auto& o : outcomes) {
    if (!o) {
      if (!out.failure) out.failure = o.error();
      continue;
    }
    good.push_back(*o);
    out.bytes += o->bytes;
  }
  if (!out.failure) out.mbps = figures::aggregate_mbps(good);
  return out;
}

UploadPhase upload_median(const TransferRef& transfer, const std::string& url, std::uint64_t bytes,
                          std::uint64_t streams, std::uint64_t rounds, Duration limit) {
  UploadPhase out;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const UploadRound round = upload_round(transfer, url, streams, bytes, limit);
    // Added before the rate is checked, so a failed round's traffic is still counted.
    out.bytes += round.bytes;
    if (!round.mbps) {
      out.failure = round.failure.value_or(Failure(Failure::Kind::other));
      break;
    }
    out.rounds.push_back(*round.mbps);
  }
  // Needs three good rounds. If the fourth of five fails, the result carries both a median of
  // three and a failure.
  if (out.rounds.size() >= 3) out.median = figures::median_of(out.rounds);
  return out;
}

std::expected<HttpsParts, TransferError> https_parts(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::unexpected(TransferError{TransferError::Kind::other, 0, "an upload goes to an https URL", {}, {}});
  const std::string_view rest = url.substr(scheme.size());
  // With no slash the host runs to the end and the path becomes "/".
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash < rest.size() ? rest.substr(slash) : std::string_view("/");
  // Refusing '@' and ':' keeps user info and port numbers out of the host.
  if (host.empty() || host.find_first_of("@:") != std::string_view::npos || http::valid_path(path)) {
    return std::unexpected(TransferError{TransferError::Kind::other, 0, "an upload URL is https://host/path", {}, {}});
  }
  return HttpsParts{std::string(host), std::string(path)};
}

// The session must be opened, sent to and read in this order. The send time runs until the status
// line has arrived, so it covers the server's receipt of the data and not just the local writes.
// An answer outside 200 to 299 is an error carrying its status.
std::expected<Uploaded, TransferError> timed_upload(UploadSession& session, std::uint64_t bytes,
                                                    const clock::Source& clocks) {
  const clock::Instant t0 = clocks.mono();
  TOLVARAN_TRY(session.open());
  const clock::Instant t1 = clocks.mono();
  TOLVARAN_TRY(session.send(bytes));
  const std::string answer = TOLVARAN_TRY(session.status_line());
  const clock::Instant t2 = clocks.mono();
  const std::optional<int> status = http::parse_status(answer);
  if (!status) return std::unexpected(TransferError{TransferError::Kind::invalid_data, 0, "not a status line", {}, {}});
  if (*status < 200 || *status > 299) return std::unexpected(TransferError::answered(static_cast<std::uint16_t>(*status)));
  return Uploaded{bytes, std::max(Duration::zero(), t1 - t0), std::max(Duration::zero(), t2 - t1)};
}

// The phase number is stored before each stage, 0 to 3, so another thread can follow progress.
ContentTest content_test_with(const TransferRef& transfer, const std::string& host, const Sizing& sizing,
                              const std::function<double()>& wall, std::atomic<std::uint8_t>& phase) {
  auto log = log::get(log_target);
  using namespace std::chrono_literals;
  ContentTest out;
  phase.store(0);
  out.started = wall();
  const std::string base = "https://" + host;
  out.phases = transfer->first_request(host, "/__down?bytes=1024");
  transfer->warm_up(base + "/__down?bytes=1024");

  // This is the size per stream; the whole download asks for it once for each stream.
  const std::uint64_t down_bytes =
      content_stream_bytes(sizing.down_hint, sizing.down_streams, sizing.down_max, sizing.target_s);
  phase.store(1);
  const DownloadPhase down =
      parallel_download(transfer, base + "/__down?bytes=" + std::to_string(down_bytes), sizing.down_streams, 30s);
  log->debug("content check download: {} B x {} streams (hint {} Mbps)", down_bytes, sizing.down_streams,
             log::optional_text(sizing.down_hint));
  for (std::size_t i = 0; i < down.streams.size(); ++i) {
    log->debug("content check stream {}: {} bytes, {:.3f}-{:.3f} s", i, down.streams[i].bytes,
               down.streams[i].started, down.streams[i].ended);
  }

  const std::uint64_t up_bytes = content_stream_bytes(sizing.up_hint, sizing.up_streams, sizing.up_max, sizing.target_s);
  phase.store(2);
  const UploadPhase up = upload_median(transfer, base + "/__up", up_bytes, sizing.up_streams, sizing.up_rounds, 30s);
  std::string speeds;
  for (const double r : up.rounds) speeds += (speeds.empty() ? "" : " ") + fmt::format("{:.1f}", r);
  log->debug("content check uploads: {} Mbps, median {}", speeds, log::optional_text(up.median));

  phase.store(3);
  // A missing page only leaves the trace unset; it affects neither the failure nor the ok flag.
  if (auto page = transfer->fetch_text(base + "/cdn-cgi/trace", 8s, 4096)) out.trace = trace::parse_trace(*page);

  if (down.mbps) out.down_mbps = round_half_even(1, *down.mbps);
  if (up.median) out.up_mbps = round_half_even(1, *up.median);
  out.finished = wall();
  // A download failure hides an upload one; the prefix tells which side it came from.
  if (down.failure) out.failure = "down:" + down.failure->word();
  else if (up.failure) out.failure = "up:" + up.failure->word();
  // Only the measured transfers count, not the first request, the warm-up or the trace page.
  out.bytes = down.bytes + up.bytes;
  // Success depends on the download rate alone, so a test can be ok and still carry a failure.
  out.ok = down.mbps.has_value();
  return out;
}

}  // namespace tolvaran::probe::content
