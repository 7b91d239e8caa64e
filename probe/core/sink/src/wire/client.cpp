#include "tolvaran/core/wire/client.hpp"

#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/utf8.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/curl/easy.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::wire {

namespace {

auto logger() { return log::get("tolvaran_core::wire"); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_ci(a, b); }

// The IPv4 address as a number (its first byte the highest).
std::uint32_t v4_number(const std::uint8_t* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

bool in_v4(std::uint32_t addr, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// The helpers below take the 16 bytes of an IPv6 address.
bool v6_loopback(const std::uint8_t* a) {
  for (int i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] == 1;
}

bool v6_unspecified(const std::uint8_t* a) {
  for (int i = 0; i < 16; ++i)
    if (a[i] != 0) return false;
  return true;
}

// ::ffff:a.b.c.d
bool v6_v4_mapped(const std::uint8_t* a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xFF && a[11] == 0xFF;
}

bool v6_unique_local(const std::uint8_t* a) { return (a[0] & 0xFE) == 0xFC; }  // fc00::/7
bool v6_link_local(const std::uint8_t* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

// The private ranges a plain-http development sink may sit in.
bool dev_sink_v4(std::uint32_t a) {
  return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
         in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(169, 254, 0, 0), 16);
}

// ---- libcurl plumbing ----

using curl::Easy;
using curl::Slist;

// A header value the request may carry: tab and visible ASCII, and bytes of UTF-8 text; never
// a line break or another control character, which would let a value forge further headers.
bool sendable_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What one transfer collects.
struct Exchange {
  explicit Exchange(std::uint64_t cap) : body(cap) {}
  statefile::CappedBuffer body;
  std::optional<std::string> retry_after;  // the raw value of the final answer's first Retry-After
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // Returning less than `len` makes libcurl stop the transfer: the rest is never read.
  return ex->body.add(std::string_view(data, len)) ? len : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): only the final answer's headers count.
    ex->retry_after.reset();
    return len;
  }
  constexpr std::string_view name = "retry-after:";
  if (!ex->retry_after && starts_with_ci(line, name)) {
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    ex->retry_after = std::string(value);
  }
  return len;
}

}  // namespace

// ---- signing ----

