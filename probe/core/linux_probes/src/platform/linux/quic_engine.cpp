/*
 * Runs the client side of a QUIC connection with ngtcp2 and GnuTLS, without touching a socket:
 * callers pass in datagrams and times, and send the bytes that write() and close() produce.
 * Tls::make() prepares trust and protocol settings, which engines hold through a shared reference.
 * NgtcpEngine::open() ties a TLS session to a connection, and the other methods work on that pair.
 * During read(), callbacks record whether the datagram belonged to the connection, one of them
 * through a thread-local pointer.
 */
#include "tolvaran/core/platform/linux/quic_engine.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/random.h>

#include <cerrno>
#include <limits>

#include "tolvaran/core/platform/random.hpp"
#include "tolvaran/core/platform/linux/sockaddr.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::probe::quic {
namespace {

// TLS 1.3 alone; QUIC carries no middlebox-compatibility records.
constexpr const char* priority_text = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

// Each step may return early; the shared pointer then runs ~Tls(), which frees whatever exists by
// that point.
std::expected<TlsRef, ProbeError> Tls::make(std::string_view extra_anchors_pem) {
  std::shared_ptr<Tls> tls(new Tls());
  int rv = gnutls_certificate_allocate_credentials(&tls->credentials_);
  if (rv < 0) {
    // The handle is not usable after a failed call, and null keeps ~Tls() from freeing it.
    tls->credentials_ = nullptr;
    return std::unexpected(ProbeError{"the TLS library cannot make credentials: " + gnutls_text(rv)});
  }
  rv = gnutls_certificate_set_x509_system_trust(tls->credentials_);
  if (rv < 0) return std::unexpected(ProbeError{"the system's trust store cannot be read: " + gnutls_text(rv)});
  if (!extra_anchors_pem.empty()) {
    // The length goes with the pointer, so the view needs no terminating zero. The casts only
    // satisfy the field's non-const type.
    const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(extra_anchors_pem.data())),
                             static_cast<unsigned int>(extra_anchors_pem.size())};
    // The result is a count of certificates or a negative error, so 0 needs its own test: text
    // without a certificate is refused here.
    rv = gnutls_certificate_set_x509_trust_mem(tls->credentials_, &pem, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return std::unexpected(ProbeError{"the extra trust anchors cannot be read: " + gnutls_text(rv)});
    if (rv == 0) return std::unexpected(ProbeError{"the extra trust anchors hold no certificate"});
  }
  rv = gnutls_priority_init(&tls->priority_, priority_text, nullptr);
  if (rv < 0) {
    tls->priority_ = nullptr;
    return std::unexpected(ProbeError{"the TLS library refuses the probe's settings: " + gnutls_text(rv)});
  }
  return tls;
}

Tls::~Tls() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Accepts an IP address as it stands, else a DNS name of at most 253 characters whose labels have
// 1 to 63 letters, digits, hyphens or underscores, with no hyphen at either end.
bool valid_server_name(std::string_view name) {
  if (platform::IpAddr::parse(name)) return true;
  if (name.empty() || name.size() > 253) return false;
  // One trailing dot is allowed, though it counts towards the 253. A lone "." becomes empty and
  // "a.." becomes "a.", and both then fail on an empty label.
  if (name.back() == '.') name.remove_suffix(1);
  for (;;) {
    const std::size_t dot = name.find('.');
    // Without a further dot, substr() takes the whole rest, so the last label is checked before
    // the loop returns. "a.b" checks "a", drops two characters, then checks "b".
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

std::expected<TlsRef, ProbeError> platform_tls(std::string_view extra_anchors_pem) {
  return Tls::make(extra_anchors_pem);
}

}  // namespace tolvaran::probe::quic

namespace tolvaran::platform {
namespace {

using probe::Instant;
using probe::ProbeError;

// The engine whose datagram is being read on this thread: ngtcp2's decrypt callback carries no
// pointer of ours.
thread_local NgtcpEngine* reading = nullptr;

// A negative time would turn into a huge unsigned stamp, so it is held at 0.
ngtcp2_tstamp stamp(Instant t) {
  const auto ns = t.time_since_epoch().count();
  return ns < 0 ? 0 : static_cast<ngtcp2_tstamp>(ns);
}

void fill_random(std::uint8_t* dest, std::size_t len) { (void)system_random({dest, len}); }

void on_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { fill_random(dest, destlen); }

// Called whenever ngtcp2 needs another connection ID to offer the server. Each ID comes with its
// own stateless reset token, which must be filled as well.
int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
  fill_random(bytes, cidlen);
  ngtcp2_cid_init(cid, bytes, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// The buffer holds NGTCP2_MAX_CIDLEN bytes and len is not checked, so callers must stay within
// that.
ngtcp2_cid random_cid(std::size_t len) {
  std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
  fill_random(bytes, len);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes, len);
  return cid;
}

ProbeError engine_error(std::string_view what, int rv) {
  return ProbeError{fmt::format("the QUIC engine {} ({})", what, ngtcp2_strerror(rv))};
}

}  // namespace

// Looks up conn_ at the time of the call, which lets open() register the reference before the
// connection exists.
ngtcp2_conn* NgtcpEngine::conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<NgtcpEngine*>(ref->user_data)->conn_; }

int NgtcpEngine::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  static_cast<NgtcpEngine*>(user_data)->completed_ = true;
  return 0;
}

