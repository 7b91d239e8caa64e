// The QUIC engine of the probe: one ngtcp2 client connection with GnuTLS for its TLS, driven by
// hand over the attempt's own socket. ngtcp2 has no endpoint that routes datagrams to
// connections; a datagram counts as taken for the connection when ngtcp2 processes a packet of it
// for the connection, which shows in its callbacks: a packet that decrypts with the connection's
// keys, a Retry or a version negotiation. A datagram it drops is not taken.
//
// Included only by its own source and by tests; the probe reaches it through
// `probe::open_quic_engine` and `probe::quic::platform_tls`.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/probe/quic.hpp"

namespace tolvaran::probe::quic {

// GnuTLS credentials (the system's trust store and any extra anchors) and the TLS 1.3 priority
// list, shared read-only by every session of a probe.
class Tls {
 public:
  static std::expected<TlsRef, ProbeError> make(std::string_view extra_anchors_pem);
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls();

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  Tls() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// Whether `name` can be sent as the server name: an address, or a DNS name of labels of letters,
// digits, hyphens (not at either end) and underscores, 253 bytes at most.
bool valid_server_name(std::string_view name);

}  // namespace tolvaran::probe::quic

namespace tolvaran::platform {

class NgtcpEngine final : public probe::QuicEngine {
 public:
  static std::expected<std::unique_ptr<NgtcpEngine>, probe::ProbeError> open(const probe::quic::Target& target,
                                                                            const SocketAddr& local,
                                                                            const probe::quic::TlsRef& tls,
                                                                            const probe::QuicTiming& timing,
                                                                            probe::Instant now);
  NgtcpEngine(const NgtcpEngine&) = delete;
  NgtcpEngine& operator=(const NgtcpEngine&) = delete;
  ~NgtcpEngine() override;

  std::expected<std::size_t, probe::ProbeError> write(std::span<std::uint8_t> out, probe::Instant now) override;
  bool read(std::span<const std::uint8_t> datagram, probe::Instant now) override;
  std::optional<probe::Instant> next_timer() const override;
  std::expected<void, probe::ProbeError> handle_timer(probe::Instant now) override;
  std::size_t close(std::span<std::uint8_t> out, probe::Instant now) override;

  // Whether the TLS handshake completed (the probe never waits for it; tests drive it on).
  bool handshake_completed() const { return completed_; }
  // The engine's error from the last datagram it read, if it refused one.
  const std::optional<probe::ProbeError>& read_error() const { return read_error_; }

 private:
  NgtcpEngine() = default;
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref);
  static int on_handshake_completed(ngtcp2_conn* conn, void* user_data);
  static int on_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* user_data);
  static int on_recv_version_negotiation(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, const uint32_t* sv,
                                         size_t nsv, void* user_data);
  static int on_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                        const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                        const uint8_t* aad, size_t aadlen);

  probe::quic::TlsRef tls_;
  std::string server_name_;  // the session may refer to it while it lives
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
  ngtcp2_path path_{};
  bool taken_ = false;
  bool completed_ = false;
  std::optional<probe::ProbeError> read_error_;
};

}  // namespace tolvaran::platform
