#include "tolvaran/curl/easy.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvaran::wire::curl {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> configure(CURL* c, const Setup& setup, std::chrono::milliseconds deadline, char* errbuf) {
  std::optional<std::string> refused;
  auto must = [&](CURLcode rc, std::string_view what) {
    if (rc != CURLE_OK && !refused) refused = fmt::format("libcurl refused {}: {}", what, curl_easy_strerror(rc));
  };
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  must(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, setup.protocols.c_str()), "the allowed protocols");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  must(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L), "the refusal of redirects");
  // libcurl reads 0 as "no deadline" and refuses a negative one (keeping none): either would
  // let a request wait forever, so the shortest deadline it takes is 1 ms.
  const long deadline_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(deadline.count(), 1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadline_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, deadline_ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, setup.user_agent.empty() ? nullptr : setup.user_agent.c_str());
  // The proxy chosen by `choose_proxy`; "" turns off libcurl's own look at the environment. A
  // refused proxy would leave libcurl's own choice in place, so it fails the request instead.
  must(curl_easy_setopt(c, CURLOPT_PROXY, setup.proxy.proxy.c_str()), "the proxy");
  must(curl_easy_setopt(c, CURLOPT_NOPROXY, setup.proxy.no_proxy.c_str()), "the hosts reached without a proxy");
  must(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)), "the lowest TLS version");
  must(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "the check of the server's certificate");
  must(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "the check of the server's name");
  must(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr), "the root certificates");
  if (setup.root_ca_pem.empty()) {
    const std::string bundle(SYSTEM_CA_BUNDLE);
    must(curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str()), "the root certificates");  // copied by libcurl
  } else {
    must(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr), "the root certificates");
    curl_blob blob{const_cast<char*>(setup.root_ca_pem.data()), setup.root_ca_pem.size(), CURL_BLOB_COPY};
    must(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob), "the root certificates");
  }
  return refused;
}

Easy EasyPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Easy e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  return Easy(curl_easy_init());
}

void EasyPool::give_back(Easy easy) {
  if (!easy) return;
  // The handle may still point into the finished request (its error buffer, callbacks' data,
  // headers and body), and libcurl may write into the error buffer until the handle is cleaned
  // up (closing a connection it kept): every option is cleared before the handle is kept or
  // dropped. The reset keeps its live connections.
  curl_easy_reset(easy.get());
  std::lock_guard lock(mutex_);
  if (idle_.size() < keep_) idle_.push_back(std::move(easy));
}

}  // namespace tolvaran::wire::curl

namespace tolvaran::wire {

ProxyChoice choose_proxy(const std::function<const char*(const char*)>& getenv) {
  auto first_set = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* n : names) {
      const char* v = getenv(n);
      if (v != nullptr && *v != '\0') return v;
    }
    return {};
  };
  ProxyChoice c;
  c.proxy = first_set({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  c.no_proxy = first_set({"NO_PROXY", "no_proxy"});
  return c;
}

ProxyChoice environment_proxy() {
  return choose_proxy([](const char* name) { return std::getenv(name); });
}

}  // namespace tolvaran::wire
