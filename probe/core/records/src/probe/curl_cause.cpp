/*
 * Sorts curl's result codes into a small set of causes and keeps the system's error number beside
 * the cause.
 */
#include "tolvaran/core/probe/curl_cause.hpp"

#include <curl/curl.h>

namespace tolvaran::wire {

CurlFailure classify_curl(int code, long os_errno, std::int64_t lookup_us) {
  CurlFailure f;
  f.os_errno = static_cast<int>(os_errno);
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.cause = CurlCause::lookup;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.cause = CurlCause::timeout;
      // A lookup time of zero or less means no finished name lookup was recorded, so the time ran
      // out before the lookup was done.
      f.before_lookup = lookup_us <= 0;
      break;
    case CURLE_COULDNT_CONNECT:
      f.cause = CurlCause::connect;
      break;
    // The peer ended the exchange before a whole reply had come, which counts as a reset.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      f.cause = CurlCause::reset;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // An error number says more than a plain reset: a receive error with errno 0 is reset, with
      // any other value os.
      f.cause = os_errno != 0 ? CurlCause::os : CurlCause::reset;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      f.cause = CurlCause::tls;
      break;
    default:
      f.cause = CurlCause::other;
      break;
  }
  return f;
}

}  // namespace tolvaran::wire
