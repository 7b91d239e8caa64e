// The TCP and TLS plumbing shared by the HTTP probe's exchange and the speed check's upload
// stream: the GnuTLS credentials and priorities behind a `http::TlsConfig`, a TCP connect bounded
// in time, the check that a host can be a TLS server name, and `Stream`, one GnuTLS session over
// a socket whose sends use MSG_NOSIGNAL, so a peer that closes while we write costs an EPIPE,
// never the process.
//
// Included only by the sources of those two transports and by tests.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr
#include "tolvaran/core/probe/http.hpp"

namespace tolvaran::probe::http {

// The shared client configuration that `platform_tls` makes: the trusted roots and the protocol
// versions, read-only once made, so sessions on any thread share it.
class TlsConfig {
 public:
  TlsConfig() = default;
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
};

}  // namespace tolvaran::probe::http

namespace tolvaran::platform::tls {

// `what`, with the TLS library's sentence for `code` after a colon when it is an error (< 0).
std::string error_text(std::string_view what, int code);

// A host name the TLS server name may carry: dot-separated labels of letters, digits, hyphens
// and underscores, each 1 to 63 bytes, at most 253 bytes in all (one trailing dot allowed).
bool valid_dns_name(std::string_view host);

// A blocking TCP socket connected to `to` within `limit` (the errno of the failure otherwise,
// ETIMEDOUT when the limit passed), with no-delay on.
std::expected<UniqueFd, int> connect_tcp(const SocketAddr& to, std::chrono::nanoseconds limit);

// Sets the socket's read and write time limits (at least 1 ms each, as 0 would mean none).
bool set_io_limits(int fd, std::chrono::nanoseconds read, std::chrono::nanoseconds write);

// One TLS session over a connected socket (the descriptor stays the caller's). Every send and
// receive goes through our own transport: sends with MSG_NOSIGNAL, and, once a deadline is set,
// each waits for the socket with poll until then and fails with ETIMEDOUT after, however the TLS
// library splits its writes. Without a deadline the socket's own time limits bound each call.
class Stream {
 public:
  // A client session under `config` for `host`: the server name is sent for a DNS name (never for
  // an address), and the peer's certificate must chain to the configuration's roots and name the
  // host (its DNS name or its address). The sentence of the failure otherwise.
  static std::expected<Stream, std::string> client(const probe::http::TlsConfig& config, const std::string& host,
                                                   int fd);
  // A server session with `credentials` (a test's peer), TLS 1.2 or 1.3.
  static std::expected<Stream, std::string> server(gnutls_certificate_credentials_t credentials, int fd);

  Stream() = default;
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Frees the session; no close-notify (see `close`).
  ~Stream();

  explicit operator bool() const { return session_ != nullptr; }

  // The handshake: 0, or the TLS library's error code.
  int handshake();
  // Sends all of `len` bytes: 0, or the TLS library's error code.
  int write_all(const char* data, std::size_t len);
  // Reads up to `len` bytes: how many (> 0), 0 when the peer closed with a close-notify, or the
  // TLS library's error code (GNUTLS_E_PREMATURE_TERMINATION when the stream ended without one).
  long read(char* data, std::size_t len);
  // Sends the close-notify once, without waiting for the peer's, errors ignored; only on a
  // session whose handshake succeeded and that has not failed since.
  void close();

  // Bounds every later send and receive by one deadline on the monotonic clock.
  void set_deadline(clock::Instant deadline);
  // The errno of the last failed send or receive on the socket since the last successful one; 0
  // for a clean end of the stream, or when the failure was not the socket's.
  int last_socket_errno() const;
  // `what` with the sentence for `code`; for a certificate that failed its check, what was wrong
  // with it.
  std::string error_text(std::string_view what, int code) const;

  // The socket's side of a session, where the transport functions find it.
  struct Socket {
    int fd = -1;
    int last_errno = 0;
    std::optional<clock::Instant> deadline;
  };

 private:
  Stream(gnutls_session_t session, std::unique_ptr<Socket> socket);
  // Records a failure: a fatal one leaves the session unusable for a close-notify.
  int failed(int code);

  gnutls_session_t session_ = nullptr;
  std::unique_ptr<Socket> socket_;
  bool usable_ = false;
};

}  // namespace tolvaran::platform::tls
