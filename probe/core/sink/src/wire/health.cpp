#include "tolvaran/core/wire/health.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/curl/easy.hpp"

namespace tolvaran::wire {
namespace {

// The answer's body is not wanted; it is read so the transfer completes, and dropped.
std::size_t drop_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::expected<std::uint16_t, std::string> health_status(std::string_view url, std::chrono::milliseconds timeout,
                                                        const ClientOptions& options) {
  curl::global_init();
  curl::Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not start an HTTP request"));
  CURL* c = easy.get();
  curl::Setup setup;
  setup.user_agent = fmt::format("tolvaran-agent/{} ({}; {})", build::agent_version, build::os, build::arch);
  setup.root_ca_pem = options.root_ca_pem;
  setup.proxy = curl::environment_proxy();
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (auto refused = curl::configure(c, setup, timeout, errbuf)) return std::unexpected(std::move(*refused));
  const std::string target(url);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop_body);
  // Unlike the sink's own requests, this GET follows redirects: at most 10, and only to the
  // same schemes the first request may use.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, setup.protocols.c_str());
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return std::unexpected(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
}

}  // namespace tolvaran::wire
