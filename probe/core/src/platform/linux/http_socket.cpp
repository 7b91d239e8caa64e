// The HTTP probe's real exchange: a TCP socket and an OpenSSL client connection over it.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/tls_stream.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::probe::http {

namespace {

// Bounds the TCP connect alone. io_limit applies to each socket read or write separately, so a
// handshake or reply made of several reads can take longer than five seconds in total.
constexpr std::chrono::seconds connect_limit{3};
constexpr std::chrono::seconds io_limit{5};
constexpr std::size_t buffer_cap = 1024;

using platform::tls::error_text;

std::expected<UniqueFd, std::string> connect_socket(const platform::SocketAddr& to) {
  auto fd = platform::tls::connect_tcp(to, connect_limit);
  if (!fd) return std::unexpected(os_error(fd.error()));
  // errno still holds the failure of the socket option here; it is read before the descriptor is
  // closed on return.
  if (!platform::tls::set_io_limits(fd->get(), io_limit, io_limit)) return std::unexpected(os_error(errno));
  return *std::move(fd);
}

// Runs one HTTPS exchange in the order connect, tls, send, first_byte, status_line. A step that
// lacks its socket or TLS connection answers "not connected". The last two share buffer_, so bytes
// read for the first are still there for the second. Copying is disabled because the destructor
// frees ssl_.
class RealSession final : public Session {
 public:
  RealSession(Target target, TlsConfigRef tls, std::string user_agent)
      : target_(std::move(target)), config_(std::move(tls)), user_agent_(std::move(user_agent)) {}
  ~RealSession() override { drop_tls(); }
  RealSession(const RealSession&) = delete;
  RealSession& operator=(const RealSession&) = delete;

  std::expected<void, SessionError> connect() override {
    // The TLS connection goes first, since it uses the socket's descriptor without owning it and
    // sends its close-notify through it.
    drop_tls();
    socket_ = UniqueFd();
    auto fd = connect_socket(platform::SocketAddr{target_.address, target_.port});
    if (!fd) return std::unexpected(SessionError{std::move(fd).error()});
    socket_ = *std::move(fd);
    return {};
  }

  std::expected<void, SessionError> tls() override {
    const auto literal = platform::IpAddr::parse(target_.host);
    if (!literal && !platform::tls::valid_dns_name(target_.host)) return std::unexpected(SessionError{"invalid dns name"});
    drop_tls();
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
    // be mistaken for a failure of this handshake.
    ERR_clear_error();
    ssl_ = SSL_new(config_->get());
    if (ssl_ == nullptr) return std::unexpected(SessionError{error_text("no TLS connection")});
    if (!socket_) return std::unexpected(SessionError{"not connected"});
    SSL_set_connect_state(ssl_);
    // An IP literal is checked against the addresses in the certificate and sends no server name;
    // a DNS name is sent as SNI and checked against the certificate's names. This must precede the
    // handshake: chain verification alone would accept a valid certificate issued for another
    // host.
    const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target_.host.c_str()) == 1
                               : SSL_set_tlsext_host_name(ssl_, target_.host.c_str()) == 1 &&
                                     SSL_set1_host(ssl_, target_.host.c_str()) == 1;
    if (!named || !platform::tls::attach(ssl_, socket_.get())) {
      return std::unexpected(SessionError{error_text("the TLS connection could not be set up")});
    }
    if (SSL_connect(ssl_) != 1) return std::unexpected(SessionError{io_error(0)});
    return {};
  }

