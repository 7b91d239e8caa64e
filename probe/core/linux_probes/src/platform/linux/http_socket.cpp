// The HTTP probe's real exchange: a TCP socket and a GnuTLS client session over it.
#include <gnutls/gnutls.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/tls_stream.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::probe::http {

namespace {

// The limits hold for each step by itself: three seconds to connect, then five for each socket
// read or write, so a whole exchange can last much longer.
constexpr std::chrono::seconds connect_limit{3};
constexpr std::chrono::seconds io_limit{5};
constexpr std::size_t buffer_cap = 1024;

using platform::tls::error_text;

std::expected<UniqueFd, std::string> connect_socket(const platform::SocketAddr& to) {
  auto fd = platform::tls::connect_tcp(to, connect_limit);
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (!platform::tls::set_io_limits(fd->get(), io_limit, io_limit)) return std::unexpected(os_error(errno));
  return *std::move(fd);
}

// One exchange, driven in order: connect, tls, send, first_byte, status_line. socket_, stream_ and
// buffer_ carry the progress between the steps, and a step that finds no socket or no TLS stream
// it needs answers "not connected".
class RealSession final : public Session {
 public:
  RealSession(Target target, TlsConfigRef tls, std::string user_agent)
      : target_(std::move(target)), config_(std::move(tls)), user_agent_(std::move(user_agent)) {}
  // Members are destroyed in reverse order, socket_ before stream_, so the close-notify has to be
  // written here, while the descriptor is still open.
  ~RealSession() override { drop_tls(); }
  RealSession(const RealSession&) = delete;
  RealSession& operator=(const RealSession&) = delete;

  std::expected<void, SessionError> connect() override {
    // The old TLS stream goes first because its close-notify travels over the old socket, which
    // the next line gives up.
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
    if (!socket_) return std::unexpected(SessionError{"not connected"});
    // The stream gets only the raw descriptor; socket_ keeps ownership and has to stay open as
    // long as the stream is used.
    auto stream = platform::tls::Stream::client(*config_, target_.host, socket_.get());
    if (!stream) return std::unexpected(SessionError{std::move(stream).error()});
    stream_ = *std::move(stream);
    // stream_ is assigned before the handshake because io_error asks it for the socket's errno;
    // after a failure it stays set until drop_tls clears it.
    if (const int rv = stream_.handshake(); rv != 0) return std::unexpected(SessionError{io_error(rv)});
    return {};
  }

  std::expected<void, SessionError> send() override {
    if (!stream_ || !socket_) return std::unexpected(SessionError{"not connected"});
    const std::string request = "GET " + target_.path + " HTTP/1.1\r\nHost: " + target_.host +
                                "\r\nUser-Agent: " + user_agent_ + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (const int rv = stream_.write_all(request.data(), request.size()); rv != 0) {
      return std::unexpected(SessionError{io_error(rv)});
    }
    return {};
  }

  std::expected<void, SessionError> first_byte() override {
    while (buffer_.empty()) TOLVARAN_TRY(read_more());
    return {};
  }

  // Returns the whole buffer, not just the line: bytes after the CRLF may follow, and a first line
  // that fills the 1024-byte cap comes back without any CRLF.
  std::expected<std::string, SessionError> status_line() override {
    while (buffer_.find("\r\n") == std::string::npos && buffer_.size() < buffer_cap) TOLVARAN_TRY(read_more());
    return buffer_;
  }

 private:
  std::expected<void, SessionError> read_more() {
    if (!stream_ || !socket_) return std::unexpected(SessionError{"not connected"});
    char chunk[buffer_cap];
    // Only the room left is asked for, so with 300 bytes held at most 724 are read. Both callers
    // loop only below the cap, so the size is never zero and a 0 result means the stream ended.
    const long got = stream_.read(chunk, buffer_cap - buffer_.size());
    if (got == 0) return std::unexpected(SessionError{"closed"});
    if (got < 0) return std::unexpected(SessionError{io_error(static_cast<int>(got))});
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return {};
  }

  // The sentence for a failed TLS read, write or handshake (`code`, the TLS library's).
  std::string io_error(int code) const {
    // The socket's errno says more than the TLS code, so it is tried first. An expired io_limit
    // shows up as EAGAIN, which is reported as a timeout.
    const int err = stream_.last_socket_errno();
    if (err != 0) return os_error(err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err);
    // The peer ended the stream, with or without its close-notify.
    if (code == GNUTLS_E_PREMATURE_TERMINATION || code == GNUTLS_E_UNEXPECTED_PACKET_LENGTH) return "closed";
    if (code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED) return os_error(ETIMEDOUT);
    return stream_.error_text("the TLS exchange failed", code);
  }

  // Writes a close-notify once, errors ignored; the socket closes with the session.
  void drop_tls() {
    if (!stream_) return;
    if (socket_) stream_.close();
    stream_ = platform::tls::Stream();
  }

  Target target_;
  TlsConfigRef config_;
  std::string user_agent_;
  std::string buffer_;
  platform::tls::Stream stream_;
  UniqueFd socket_;
};

}  // namespace

std::expected<TlsConfigRef, ProbeError> platform_tls(const std::optional<std::string>& ca_pem) {
  auto config = std::make_shared<TlsConfig>();
  int rv = gnutls_certificate_allocate_credentials(&config->credentials);
  if (rv < 0) {
    config->credentials = nullptr;
    return std::unexpected(ProbeError{error_text("the TLS configuration could not be made", rv)});
  }
  // TLS 1.2 and 1.3, the library's usual choice within them.
  rv = gnutls_priority_init(&config->priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
  if (rv < 0) {
    config->priority = nullptr;
    return std::unexpected(ProbeError{error_text("the TLS configuration could not be made", rv)});
  }
  if (ca_pem) {
    // The given authority is the only root trusted.
    const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(ca_pem->data())),
                             static_cast<unsigned int>(ca_pem->size())};
    // The datum's size is an unsigned int, so the cast would cut a longer PEM short; it is counted
    // as zero certificates instead. Otherwise a positive result is the number loaded, and a
    // negative one falls through to the common check.
    rv = ca_pem->size() > std::numeric_limits<unsigned int>::max()
             ? 0
             : gnutls_certificate_set_x509_trust_mem(config->credentials, &pem, GNUTLS_X509_FMT_PEM);
    if (rv == 0) return std::unexpected(ProbeError{"the TLS configuration could not be made: no certificate in the given authority"});
  } else {
    rv = gnutls_certificate_set_x509_system_trust(config->credentials);
  }
  if (rv < 0) return std::unexpected(ProbeError{error_text("the TLS configuration could not be made", rv)});
  return config;
}

std::unique_ptr<Session> open_session(const Target& target, TlsConfigRef tls, std::string user_agent) {
  return std::make_unique<RealSession>(target, std::move(tls), std::move(user_agent));
}

}  // namespace tolvaran::probe::http
