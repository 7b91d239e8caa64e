// The libcurl set-up that every HTTPS client shares: the agent's sink client and the speed
// check's transfer, and the updater's downloads. One place sets what no request may go without (no signals, HTTP/1.1, no
// redirects, one overall deadline, TLS 1.2 or later with the peer and its name checked against
// the system's roots or the ones given, the proxy chosen from the environment by `choose_proxy`),
// and keeps a small pool of reset handles so that later requests can reuse live connections.
//
// Included only by the sources that drive libcurl.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/curl/settings.hpp"

namespace tolvaran::curl {

// libcurl's process-wide start, once.
void global_init();

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the shared settings of one client hold.
struct Setup {
  // Empty: no User-Agent header at all.
  std::string user_agent;
  // PEM text of the only root certificates to trust; empty means the system's public roots.
  std::string root_ca_pem;
  ProxyChoice proxy;
  // The schemes a request may use, as CURLOPT_PROTOCOLS_STR takes them.
  std::string protocols = "http,https";
};

// Puts the shared settings on `c` with one overall deadline (connect included; at least 1 ms, as
// libcurl reads 0 as none), and `errbuf` (CURL_ERROR_SIZE bytes) as its error buffer. Gives the
// sentence of the first security or proxy setting libcurl refuses (a request without it must not
// be sent), or nothing.
std::optional<std::string> configure(CURL* c, const Setup& setup, std::chrono::milliseconds deadline, char* errbuf);

// Idle handles, each keeping its own live connections. A handle is used by one thread at a time;
// every handle given back has been reset, so it points at nothing of a finished request.
class EasyPool {
 public:
  explicit EasyPool(std::size_t keep = 4) : keep_(keep) {}
  // A pooled handle, or a new one; empty when libcurl could make none.
  Easy take();
  // Resets the handle (keeping its live connections) and keeps it if there is room.
  void give_back(Easy easy);

 private:
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<Easy> idle_;
};

}  // namespace tolvaran::curl