std::string signing_message(std::string_view method, std::string_view path, std::int64_t timestamp,
                            std::string_view body) {
  std::string m(method);
  std::transform(m.begin(), m.end(), m.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return fmt::format("{}\n{}\n{}\n{}\n{}", SIGNING_LABEL, m, path, timestamp, sha256_hex(body));
}

std::string signature_header(const identity::Identity& id, std::string_view method, std::string_view path,
                             std::int64_t timestamp, std::string_view body) {
  return "ed25519:" + identity::base64(id.sign(signing_message(method, path, timestamp, body)));
}

std::int64_t unix_seconds(const clock::Source& clocks) {
  const double wall = clocks.wall();
  if (!(wall > 0.0)) return 0;  // before 1970, or not a number
  if (wall >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(wall);
}

// ---- gzip ----

statefile::IoResult<std::string> gzip(std::string_view bytes) {
  // The compressor takes its input and output sizes as 32-bit counts, all in one call: a larger
  // body would be compressed only in part and still end the stream, so it is refused.
  if (bytes.size() > std::numeric_limits<uInt>::max() / 2)
    return std::unexpected(statefile::IoError{statefile::ErrorKind::invalid_input, 0, "gzip: the body is too large to compress"});
  z_stream zs{};
  // 15 + 16: a gzip wrapper with zlib's default header (no name, time 0).
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(statefile::IoError{statefile::ErrorKind::os, 0, "gzip: could not start the compressor"});
  std::string out;
  out.resize(deflateBound(&zs, bytes.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return std::unexpected(statefile::IoError{statefile::ErrorKind::os, 0, fmt::format("gzip: compression failed ({})", rc)});
  out.resize(produced);
  return out;
}

// ---- address rules ----

std::expected<bool, std::string> check_sink_url(std::string_view url) {
  std::string_view u = utf8::trim(url);
  if (u.starts_with("https://")) return false;
  if (!u.starts_with("http://"))
    return std::unexpected(std::string("the sink URL must start with https:// (or http:// for a development sink on the LAN)"));

  std::string_view authority = u.substr(7);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    host.remove_prefix(1);
    host = host.substr(0, std::min(host.find(']'), host.size()));
    host = host.substr(0, std::min(host.find('%'), host.size()));
  } else {
    host = host.substr(0, std::min(host.find(':'), host.size()));
  }

  if (host.empty()) return std::unexpected(std::string("the sink URL has no host"));
  if (equals_ci(host, "localhost")) return true;
  if (const auto ip = platform::IpAddr::parse(host)) {
    const std::uint8_t* b = ip->data();
    if (ip->is_v4() ? dev_sink_v4(v4_number(b)) : (v6_unique_local(b) || v6_loopback(b) || v6_link_local(b)))
      return true;
  }
  return std::unexpected(fmt::format(
      "plain http:// is only allowed to a development sink on this machine or the local network (loopback, RFC 1918, "
      "link-local, IPv6 ULA); {} is not one \u2014 use https://",
      host));
}

namespace {

bool lan_v4(std::uint32_t n) {
  return in_v4(n, v4(10, 0, 0, 0), 8) || in_v4(n, v4(127, 0, 0, 0), 8) || in_v4(n, v4(172, 16, 0, 0), 12) ||
         in_v4(n, v4(192, 168, 0, 0), 16) || in_v4(n, v4(169, 254, 0, 0), 16) || in_v4(n, v4(100, 64, 0, 0), 10) ||
         in_v4(n, v4(224, 0, 0, 0), 4) || n == 0 || n == 0xFFFFFFFFu;
}

}  // namespace

bool is_lan_address(const platform::IpAddr& a) {
  const std::uint8_t* b = a.data();
  if (a.is_v4()) return lan_v4(v4_number(b));
  if (v6_v4_mapped(b)) return lan_v4(v4_number(b + 12));
  return b[0] == 0xFF || v6_loopback(b) || v6_unique_local(b) || v6_unspecified(b) || v6_link_local(b);
}

bool is_lan_address(std::string_view text) {
  const auto ip = platform::IpAddr::parse(text);
  return ip && is_lan_address(*ip);
}

bool valid_device_id(std::string_view id) {
  if (id.size() != 28 || !id.starts_with("d_")) return false;
  for (char c : id.substr(2)) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (!ok || c == 'I' || c == 'L' || c == 'O' || c == 'U') return false;
  }
  return true;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view v = utf8::trim(value);
  if (v.empty() || v == "+" || v == "-") return std::nullopt;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// ---- the client ----

struct Client::Agent {
  std::string base;
  std::chrono::milliseconds timeout{};
  const clock::Source* clock = nullptr;
  // The user agent, the roots and the proxy: the settings every libcurl client shares.
  curl::Setup setup;
  curl::EasyPool pool;

  // The shared settings and the client's own: gzip answers decoded before they reach the capped
  // buffer, and the answer's body and headers into `ex`. Gives the sentence of the first security
  // setting that libcurl refuses (a request without it must not be sent), or nothing.
  std::optional<std::string> configure(CURL* c, Exchange& ex, char* errbuf) const {
    std::optional<std::string> refused = curl::configure(c, setup, timeout, errbuf);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    return refused;
  }

  struct Done {
    CURLcode code = CURLE_OK;
    std::string error;
    std::uint16_t status = 0;
    long os_errno = 0;           // CURLINFO_OS_ERRNO, for a failed transfer
    curl_off_t lookup_us = 0;    // CURLINFO_NAMELOOKUP_TIME_T: 0 while the lookup had not finished

    // The failure of a transfer that did not end in an answer.
    WireError failure() const {
      return WireError::NetworkFailure::of_transfer(error, static_cast<int>(code), os_errno, lookup_us > 0);
    }
  };

  // One request on a pooled handle: the shared settings, then `request`'s own (method, body,
  // headers), to `url`; the answer goes into `ex`.
  std::expected<Done, WireError> transfer(const std::string& url, Exchange& ex,
                                          const std::function<void(CURL*)>& request) {
    Easy easy = pool.take();
    if (!easy) return std::unexpected(WireError::NetworkFailure{"could not start an HTTP request"});
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Done done;
    const std::optional<std::string> refused = configure(c, ex, errbuf);
    if (!refused) {
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      request(c);
      done.code = curl_easy_perform(c);
      if (done.code != CURLE_OK) {
        done.error = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(done.code);
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &done.os_errno);
        curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &done.lookup_us);
      }
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      done.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    }
    // The handle still points into this call (the error buffer on this stack, `ex`, the
    // request's headers and body): the pool clears every option before it keeps or drops it.
    pool.give_back(std::move(easy));
    if (refused) return std::unexpected(WireError::NetworkFailure{*refused});
    return done;
  }
};

Client Client::with_timeout(std::string_view base, std::string_view agent_version, std::string_view os,
                            std::string_view arch, std::chrono::milliseconds timeout, ClientOptions options) {
  curl::global_init();
  auto agent = std::make_shared<Agent>();
  std::string_view b = base;
  while (b.ends_with('/')) b.remove_suffix(1);
  agent->base = std::string(b);
  agent->setup.user_agent = fmt::format("tolvaran-agent/{} ({}; {})", agent_version, os, arch);
  agent->timeout = timeout;
  agent->setup.root_ca_pem = std::move(options.root_ca_pem);
  agent->clock = options.clock != nullptr ? options.clock : &clock::system();
  agent->setup.proxy = curl::environment_proxy();
  return Client(std::move(agent));
}

const std::string& Client::base() const { return agent_->base; }
const std::string& Client::user_agent() const { return agent_->setup.user_agent; }
const curl::ProxyChoice& Client::proxy() const { return agent_->setup.proxy; }
const clock::Source& Client::clock() const { return *agent_->clock; }

std::expected<RawAnswer, WireError> Client::post(std::string_view path, std::string_view body,
                                                 std::string_view content_type, bool gzipped,
                                                 const identity::Identity* identity,
                                                 std::optional<std::string_view> device_id) const {
  const std::string url = agent_->base + std::string(path);

  std::vector<std::pair<std::string_view, std::string>> headers;
  headers.emplace_back("Content-Type", std::string(content_type));
  if (identity != nullptr) {
    const std::int64_t ts = unix_seconds(*agent_->clock);
    headers.emplace_back("X-Timestamp", std::to_string(ts));
    headers.emplace_back("X-Signature", signature_header(*identity, "POST", path, ts, body));
  }
  if (device_id) headers.emplace_back("X-Device-Id", std::string(*device_id));
  if (gzipped) headers.emplace_back("Content-Encoding", "gzip");

  Slist list;
  for (const auto& [name, value] : headers) {
    if (!sendable_header_value(value))
      return std::unexpected(WireError::NetworkFailure{fmt::format("the {} header holds a character that cannot be sent", name)});
    // libcurl drops a "Name:" line with nothing but blanks after the colon; "Name;" sends the
    // header with its empty value (blanks around a value are not part of it in HTTP).
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    const std::string line = blank ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return std::unexpected(WireError::NetworkFailure{"out of memory for the request headers"});
    (void)list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" pause before larger bodies.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:"); next != nullptr) {
    (void)list.release();
    list.reset(next);
  }

  Exchange ex(ANSWER_CAP);
  const Agent::Done done = TOLVARAN_TRY(agent_->transfer(url, ex, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  }));

  if (ex.body.over()) {
    const auto status = done.status != 0 ? std::optional<std::uint16_t>(done.status) : std::nullopt;
    return std::unexpected(
        WireError::Decode{fmt::format("the sink's answer is larger than {} bytes; not read", ANSWER_CAP), status});
  }
  if (done.code != CURLE_OK) {
    logger()->debug("wire: POST {} failed: {}", path, done.error);
    return std::unexpected(done.failure());
  }
  RawAnswer answer;
  answer.status = done.status;
  answer.retry_after = ex.retry_after ? retry_after_seconds(*ex.retry_after) : std::nullopt;
  answer.body = std::move(ex.body.bytes());
  return answer;
}

std::expected<AgentVersion, WireError> Client::fetch_version(std::string_view url) const {
  Exchange ex(VERSION_ANSWER_CAP);
  const Agent::Done done = TOLVARAN_TRY(
      agent_->transfer(std::string(url), ex, [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); }));

  if (ex.body.over()) return std::unexpected(WireError::Decode{"the version answer is over 64 KiB; not read"});
  if (done.code != CURLE_OK) return std::unexpected(done.failure());
  const std::uint16_t status = done.status;
  if (status >= 300 && status <= 399) return std::unexpected(WireError::SinkAnswered{status, "redirect refused"});
  if (status == 200) {
    auto v = json::read<AgentVersion>(ex.body.bytes());
    if (!v) return std::unexpected(WireError::Decode{v.error().text()});
    return std::move(*v);
  }
  if (auto e = answer_error(RawAnswer{status, std::move(ex.body.bytes()), std::nullopt})) return std::unexpected(std::move(*e));
  return std::unexpected(WireError::Decode{"unexpected version response"});
}

}  // namespace tolvaran::wire