  std::expected<void, SessionError> send() override {
    if (ssl_ == nullptr || !socket_) return std::unexpected(SessionError{"not connected"});
    const std::string request = "GET " + target_.path + " HTTP/1.1\r\nHost: " + target_.host +
                                "\r\nUser-Agent: " + user_agent_ + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, request.data(), request.size(), &written) != 1 || written != request.size()) {
      return std::unexpected(SessionError{io_error(0)});
    }
    return {};
  }

  std::expected<void, SessionError> first_byte() override {
    while (buffer_.empty()) TOLVARAN_TRY(read_more());
    return {};
  }

  // Returns everything buffered, not just the line: header bytes may follow the CRLF, and after
  // 1024 bytes without one the text comes back without a line end.
  std::expected<std::string, SessionError> status_line() override {
    while (buffer_.find("\r\n") == std::string::npos && buffer_.size() < buffer_cap) TOLVARAN_TRY(read_more());
    return buffer_;
  }

 private:
  std::expected<void, SessionError> read_more() {
    if (ssl_ == nullptr || !socket_) return std::unexpected(SessionError{"not connected"});
    char chunk[buffer_cap];
    std::size_t got = 0;
    ERR_clear_error();
    // Asking only for the space left keeps buffer_ within buffer_cap. Both callers read only while
    // there is room, so the size is never zero.
    if (SSL_read_ex(ssl_, chunk, buffer_cap - buffer_.size(), &got) != 1) {
      const int why = SSL_get_error(ssl_, 0);
      // This is an orderly close-notify from the peer. io_error uses the same word when the stream
      // ends without one and no errno was recorded.
      if (why == SSL_ERROR_ZERO_RETURN) return std::unexpected(SessionError{"closed"});
      return std::unexpected(SessionError{io_error(why)});
    }
    buffer_.append(chunk, got);
    return {};
  }

  // The sentence for a failed TLS read, write or handshake.
  std::string io_error(int why) {
    // Zero means the caller has not asked OpenSSL for the cause yet. The query must come before
    // the error queue is cleared, because its answer depends on that queue.
    if (why == 0 && ssl_ != nullptr) why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_SYSCALL) {
      const int err = platform::tls::last_socket_errno(ssl_);
      ERR_clear_error();
      // On a blocking socket EAGAIN means that the receive or send limit ran out, so it is
      // reported as a timeout.
      return err == 0 ? std::string("closed") : os_error(err == EAGAIN ? ETIMEDOUT : err);
    }
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return os_error(ETIMEDOUT);
    return error_text("the TLS exchange failed");
  }

  // Queues a close-notify and writes it once, errors ignored; the socket closes with the session.
  void drop_tls() {
    if (ssl_ == nullptr) return;
    if (socket_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }

  Target target_;
  TlsConfigRef config_;
  std::string user_agent_;
  std::string buffer_;
  SSL* ssl_ = nullptr;
  UniqueFd socket_;
};

}  // namespace

// Builds the client configuration that sessions share. With ca_pem, only the certificates in it
// are loaded as authorities; without it, OpenSSL's default paths are used.
std::expected<TlsConfigRef, ProbeError> platform_tls(const std::optional<std::string>& ca_pem) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return std::unexpected(ProbeError{error_text("the TLS configuration could not be made")});
  auto config = std::make_shared<TlsConfig>(raw);
  SSL_CTX* ctx = config->get();
  // ALPN entries carry a length byte first: 8, then the eight characters of "http/1.1".
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // SSL_CTX_set_alpn_protos returns 0 on success, the reverse of the two calls before it.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) == 0;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Every exchange makes a full handshake: no tickets, no session cache.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A blocking read then carries on past records without application data, such as TLS 1.3
  // post-handshake messages, instead of returning early.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (ok && ca_pem) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(ca_pem->data(), static_cast<int>(ca_pem->size()));
    int added = 0;
    while (bio != nullptr) {
      // Reading stops at the end of the text or at the first block that does not parse;
      // certificates added before that still count. Empty text adds none and is refused below.
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store holds its own reference, so this one is released whether or not the certificate
      // was added.
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text leaves an error behind
    ok = added > 0;
    if (!ok) return std::unexpected(ProbeError{"the TLS configuration could not be made: no certificate in the given authority"});
  } else if (ok) {
    ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
  }
  if (!ok) return std::unexpected(ProbeError{error_text("the TLS configuration could not be made")});
  return config;
}

std::unique_ptr<Session> open_session(const Target& target, TlsConfigRef tls, std::string user_agent) {
  return std::make_unique<RealSession>(target, std::move(tls), std::move(user_agent));
}

}  // namespace tolvaran::probe::http
