// The speed check's HTTPS transfer: libcurl for downloads and fetches, a GnuTLS connection of
// our own for each upload stream.
#include "tolvaran/core/wire/https_transfer.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "tolvaran/core/platform/linux/tls_stream.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::probe::content {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t piece_bytes = 262'144;  // body pieces, up and down
// The most bytes of an answer that status_line gathers while it looks for the end of the first
// line.
constexpr std::size_t answer_cap = 1024;
constexpr std::size_t answer_read = 256;
constexpr std::uint16_t https_port = 443;
// Connecting may use at most this much of the time left, so a dead address fails before a long
// deadline does.
constexpr std::chrono::seconds connect_cap{3};

// Every upload's body comes from here: zeros, never written.
const char zeros[piece_bytes] = {};

TransferError error_of(TransferError::Kind kind, std::string text) {
  return TransferError{kind, 0, std::move(text), {}, {}};
}

// Carries ETIMEDOUT as an os error, so a passed deadline looks to callers like a socket timeout.
TransferError timed_out(std::string text) { return TransferError{TransferError::Kind::os, ETIMEDOUT, std::move(text), {}, {}}; }

// Counts the body without keeping it. Returning the full size tells libcurl that the piece was
// accepted; a smaller number would abort the transfer.
std::size_t count_body(char*, std::size_t size, std::size_t n, void* data) {
  *static_cast<std::uint64_t*>(data) += size * n;
  return size * n;
}

// The first bytes of a body, up to a cap; past it the transfer is stopped.
struct CappedText {
  std::string text;
  std::size_t max = 0;
  bool stopped = false;
};

// Keeps what still fits and aborts on the first byte past the cap. With a cap of 10 and 8 bytes
// held, a piece of 5 adds 2 and returns 0. A body that ends exactly at the cap is not marked as
// stopped.
std::size_t keep_body(char* chunk, std::size_t size, std::size_t n, void* data) {
  auto* out = static_cast<CappedText*>(data);
  const std::size_t len = size * n;
  // The text never grows past max, so this subtraction cannot wrap.
  const std::size_t take = std::min(len, out->max - out->text.size());
  out->text.append(chunk, take);
  if (take < len) {
    out->stopped = true;
    return 0;  // anything past the cap is not read
  }
  return len;
}

// Rounds up so that a short limit does not become zero: 0.4 ms gives 1 ms. libcurl reads a timeout
// of zero as no timeout.
std::chrono::milliseconds whole_ms(Duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

// The first IPv4 address of an answer, else its first.
std::optional<platform::IpAddr> preferred(const std::vector<platform::IpAddr>& addresses) {
  const auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const platform::IpAddr& a) { return a.is_v4(); });
  if (v4 != addresses.end()) return *v4;
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

}  // namespace

// ---- RealUpload ----

RealUpload::RealUpload(HttpsParts parts, http::TlsConfigRef tls, std::string user_agent, clock::Instant deadline,
                       dns::Lookup lookup)
    : parts_(std::move(parts)),
      tls_(std::move(tls)),
      user_agent_(std::move(user_agent)),
      deadline_(deadline),
      lookup_(std::move(lookup)) {}

// The deadline is fixed here, so connecting, sending and waiting for the answer all share one
// limit. A bad URL fails before anything is opened.
std::expected<std::unique_ptr<RealUpload>, TransferError> RealUpload::make(std::string_view url, http::TlsConfigRef tls,
                                                                           std::string user_agent, Duration limit,
                                                                           dns::Lookup lookup) {
  HttpsParts parts = TOLVARAN_TRY(https_parts(url));
  return std::unique_ptr<RealUpload>(new RealUpload(std::move(parts), std::move(tls), std::move(user_agent),
                                                    clock::Mono::now() + limit, std::move(lookup)));
}

// The close-notify needs the descriptor, so the stream is dropped here, before the members are
// destroyed.
RealUpload::~RealUpload() { drop_tls(); }