// A Retry packet does not pass through the decrypt callback, so it has to mark the datagram as
// taken itself before the library handles it.
int NgtcpEngine::on_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* user_data) {
  static_cast<NgtcpEngine*>(user_data)->taken_ = true;
  return ngtcp2_crypto_recv_retry_cb(conn, hd, user_data);
}

// Version negotiation packets are not encrypted either, so on_decrypt() would never mark them.
int NgtcpEngine::on_recv_version_negotiation(ngtcp2_conn*, const ngtcp2_pkt_hd*, const uint32_t*, size_t,
                                             void* user_data) {
  static_cast<NgtcpEngine*>(user_data)->taken_ = true;
  return 0;
}

int NgtcpEngine::on_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                            const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                            const uint8_t* aad, size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  // A packet that opens with the connection's keys is the connection's.
  if (rv == 0 && reading != nullptr) reading->taken_ = true;
  // The result goes back unchanged, since ngtcp2 decides by it whether to drop the packet.
  return rv;
}

// Builds the engine on the heap because GnuTLS and ngtcp2 keep pointers to it and to its members,
// so it must not move. On an early return the destructor releases the parts made so far.
std::expected<std::unique_ptr<NgtcpEngine>, ProbeError> NgtcpEngine::open(const probe::quic::Target& target,
                                                                          const SocketAddr& local,
                                                                          const probe::quic::TlsRef& tls,
                                                                          const probe::QuicTiming& timing,
                                                                          Instant now) {
  if (!tls) return std::unexpected(ProbeError{"the QUIC probe has no TLS configuration"});
  const std::string& name = target.server_name;
  if (!probe::quic::valid_server_name(name)) {
    return std::unexpected(ProbeError{fmt::format("the server name \"{}\" is neither a DNS name nor an address", name)});
  }

  std::unique_ptr<NgtcpEngine> e(new NgtcpEngine());
  // The session refers to these credentials without copying them, so the engine holds a share for
  // as long as the session lives.
  e->tls_ = tls;
  e->server_name_ = name;

  int rv = gnutls_init(&e->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    // As in Tls::make(), null keeps the destructor away from a handle that was never made.
    e->session_ = nullptr;
    return std::unexpected(ProbeError{"the TLS library cannot start a session: " + std::string(gnutls_strerror(rv))});
  }
  // The second call runs only when the first succeeds, so rv holds the error of the one that
  // failed.
  if ((rv = gnutls_priority_set(e->session_, tls->priority())) < 0 ||
      (rv = gnutls_credentials_set(e->session_, GNUTLS_CRD_CERTIFICATE, tls->credentials())) < 0) {
    return std::unexpected(ProbeError{"the TLS library refuses the session's settings: " +
                                      std::string(gnutls_strerror(rv))});
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(e->session_) != 0) {
    return std::unexpected(ProbeError{"the QUIC engine cannot take the TLS session"});
  }
  e->conn_ref_ = ngtcp2_crypto_conn_ref{conn_of, e.get()};
  // The crypto helpers get from the session to its connection through this pointer, so it must
  // lead to an ngtcp2_crypto_conn_ref and not to the engine itself.
  gnutls_session_set_ptr(e->session_, &e->conn_ref_);
  // The length 2 leaves out the terminating zero. With the mandatory flag, the handshake fails if
  // the server does not agree on this protocol.
  gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(e->session_, &h3, 1, GNUTLS_ALPN_MANDATORY);
  // An address is no server name to send (RFC 6066), but the certificate is still checked for it.
  const std::string& kept = e->server_name_;
  if (!IpAddr::parse(kept)) gnutls_server_name_set(e->session_, GNUTLS_NAME_DNS, kept.data(), kept.size());
  // GnuTLS keeps the name's pointer and reads it during the handshake, hence the engine's own copy
  // in server_name_ instead of the caller's string.
  gnutls_session_set_verify_cert(e->session_, kept.c_str(), 0);

  const socklen_t local_len = to_sockaddr(local, e->local_);
  const socklen_t remote_len = to_sockaddr(target.socket(), e->remote_);
  // The path only points at the addresses, so they are stored in members; locals would be gone by
  // the first read().
  e->path_.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&e->local_), local_len};
  e->path_.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&e->remote_), remote_len};

  // Zeroed first, so that callbacks not set below are null. Most go straight to ngtcp2's crypto
  // helpers; the engine's own record its state or supply random bytes.
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_version_negotiation = on_recv_version_negotiation;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = on_decrypt;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = on_recv_retry;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_get_new_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Later stamps are measured against this one, so every call must take its time from the same
  // clock.
  settings.initial_ts = stamp(now);
  // Until a round trip is measured, this sets the first retransmission: 100 ms gives 100 + 4 * 50
  // = 300 ms.
  settings.initial_rtt = static_cast<ngtcp2_duration>(timing.initial_rtt.count());
  // ngtcp2's defaults allow the server no streams and no data at all; an HTTP/3 server refuses
  // such a client in its very first answer (it needs three unidirectional streams of its own),
  // so the client offers what an HTTP/3 client offers.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = 3;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  // The limit for the whole connection leaves room for all three server streams at their full 256
  // KiB, 768 KiB together.
  params.initial_max_data = 1024 * 1024;

  // QUIC requires at least 8 unpredictable bytes for the client's first destination ID. Both
  // lengths here fit the buffer in random_cid().
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(17);
  // The last argument comes back to the callbacks as user_data, which they cast to NgtcpEngine.
  rv = ngtcp2_conn_client_new(&e->conn_, &dcid, &scid, &e->path_, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                              nullptr, e.get());
  if (rv != 0) {
    e->conn_ = nullptr;
    return std::unexpected(engine_error("cannot open a connection", rv));
  }
  // Must happen before the first write(), because the client_initial callback starts the handshake
  // on this session.
  ngtcp2_conn_set_tls_native_handle(e->conn_, e->session_);
  return e;
}

