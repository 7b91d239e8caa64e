// A certificate authority and a server certificate for 127.0.0.1, localhost, speed.test and speed.test.example (a
// names a namespace test maps to its own service's address), made at test time: the authority's certificate goes to the code under test through a constructor
// parameter, the server's key and certificate to a loopback server as files.
#pragma once

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvaran::test_support {

// The constructor does all the work and releases the GnuTLS handles before it ends, so only the
// authority's PEM text and the two file paths outlive it. The folder passed in must exist and stay
// in place for as long as a server loads files from it.
struct TestPki {
  std::string ca_pem;
  std::filesystem::path cert_file, key_file;

  // Writes the server's certificate and key into `dir`.
  explicit TestPki(const std::filesystem::path& dir) {
    gnutls_x509_privkey_t ca_key = make_key();
    gnutls_x509_privkey_t server_key = make_key();
    // The authority comes first because signing the server certificate needs its certificate and
    // key. Passing `ca_key` twice with no issuer makes it self-signed; serials 1 and 2 keep the
    // two certificates distinct under one issuer.
    gnutls_x509_crt_t ca = make_cert(ca_key, ca_key, nullptr, "Tolvaran Test CA", true, 1);
    gnutls_x509_crt_t server = make_cert(server_key, ca_key, ca, "127.0.0.1", false, 2);
    ca_pem = to_pem(ca);
    cert_file = dir / "server.pem";
    key_file = dir / "server.key";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server opens it.
    std::ofstream(cert_file) << to_pem(server);
    gnutls_datum_t key{nullptr, 0};
    // PKCS#8 without a password, so a server can load the key unattended.
    if (gnutls_x509_privkey_export2_pkcs8(server_key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key) == 0) {
      std::ofstream(key_file) << std::string_view(reinterpret_cast<const char*>(key.data), key.size);
    }
    gnutls_free(key.data);
    gnutls_x509_crt_deinit(server);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(server_key);
    gnutls_x509_privkey_deinit(ca_key);
  }

 private:
  // A P-256 key.
  static gnutls_x509_privkey_t make_key() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    // The curve macro packs the curve into the argument that otherwise carries a bit count. The
    // caller owns the returned handle.
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    return key;
  }

  static std::string to_pem(gnutls_x509_crt_t cert) {
    gnutls_datum_t pem{nullptr, 0};
    std::string out;
    // GnuTLS allocates the buffer, so its bytes are copied out before it is freed. A failed export
    // gives an empty string.
    if (gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_PEM, &pem) == 0) {
      out.assign(reinterpret_cast<const char*>(pem.data), pem.size);
    }
    gnutls_free(pem.data);
    return out;
  }

  static std::string key_id(gnutls_x509_crt_t cert) {
    unsigned char id[64];
    // `size` goes in as the buffer's capacity and comes back as the digest's length: 20 raw bytes
    // for SHA-1 out of the 64 offered.
    std::size_t size = sizeof id;
    if (gnutls_x509_crt_get_key_id(cert, GNUTLS_KEYID_USE_SHA1, id, &size) != 0) return {};
    return std::string(reinterpret_cast<const char*>(id), size);
  }

  // Valid from an hour ago for a day; signed by `signer` as `issuer` (itself when none).
  static gnutls_x509_crt_t make_cert(gnutls_x509_privkey_t key, gnutls_x509_privkey_t signer, gnutls_x509_crt_t issuer,
                                     std::string_view cn, bool ca, unsigned char serial) {
    gnutls_x509_crt_t cert = nullptr;
    gnutls_x509_crt_init(&cert);
    // Extensions, which the rest of this method relies on, exist only in version 3 certificates.
    gnutls_x509_crt_set_version(cert, 3);
    gnutls_x509_crt_set_serial(cert, &serial, 1);
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_activation_time(cert, now - 3600);
    gnutls_x509_crt_set_expiration_time(cert, now + 86400);
    gnutls_x509_crt_set_key(cert, key);
    gnutls_x509_crt_set_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size()));
    gnutls_x509_crt_set_basic_constraints(cert, ca ? 1 : 0, -1);
    // Hashes the public key held by the certificate, so it must follow the call that sets the key.
    const std::string own_id = key_id(cert);
    if (ca) {
      gnutls_x509_crt_set_key_usage(cert, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
      gnutls_x509_crt_set_subject_key_id(cert, own_id.data(), own_id.size());
    } else {
      gnutls_x509_crt_set_key_usage(cert, GNUTLS_KEY_DIGITAL_SIGNATURE);
      gnutls_x509_crt_set_key_purpose_oid(cert, GNUTLS_KP_TLS_WWW_SERVER, 0);
      // An IP alternative name is stored as the four raw bytes in network order, not as text.
      in_addr loopback{};
      ::inet_pton(AF_INET, "127.0.0.1", &loopback);
      // Appending keeps the names already added; the loop below then adds the DNS names beside the
      // address.
      gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_IPADDRESS, &loopback, sizeof loopback, GNUTLS_FSAN_APPEND);
      for (const std::string_view name : {"localhost", "speed.test", "speed.test.example"}) {
        gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                             GNUTLS_FSAN_APPEND);
      }
      // The same digest the authority carries as its subject key id, so a verifier can link the
      // two certificates.
      const std::string issuer_id = key_id(issuer);
      gnutls_x509_crt_set_authority_key_id(cert, issuer_id.data(), issuer_id.size());
    }
    // Signing comes last because the signature covers every field set above.
    gnutls_x509_crt_sign2(cert, issuer != nullptr ? issuer : cert, signer, GNUTLS_DIG_SHA256, 0);
    return cert;
  }
};

}  // namespace tolvaran::test_support