// Leaves an empty stream behind, so calling it again does nothing. Without a socket the stream is
// discarded without a close-notify.
void RealUpload::drop_tls() {
  if (!stream_) return;
  if (socket_) stream_.close();  // writes the close-notify once
  stream_ = platform::tls::Stream();
}

// A success is always more than zero, so callers can pass it on as a time limit.
std::expected<Duration, TransferError> RealUpload::remaining() const {
  const Duration left = deadline_ - clock::Mono::now();
  if (left <= Duration::zero()) return std::unexpected(timed_out("upload deadline"));
  return left;
}

// Turns a failed stream call into a TransferError. Call it right after the failure, because it
// reads the stream's last socket errno. That errno comes before the TLS code, as it names the
// actual cause.
TransferError RealUpload::io_failure(int code) {
  const int err = stream_.last_socket_errno();
  if (err != 0) {
    // The deadline passing while the socket waited is the deadline's failure, whatever the step.
    if (err == ETIMEDOUT && !remaining()) return timed_out("upload deadline");
    // A socket time limit passing shows as EAGAIN.
    return TransferError::os(err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err);
  }
  switch (code) {
    case 0:  // a close-notify where more was due
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
      return error_of(TransferError::Kind::unexpected_eof, "the server closed the connection");
    case GNUTLS_E_AGAIN:
    case GNUTLS_E_INTERRUPTED:
      return TransferError::os(ETIMEDOUT);
    default:
      return error_of(TransferError::Kind::other, stream_.error_text("the TLS exchange failed", code));
  }
}

// Looks up the host, connects, then runs the TLS handshake. The new socket is kept in a local
// until its limits are set and the host name is checked, so a failure up to that point leaves any
// earlier connection as it was.
std::expected<void, TransferError> RealUpload::open() {
  Duration left = TOLVARAN_TRY(remaining());
  auto found = lookup_(parts_.host);
  if (!found) return std::unexpected(error_of(TransferError::Kind::not_found, std::move(found).error().text));
  const std::optional<platform::IpAddr> address = preferred(*found);
  if (!address) return std::unexpected(error_of(TransferError::Kind::not_found, "no address"));

  auto fd = platform::tls::connect_tcp(platform::SocketAddr{*address, https_port}, std::min<Duration>(left, connect_cap));
  if (!fd) return std::unexpected(TransferError::os(fd.error()));
  // Connecting used some of the time, so the socket limits are set from what is left now.
  left = TOLVARAN_TRY(remaining());
  if (!platform::tls::set_io_limits(fd->get(), left, left)) return std::unexpected(TransferError::os(errno));

  // A host given as an IP address skips the check, which is for DNS names.
  const auto literal = platform::IpAddr::parse(parts_.host);
  if (!literal && !platform::tls::valid_dns_name(parts_.host)) {
    return std::unexpected(error_of(TransferError::Kind::other, "invalid dns name"));
  }
  // The old stream writes its close-notify to the old descriptor, so it must go before socket_ is
  // replaced.
  drop_tls();
  socket_ = *std::move(fd);
  // The stream gets only the descriptor's number; socket_ keeps the ownership and must outlive it.
  auto stream = platform::tls::Stream::client(*tls_, parts_.host, socket_.get());
  if (!stream) return std::unexpected(error_of(TransferError::Kind::other, std::move(stream).error()));
  stream_ = *std::move(stream);
  // Set before the handshake so that the handshake is bound by the deadline too.
  stream_.set_deadline(deadline_);
  if (const int rv = stream_.handshake(); rv != 0) return std::unexpected(io_failure(rv));
  return {};
}

std::expected<void, TransferError> RealUpload::write_all(const char* data, std::size_t len) {
  if (const int rv = stream_.write_all(data, len); rv != 0) return std::unexpected(io_failure(rv));
  return {};
}