// The connection goes first because it refers to the session. tls_ is released only after this
// body, so the credentials outlast the session that uses them.
NgtcpEngine::~NgtcpEngine() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Produces at most one packet per call; 0 means that there is nothing to send at the moment.
std::expected<std::size_t, ProbeError> NgtcpEngine::write(std::span<std::uint8_t> out, Instant now) {
  const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, nullptr, nullptr, out.data(), out.size(), stamp(now));
  if (n < 0) return std::unexpected(engine_error("cannot write a packet", static_cast<int>(n)));
  return static_cast<std::size_t>(n);
}

// The answer says whether the datagram was the connection's, not whether it was processed well. A
// stray packet that fails to decrypt is dropped without an error and gives false; a genuine one
// with a fatal fault gives true and sets read_error_.
bool NgtcpEngine::read(std::span<const std::uint8_t> datagram, Instant now) {
  taken_ = false;
  reading = this;
  const ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &info, datagram.data(), datagram.size(), stamp(now));
  // Cleared at once, so that no later decryption on this thread marks an engine that may be gone.
  reading = nullptr;
  if (rv != 0) {
    read_error_ = engine_error("refused a datagram", rv);
  } else {
    read_error_.reset();
  }
  return taken_;
}

// ngtcp2 reports the largest stamp when no timer is set. Other values above the signed range are
// cut to its maximum, as they would otherwise turn negative and look long overdue.
std::optional<Instant> NgtcpEngine::next_timer() const {
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
  if (t == std::numeric_limits<ngtcp2_tstamp>::max()) return std::nullopt;
  const auto ns = t > static_cast<ngtcp2_tstamp>(std::numeric_limits<std::int64_t>::max())
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(t);
  return Instant(std::chrono::nanoseconds(ns));
}

// Handling the timer only updates the connection's state; whatever has to be sent again comes out
// of the next write().
std::expected<void, ProbeError> NgtcpEngine::handle_timer(Instant now) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, stamp(now));
  if (rv != 0) return std::unexpected(engine_error("cannot handle its timer", rv));
  return {};
}

// Writes a closing packet with application code 0 and no reason text. A failure gives 0, the same
// as nothing to send, so the caller has one case to handle.
std::size_t NgtcpEngine::close(std::span<std::uint8_t> out, Instant now) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, out.data(), out.size(), &error, stamp(now));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tolvaran::platform

namespace tolvaran::probe {

std::expected<std::unique_ptr<QuicEngine>, ProbeError> open_quic_engine(const quic::Target& target,
                                                                        const platform::SocketAddr& local,
                                                                        const quic::TlsRef& tls,
                                                                        const QuicTiming& timing, Instant now) {
  auto engine = TOLVARAN_TRY(platform::NgtcpEngine::open(target, local, tls, timing, now));
  return std::unique_ptr<QuicEngine>(std::move(engine));
}

}  // namespace tolvaran::probe
