#include "tolvaran/curl/easy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <map>

#include <fmt/format.h>

#include "tolvaran/base/fd.hpp"

namespace tolvaran::curl {
namespace {

// libcurl takes no option text or blob past 8,000,000 bytes; given roots past that are refused
// as it refuses them.
constexpr std::size_t max_roots_bytes = 8'000'000;
// Distinct sets of given roots kept at once (a program uses one; tests a few each).
constexpr std::size_t max_roots_files = 64;

// libcurl's GnuTLS flavour reads root certificates only from a file (it has no
// CURLOPT_CAINFO_BLOB), and reads it at every new connection. Each distinct set of given roots
// is kept in a sealed memory file for the life of the process and handed to libcurl by its
// /proc/self/fd path: nothing lands on disk, nothing can change it once sealed, no child inherits
// it, and one path always stands for one text (libcurl reuses a connection only for the same
// path). The path, or the sentence of what failed.
std::expected<std::string, std::string> roots_file(const std::string& pem) {
  static std::mutex mutex;
  // Never freed: a handle may read a file until the process ends.
  static auto* files = new std::map<std::string, int>();
  std::lock_guard lock(mutex);
  const auto path_of = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  if (const auto found = files->find(pem); found != files->end()) return path_of(found->second);
  if (files->size() >= max_roots_files) {
    return std::unexpected(fmt::format("more than {} different sets of root certificates were given", max_roots_files));
  }
  UniqueFd fd(::memfd_create("tolvaran-roots", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(os_error(errno));
  for (std::size_t done = 0; done < pem.size();) {
    const ssize_t n = ::write(fd.get(), pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(os_error(errno));
  }
  const int kept = fd.release();
  files->emplace(pem, kept);
  return path_of(kept);
}

}  // namespace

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
  } else if (setup.root_ca_pem.size() > max_roots_bytes) {
    // Without roots of its own the handle would still trust libcurl's built-in bundle: refused.
    must(CURLE_BAD_FUNCTION_ARGUMENT, "the root certificates");
  } else if (auto file = roots_file(setup.root_ca_pem)) {
    must(curl_easy_setopt(c, CURLOPT_CAINFO, file->c_str()), "the root certificates");  // copied by libcurl
  } else if (!refused) {
    refused = fmt::format("the root certificates could not be kept for libcurl: {}", file.error());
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

}  // namespace tolvaran::curl
