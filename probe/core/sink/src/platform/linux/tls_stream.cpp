// TCP connects and GnuTLS sessions over our own socket transport under the agent's own TLS
// connections.
#include "tolvaran/core/platform/linux/tls_stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/deadline.hpp"
#include "tolvaran/core/platform/linux/sockaddr.hpp"

namespace tolvaran::probe::http {

TlsConfig::~TlsConfig() {
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

}  // namespace tolvaran::probe::http

namespace tolvaran::platform::tls {
namespace {

using Socket = Stream::Socket;

// TLS 1.2 and 1.3 only, the library's usual choice within them.
constexpr const char* server_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// A session that keeps asking to be called again without the socket failing (a warning alert, a
// message after the handshake) gets this many more calls; each of them reads the socket, so the
// socket's limits or the deadline bound them too.
constexpr int retry_cap = 32;

// Under a deadline: waits until the socket is ready for `events` (true), or fails with ETIMEDOUT
// or the poll's errno (false, the errno in `s`). Without one the socket's own limits bound the
// call that follows.
bool ready(Socket* s, short events) {
  if (!s->deadline) return true;
  const auto revents = wait_ready(s->fd, events, *s->deadline);
  if (revents && *revents != 0) return true;
  s->last_errno = revents ? ETIMEDOUT : revents.error();
  return false;
}

ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
  auto* s = static_cast<Socket*>(ptr);
  s->last_errno = 0;
  for (;;) {
    if (!ready(s, POLLOUT)) return -1;
    // Under a deadline a write takes what fits now and never blocks; the TLS library sends the
    // rest with the next call.
    const ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL | (s->deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) return n;
    if (errno == EINTR || (s->deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    s->last_errno = errno;
    return -1;
  }
}

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t len) {
  auto* s = static_cast<Socket*>(ptr);
  s->last_errno = 0;
  for (;;) {
    if (!ready(s, POLLIN)) return -1;
    const ssize_t n = ::recv(s->fd, data, len, s->deadline ? MSG_DONTWAIT : 0);
    if (n >= 0) return n;  // 0: the peer ended the stream
    if (errno == EINTR || (s->deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    s->last_errno = errno;
    return -1;
  }
}

// Whether data can be read within `ms` (and before the deadline): > 0 yes, 0 not in time, -1 a
// failed poll.
int pull_timeout(gnutls_transport_ptr_t ptr, unsigned int ms) {
  auto* s = static_cast<Socket*>(ptr);
  clock::Instant until = ms == GNUTLS_INDEFINITE_TIMEOUT ? deadline_in(std::chrono::nanoseconds::max())
                                                          : deadline_in(std::chrono::milliseconds(ms));
  if (s->deadline) until = std::min(until, *s->deadline);
  const auto revents = wait_ready(s->fd, POLLIN, until);
  if (!revents) {
    s->last_errno = revents.error();
    return -1;
  }
  return *revents != 0 ? 1 : 0;
}

// What the TLS library reads as the errno of a failed push or pull. A socket time limit (EAGAIN)
// or an interruption would read as "call again": both are failures here, told apart afterwards
// by `last_socket_errno`.
int transport_errno(gnutls_transport_ptr_t ptr) {
  const int err = static_cast<Socket*>(ptr)->last_errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return ETIMEDOUT;
  return err != 0 ? err : EIO;
}

timeval to_timeval(std::chrono::nanoseconds d) {
  const auto us = std::max<std::int64_t>(std::chrono::ceil<std::chrono::microseconds>(d).count(), 1000);
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// A session of `flags` on `fd` through our transport; the library's error code otherwise.
std::expected<std::pair<gnutls_session_t, std::unique_ptr<Socket>>, int> open_session(unsigned int flags, int fd) {
  gnutls_session_t session = nullptr;
  // Never a SIGPIPE; no session tickets: every exchange makes a full handshake.
  if (const int rv = gnutls_init(&session, flags | GNUTLS_NO_SIGNAL | GNUTLS_NO_TICKETS); rv < 0) {
    return std::unexpected(rv);
  }
  auto socket = std::make_unique<Socket>();
  socket->fd = fd;
  gnutls_transport_set_ptr(session, socket.get());
  gnutls_transport_set_push_function(session, push);
  gnutls_transport_set_pull_function(session, pull);
  gnutls_transport_set_pull_timeout_function(session, pull_timeout);
  gnutls_transport_set_errno_function(session, transport_errno);
  // The socket's limits or the deadline bound the handshake, not a timer of the library's.
  gnutls_handshake_set_timeout(session, 0);
  return std::pair{session, std::move(socket)};
}

}  // namespace

std::string error_text(std::string_view what, int code) {
  if (code >= 0) return std::string(what);
  return std::string(what) + ": " + gnutls_strerror(code);
}

bool valid_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::expected<UniqueFd, int> connect_tcp(const SocketAddr& to, std::chrono::nanoseconds limit) {
  sockaddr_storage sa;
  const socklen_t len = to_sockaddr(to, sa);
  auto connected = connect_until(reinterpret_cast<const sockaddr*>(&sa), len, deadline_in(limit));
  if (!connected) return std::unexpected(connected.error());
  UniqueFd fd = std::move(*connected);
  // Blocking from here on, each read and write bounded by the socket's own time limits.
  const int one = 1;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

bool set_io_limits(int fd, std::chrono::nanoseconds read, std::chrono::nanoseconds write) {
  const timeval r = to_timeval(read), w = to_timeval(write);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

// ---- Stream ----

Stream::Stream(gnutls_session_t session, std::unique_ptr<Socket> socket)
    : session_(session), socket_(std::move(socket)) {}

Stream::Stream(Stream&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      socket_(std::move(other.socket_)),
      usable_(std::exchange(other.usable_, false)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) gnutls_deinit(session_);
    session_ = std::exchange(other.session_, nullptr);
    socket_ = std::move(other.socket_);
    usable_ = std::exchange(other.usable_, false);
  }
  return *this;
}

Stream::~Stream() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

std::expected<Stream, std::string> Stream::client(const probe::http::TlsConfig& config, const std::string& host,
                                                  int fd) {
  auto opened = open_session(GNUTLS_CLIENT, fd);
  if (!opened) return std::unexpected(tls::error_text("no TLS connection", opened.error()));
  Stream stream(opened->first, std::move(opened->second));
  gnutls_session_t s = stream.session_;
  static constexpr char http11[] = "http/1.1";
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(http11)), sizeof http11 - 1};
  int rv = gnutls_priority_set(s, config.priority);
  if (rv >= 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config.credentials);
  if (rv >= 0) rv = gnutls_alpn_set_protocols(s, &alpn, 1, 0);
  // An address is never sent as a server name; the certificate must name the host either way
  // (an address is matched against the certificate's addresses).
  if (rv >= 0 && !IpAddr::parse(host)) rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, host.data(), host.size());
  if (rv < 0) return std::unexpected(tls::error_text("the TLS connection could not be set up", rv));
  gnutls_session_set_verify_cert(s, host.c_str(), 0);
  return stream;
}

std::expected<Stream, std::string> Stream::server(gnutls_certificate_credentials_t credentials, int fd) {
  auto opened = open_session(GNUTLS_SERVER, fd);
  if (!opened) return std::unexpected(tls::error_text("no TLS connection", opened.error()));
  Stream stream(opened->first, std::move(opened->second));
  int rv = gnutls_priority_set_direct(stream.session_, server_priority, nullptr);
  if (rv >= 0) rv = gnutls_credentials_set(stream.session_, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0) return std::unexpected(tls::error_text("the TLS connection could not be set up", rv));
  return stream;
}

int Stream::failed(int code) {
  if (gnutls_error_is_fatal(code) != 0 || socket_->last_errno != 0) usable_ = false;
  return code;
}

int Stream::handshake() {
  if (session_ == nullptr) return GNUTLS_E_INVALID_SESSION;
  int rv = 0;
  for (int tries = 0;; ++tries) {
    rv = gnutls_handshake(session_);
    // A warning alert (such as a server that does not know the name it was sent) is not a
    // failure; a failed socket always is.
    if (rv >= 0 || gnutls_error_is_fatal(rv) != 0 || socket_->last_errno != 0 || tries >= retry_cap) break;
  }
  if (rv < 0) return failed(rv);
  usable_ = true;
  return 0;
}

int Stream::write_all(const char* data, std::size_t len) {
  if (session_ == nullptr) return GNUTLS_E_INVALID_SESSION;
  int retries = 0;
  while (len > 0) {
    // One record at most per call.
    const ssize_t n = gnutls_record_send(session_, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    const int rv = n == 0 ? GNUTLS_E_PUSH_ERROR : static_cast<int>(n);
    if (gnutls_error_is_fatal(rv) != 0 || socket_->last_errno != 0 || ++retries > retry_cap) return failed(rv);
  }
  return 0;
}

long Stream::read(char* data, std::size_t len) {
  if (session_ == nullptr) return GNUTLS_E_INVALID_SESSION;
  for (int tries = 0;; ++tries) {
    const ssize_t n = gnutls_record_recv(session_, data, len);
    if (n >= 0) return static_cast<long>(n);
    const int rv = static_cast<int>(n);
    // Non-fatal codes without a socket failure (a renegotiation asked for, a warning alert, a
    // message after the handshake) mean only that no data came yet.
    if (gnutls_error_is_fatal(rv) != 0 || socket_->last_errno != 0 || tries >= retry_cap) return failed(rv);
  }
}

void Stream::close() {
  if (session_ == nullptr || !usable_) return;
  usable_ = false;
  (void)gnutls_bye(session_, GNUTLS_SHUT_WR);
}

void Stream::set_deadline(clock::Instant deadline) {
  if (socket_) socket_->deadline = deadline;
}

int Stream::last_socket_errno() const { return socket_ ? socket_->last_errno : 0; }

std::string Stream::error_text(std::string_view what, int code) const {
  std::string text = tls::error_text(what, code);
  if (code != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || session_ == nullptr) return text;
  gnutls_datum_t why{nullptr, 0};
  const unsigned int status = gnutls_session_get_verify_cert_status(session_);
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &why, 0) == 0 && why.data != nullptr) {
    text += " (";
    text.append(reinterpret_cast<const char*>(why.data), why.size);
    text += ")";
  }
  gnutls_free(why.data);
  return text;
}

}  // namespace tolvaran::platform::tls
