// Why a libcurl transfer failed, told by its result code first: the one classification that the
// speed check's transfer and the reach check share, so a failure word never hangs on the wording
// of libcurl's message. Kept free of libcurl's header: the code goes in as its number.
#pragma once

#include <cstdint>

namespace tolvaran::wire {

enum class CurlCause : std::uint8_t {
  lookup,   // the name (of the host or of the proxy) did not resolve
  timeout,  // the overall or the connect time limit passed
  connect,  // no connection was made
  reset,    // the server sent nothing, or less than it announced
  os,       // a send or receive error: see the errno
  tls,      // the TLS handshake or the certificate check failed
  other,
};

struct CurlFailure {
  CurlCause cause = CurlCause::other;
  int os_errno = 0;  // CURLINFO_OS_ERRNO, for `os`
  // A time-out that came before the name lookup finished: the lookup hung, not the server.
  bool before_lookup = false;
  friend bool operator==(const CurlFailure&, const CurlFailure&) = default;
};

// `code` is the CURLcode, `os_errno` libcurl's CURLINFO_OS_ERRNO and `lookup_us` its
// CURLINFO_NAMELOOKUP_TIME_T (0 while the lookup had not finished).
CurlFailure classify_curl(int code, long os_errno, std::int64_t lookup_us);

}  // namespace tolvaran::wire
