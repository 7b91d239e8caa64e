/*
 * Checks how a curl result code, the OS errno and the lookup time in microseconds together become
 * one CurlFailure.
 */
#include "tolvaran/core/probe/curl_cause.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace tolvaran::wire {
namespace {

TEST(CurlCause, TheCodeDecides) {
  struct Case {
    CURLcode code;
    long os_errno;
    std::int64_t lookup_us;
    CurlFailure want;
  };
  // A send or receive error keeps its errno as cause "os", and without one falls back to "reset".
  // A refused connection stays "connect" but carries its errno along. The lookup time matters for
  // a timeout: 1200 means the name was resolved, while 0 sets the flag.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, {CurlCause::lookup, 0, false}},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, {CurlCause::lookup, 0, false}},
      {CURLE_OPERATION_TIMEDOUT, 0, 1200, {CurlCause::timeout, 0, false}},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, {CurlCause::timeout, 0, true}},  // the lookup never finished
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 900, {CurlCause::connect, ECONNREFUSED, false}},
      {CURLE_GOT_NOTHING, 0, 900, {CurlCause::reset, 0, false}},
      {CURLE_PARTIAL_FILE, 0, 900, {CurlCause::reset, 0, false}},
      {CURLE_RECV_ERROR, ECONNRESET, 900, {CurlCause::os, ECONNRESET, false}},
      {CURLE_SEND_ERROR, EPIPE, 900, {CurlCause::os, EPIPE, false}},
      {CURLE_RECV_ERROR, 0, 900, {CurlCause::reset, 0, false}},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 900, {CurlCause::tls, 0, false}},
      {CURLE_SSL_CONNECT_ERROR, 0, 900, {CurlCause::tls, 0, false}},
      {CURLE_URL_MALFORMAT, 0, 0, {CurlCause::other, 0, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_curl(c.code, c.os_errno, c.lookup_us), c.want) << c.code;
}

}  // namespace
}  // namespace tolvaran::wire