// Sends the header and then exactly as many zero bytes as Content-Length promises. A request for
// 600,000 bytes goes out as two pieces of 262,144 and one of 75,712. Needs a successful open
// first.
std::expected<void, TransferError> RealUpload::send(std::uint64_t bytes) {
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      parts_.path, parts_.host, user_agent_, bytes);
  if (!stream_ || !socket_) return std::unexpected(error_of(TransferError::Kind::other, "not connected"));
  TOLVARAN_TRY(write_all(head.data(), head.size()));
  for (std::uint64_t left = bytes; left > 0;) {
    // Checked before each piece, so a long upload stops soon after the deadline even when every
    // single write succeeds.
    TOLVARAN_TRY(remaining());
    // The minimum is taken in 64 bits before narrowing, so a very large count is not cut short.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_bytes));
    TOLVARAN_TRY(write_all(zeros, piece));
    left -= piece;
  }
  return {};  // nothing is held back: each write went to the socket
}

// Returns the raw start of the answer once it holds a line end or reaches the cap. The text may
// run on into the headers or lack a line end, so the caller has to parse it with care.
std::expected<std::string, TransferError> RealUpload::status_line() {
  const Duration left = TOLVARAN_TRY(remaining());
  if (!stream_ || !socket_) return std::unexpected(error_of(TransferError::Kind::other, "not connected"));
  // The limits set in open date from before the upload, when more time was left.
  if (!platform::tls::set_io_limits(socket_.get(), left, left)) return std::unexpected(TransferError::os(errno));
  std::string answer;
  char chunk[answer_read];
  for (;;) {
    if ((answer.size() >= 2 && answer.find("\r\n") != std::string::npos) || answer.size() >= answer_cap) return answer;
    // The check above guarantees room for at least one byte. With 1000 bytes held, this asks for
    // no more than 24.
    const long got = stream_.read(chunk, std::min(answer_cap - answer.size(), answer_read));
    // Zero is the peer's close-notify, which io_failure reports as an early end when no socket
    // error is set.
    if (got <= 0) {
      TransferError e = io_failure(static_cast<int>(got));
      if (e.kind == TransferError::Kind::unexpected_eof) e.text = "closed before an answer";
      return std::unexpected(std::move(e));
    }
    answer.append(chunk, static_cast<std::size_t>(got));
  }
}

// ---- HttpTransfer ----

struct HttpTransfer::Performed {
  long status = 0;
};

// The settings are filled once and applied to each request by get; only the time limit and error
// buffer change between requests.
HttpTransfer::HttpTransfer(std::string user_agent, std::optional<std::string> ca_pem)
    : user_agent_(std::move(user_agent)), ca_pem_(std::move(ca_pem)) {
  curl::global_init();
  setup_.user_agent = user_agent_;
  setup_.root_ca_pem = ca_pem_.value_or("");
  setup_.proxy = curl::environment_proxy();
  setup_.protocols = "https";
}

// Runs one GET on a pooled handle. Only transport failures are errors here: any HTTP status comes
// back as a success for the caller to judge. The handle returns to the pool on failure as well.
std::expected<HttpTransfer::Performed, TransferError> HttpTransfer::get(const std::string& url, Duration limit,
                                                                        curl_write_callback write, void* data) {
  curl::Easy easy = pool_.take();
  if (!easy) return std::unexpected(error_of(TransferError::Kind::other, "could not start an HTTP request"));
  CURL* c = easy.get();
  // Starts empty so that a failure without a detailed message can fall back to libcurl's general
  // text.
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (auto refused = curl::configure(c, setup_, whole_ms(limit), errbuf)) {
    pool_.give_back(std::move(easy));
    return std::unexpected(error_of(TransferError::Kind::other, std::move(*refused)));
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(piece_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, data);
  const CURLcode code = curl_easy_perform(c);
  Performed done;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &done.status);
  std::optional<TransferError> failed;
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_off_t lookup_us = 0;
    // These details belong to the transfer just made, so they are read before the handle goes back
    // to the pool for another request.
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
    failed = TransferError{TransferError::Kind::other, 0, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code),
                           {}, wire::classify_curl(code, os_errno, lookup_us)};
  }
  pool_.give_back(std::move(easy));
  if (failed) return std::unexpected(std::move(*failed));
  return done;
}

