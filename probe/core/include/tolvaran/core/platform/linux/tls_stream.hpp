// The TCP and TLS plumbing shared by the HTTP probe's exchange and the speed check's upload
// stream: the OpenSSL context behind a `http::TlsConfig`, a TCP connect bounded in time, the
// check that a host can be a TLS server name, and a socket BIO that sends with MSG_NOSIGNAL, so a
// peer that closes while we write costs an EPIPE, never the process (OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE).
//
// Included only by the sources of those two transports and by tests.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/resolvers.hpp"  // SocketAddr
#include "tolvaran/core/probe/http.hpp"

namespace tolvaran::probe::http {

// The shared client configuration that `platform_tls` makes.
class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsConfig() { SSL_CTX_free(ctx_); }
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

}  // namespace tolvaran::probe::http

namespace tolvaran::platform::tls {

// The TLS library's oldest queued error as "what: reason" (or `what` alone), the queue emptied.
std::string error_text(std::string_view what);

// A host name the TLS server name may carry: dot-separated labels of letters, digits, hyphens
// and underscores, each 1 to 63 bytes, at most 253 bytes in all (one trailing dot allowed).
bool valid_dns_name(std::string_view host);

// A blocking TCP socket connected to `to` within `limit` (the errno of the failure otherwise,
// ETIMEDOUT when the limit passed), with no-delay on.
std::expected<UniqueFd, int> connect_tcp(const SocketAddr& to, std::chrono::nanoseconds limit);

// Sets the socket's read and write time limits (at least 1 ms each, as 0 would mean none).
bool set_io_limits(int fd, std::chrono::nanoseconds read, std::chrono::nanoseconds write);

// Puts `fd` under `ssl` through the MSG_NOSIGNAL socket BIO (the descriptor stays the caller's).
bool attach(SSL* ssl, int fd);

// Bounds every later send and receive on `ssl`'s socket BIO (attached by `attach`) by one
// deadline on the monotonic clock: each waits for the socket with poll until then, and fails
// with ETIMEDOUT after, however the TLS library splits its writes. False for another BIO.
bool set_deadline(SSL* ssl, clock::Instant deadline);

// The errno of the last failed send or receive on `ssl`'s socket BIO since the last successful
// one; 0 for a clean end of the stream, or when the failure was not the socket's.
int last_socket_errno(SSL* ssl);

}  // namespace tolvaran::platform::tls
