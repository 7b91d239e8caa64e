// The Linux side of the speed check's transfer: `HttpTransfer`, the real `Transfer` (libcurl for
// downloads, the warm-up and the trace page; the HTTP probe's fetch for the first request), and
// `RealUpload`, one upload stream over a TCP and TLS connection of its own, so the body is sent
// from one zero buffer and the sending is timed apart from the set-up.
//
// Included only by its own source and by tests; the daemon reaches it through
// `content::http_transfer`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/tls_stream.hpp"
#include "tolvaran/core/probe/content.hpp"
#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/curl/easy.hpp"

namespace tolvaran::probe::content {

// One upload stream to port 443 of the URL's host: a POST of zero bytes with "Connection:
// close", bounded by one deadline (its time limit from the making) that is tested before
// connecting, before each 256 KiB piece of the body and before reading the answer, and that
// bounds every send and receive on the connection (a write blocked by a peer that does not read
// fails when the deadline passes, however the TLS library splits it).
class RealUpload final : public UploadSession {
 public:
  // The URL's parts (its error otherwise); the deadline is now plus `limit`; not connected.
  static std::expected<std::unique_ptr<RealUpload>, TransferError> make(std::string_view url, http::TlsConfigRef tls,
                                                                        std::string user_agent, Duration limit,
                                                                        dns::Lookup lookup = dns::system_lookup);
  // Sends the TLS close-notify and closes the socket, errors ignored.
  ~RealUpload() override;
  RealUpload(const RealUpload&) = delete;
  RealUpload& operator=(const RealUpload&) = delete;

  // Looks the host up (its first IPv4 address, else its first), connects within what remains
  // (3 s at most) and makes the TLS handshake.
  std::expected<void, TransferError> open() override;
  std::expected<void, TransferError> send(std::uint64_t bytes) override;
  std::expected<std::string, TransferError> status_line() override;

 private:
  RealUpload(HttpsParts parts, http::TlsConfigRef tls, std::string user_agent, clock::Instant deadline,
             dns::Lookup lookup);
  // What remains until the deadline, or "upload deadline".
  std::expected<Duration, TransferError> remaining() const;
  std::expected<void, TransferError> write_all(const char* data, std::size_t len);
  // The error of a failed handshake, write or read (`code`, the TLS library's).
  TransferError io_failure(int code);
  void drop_tls();

  HttpsParts parts_;
  http::TlsConfigRef tls_;
  std::string user_agent_;
  clock::Instant deadline_;
  dns::Lookup lookup_;
  platform::tls::Stream stream_;
  UniqueFd socket_;
};

class HttpTransfer final : public Transfer {
 public:
  // `ca_pem`: the only root to trust, for downloads, fetches and uploads alike; none means the
  // system's roots.
  explicit HttpTransfer(std::string user_agent, std::optional<std::string> ca_pem = std::nullopt);

  void warm_up(const std::string& url) override;
  // A GET whose status must lie in 200..=299; the body is counted through a 256 KiB buffer, never
  // kept. The time covers the request and the whole body.
  std::expected<Downloaded, TransferError> download(const std::string& url, Duration limit) override;
  std::expected<Uploaded, TransferError> upload(const std::string& url, std::uint64_t bytes, Duration limit) override;
  // The body of any answer, up to `max_bytes` (the rest is not read), as UTF-8 with U+FFFD for
  // what is not.
  std::expected<std::string, TransferError> fetch_text(const std::string& url, Duration limit,
                                                       std::size_t max_bytes) override;
  std::optional<RequestPhases> first_request(const std::string& host, const std::string& path) override;
  clock::Instant now() override;

 private:
  struct Performed;
  // One GET of `url` on a pooled handle with the shared settings, the body going to `write`.
  std::expected<Performed, TransferError> get(const std::string& url, Duration limit, curl_write_callback write,
                                              void* data);
  // The TLS configuration of uploads and the first request, made at first use; a failure leaves
  // the slot empty for the next try.
  std::expected<http::TlsConfigRef, TransferError> tls();

  std::string user_agent_;
  std::optional<std::string> ca_pem_;
  curl::Setup setup_;
  curl::EasyPool pool_;
  std::mutex tls_mutex_;
  http::TlsConfigRef tls_;
};

}  // namespace tolvaran::probe::content