// The result is ignored, so a failed warm-up does not stop what follows.
void HttpTransfer::warm_up(const std::string& url) { (void)download(url, 10s); }

// The time runs from before the request until the body has ended, so connection setup is included.
// Only body bytes as delivered to the callback are counted.
std::expected<Downloaded, TransferError> HttpTransfer::download(const std::string& url, Duration limit) {
  const clock::Instant start = now();
  std::uint64_t counted = 0;
  const Performed done = TOLVARAN_TRY(get(url, limit, count_body, &counted));
  if (done.status < 200 || done.status > 299) {
    // Clamped before narrowing, so an odd status cannot wrap round: 65,536 becomes 65,535 instead
    // of 0.
    return std::unexpected(TransferError::answered(static_cast<std::uint16_t>(std::clamp(done.status, 0L, 65535L))));
  }
  return Downloaded{counted, now() - start};
}

// Returns at most max_bytes of the body, before any UTF-8 repair. The status is not consulted, so
// an error page's body comes back as text.
std::expected<std::string, TransferError> HttpTransfer::fetch_text(const std::string& url, Duration limit,
                                                                   std::size_t max_bytes) {
  CappedText body;
  body.max = max_bytes;
  auto done = get(url, limit, keep_body, &body);
  // Stopping at the cap shows as libcurl's write error: the first bytes are the answer.
  if (!done && !body.stopped) return std::unexpected(std::move(done).error());
  // The cap can fall in the middle of a character, which leaves invalid UTF-8 at the end.
  return utf8::lossy(body.text);
}

// Times the lookup itself and passes the address to fetch, so the total covers the request without
// the lookup. Any step that fails gives no result.
std::optional<RequestPhases> HttpTransfer::first_request(const std::string& host, const std::string& path) {
  const clock::Instant start = now();
  const auto found = dns::system_lookup(host);
  if (!found) return std::nullopt;
  const double dns_ms = std::chrono::duration<double, std::milli>(now() - start).count();
  const std::optional<platform::IpAddr> address = preferred(*found);
  if (!address) return std::nullopt;
  const auto config = tls();
  if (!config) return std::nullopt;
  const auto phases = http::fetch(http::Target{host, path, https_port, *address}, *config, user_agent_);
  if (!phases) return std::nullopt;
  return RequestPhases{phases->connect, phases->tls, phases->server, phases->total, dns_ms};
}

// Makes the TLS configuration on first use and shares it afterwards. The lock is not held while it
// is being made, so two threads may each build one, but both return the one stored first. A
// failure is not stored, and the next call tries again.
std::expected<http::TlsConfigRef, TransferError> HttpTransfer::tls() {
  {
    std::lock_guard lock(tls_mutex_);
    if (tls_) return tls_;
  }
  auto made = http::platform_tls(ca_pem_);
  if (!made) return std::unexpected(error_of(TransferError::Kind::other, std::move(made).error().text));
  std::lock_guard lock(tls_mutex_);
  if (!tls_) tls_ = *std::move(made);  // a configuration made meanwhile by another thread wins
  return tls_;
}

// Each upload gets its own session and connection. The limit starts once the TLS configuration is
// ready, so making that does not shorten the upload.
std::expected<Uploaded, TransferError> HttpTransfer::upload(const std::string& url, std::uint64_t bytes,
                                                            Duration limit) {
  http::TlsConfigRef config = TOLVARAN_TRY(tls());
  std::unique_ptr<RealUpload> session = TOLVARAN_TRY(RealUpload::make(url, std::move(config), user_agent_, limit));
  return timed_upload(*session, bytes, clock::system());
}

clock::Instant HttpTransfer::now() { return clock::Mono::now(); }

TransferRef http_transfer(std::string user_agent, std::optional<std::string> ca_pem) {
  return std::make_shared<HttpTransfer>(std::move(user_agent), std::move(ca_pem));
}

}  // namespace tolvaran::probe::content
