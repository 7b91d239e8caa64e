/*
 * Fetches one URL into memory over HTTPS with libcurl, within a given number of bytes. The client
 * stores settings only; every fetch_bounded call makes its own handle and an Exchange that both
 * callbacks write to. on_header judges the status and the announced length once the head is
 * complete, on_body collects what follows, and either can stop the transfer by returning 0.
 * fetch_bounded then looks at the Exchange before libcurl's result code, because a deliberate stop
 * shows up there as a transfer error too.
 */
#include "tolvaran/updater/download.hpp"

#include <curl/curl.h>

#include <utility>

#include "tolvaran/base/files.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/curl/easy.hpp"

namespace tolvaran::updater {

class HttpClient {
 public:
  curl::Setup setup;
  std::chrono::milliseconds limit{};
};

Outcome<std::shared_ptr<HttpClient>> http_client(const ClientOptions& options) {
  curl::global_init();
  auto client = std::make_shared<HttpClient>();
  client->setup.root_ca_pem = options.root_ca_pem;
  client->setup.proxy = curl::environment_proxy();
  client->setup.protocols = "https";
  client->limit = options.limit;
  // A handle proves that libcurl can be set up at all; each request makes its own.
  curl::Easy probe(curl_easy_init());
  if (!probe) return std::unexpected(Failure("the HTTP client could not be made"));
  return client;
}

namespace {

struct Phrase {
  long code;
  std::string_view text;
};

// The standard reason phrases of the HTTP status registry.
constexpr Phrase phrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
    {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

// What one request learns while libcurl runs it.
struct Exchange {
  // Set by fetch_bounded before the transfer starts; on_header asks it for the status and the
  // length.
  CURL* easy = nullptr;
  std::uint64_t limit = 0;
  statefile::CappedBuffer body;
  bool head_done = false;
  bool coded = false;           // the answer names a content coding
  bool stopped_at_head = false;  // not 200, or announced too long: the body is never read
  bool too_large = false;
  long status = 0;

  explicit Exchange(std::uint64_t cap) : limit(cap), body(cap) {}
};

// `name` must be lower case, since only the line's letters are folded: "Content-Encoding: gzip"
// matches "content-encoding". The size test comes first so that line[name.size()] lies inside the
// line.
bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] + 32) : line[i];
    if (a != name[i]) return false;
  }
  return true;
}

// libcurl calls this once for each header line. Returning a count other than n makes it end the
// transfer, which is how a refused answer stops before its body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Trailer blocks after the body are skipped.
  if (x.head_done) return n;
  const std::string_view line = utf8::trim(std::string_view(data, n));
  if (header_named(line, "content-encoding")) x.coded = true;
  // Trimming leaves nothing only of the blank line that closes the head; until that line arrives,
  // just the content coding is noted.
  if (!line.empty()) return n;
  long code = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {
    x.coded = false;  // an interim answer; the real head follows
    return n;
  }
  x.head_done = true;
  x.status = code;
  if (code != 200) {
    x.stopped_at_head = true;
    return 0;
  }
  curl_off_t announced = -1;
  // Content-Length counts coded bytes, so with a content coding it does not give the decoded size,
  // and the limit is left to on_body. An unknown length is -1 and passes; with a limit of 1000, an
  // announced 1000 goes through and 1001 is refused.
  if (!x.coded && curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced >= 0 && static_cast<std::uint64_t>(announced) > x.limit) {
    x.too_large = true;
    x.stopped_at_head = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // A piece past the allowance ends the transfer; nothing of it is kept beyond the limit.
  if (!x.body.add(std::string_view(data, n))) {
    x.too_large = true;
    return 0;
  }
  return n;
}

}  // namespace

// 404 gives "404 Not Found"; a code outside the table keeps its number and gets
// unknown_status_text.
std::string status_line(long code) {
  for (const Phrase& p : phrases) {
    if (p.code == code) return std::to_string(code) + " " + std::string(p.text);
  }
  return std::to_string(code) + " " + std::string(unknown_status_text);
}

// A 200 gives the body, a 204 an empty optional, and any other status a Failure: a 301 is reported
// as "The update server returned 301 Moved Permanently."
Outcome<std::optional<std::string>> fetch_bounded(HttpClient& client, const std::string& url, std::uint64_t limit) {
  curl::Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(Failure("the HTTP client could not be made"));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto refused = curl::configure(c, client.setup, client.limit, errbuf)) return std::unexpected(Failure(*refused));
  Exchange x(limit);
  x.easy = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Without this, a proxy's reply to CONNECT would reach on_header first, and its 200 would be
  // taken for the server's own head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  const CURLcode rc = curl_easy_perform(c);
  // Tested first because an announced length over the limit also sets stopped_at_head, with status
  // 200, and would otherwise be reported as "returned 200 OK".
  if (x.too_large) return std::unexpected(Failure(std::string(too_large_text)));
  if (x.stopped_at_head) {
    if (x.status == 204) return std::optional<std::string>();
    return std::unexpected(Failure("The update server returned " + status_line(x.status) + "."));
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more exact message when libcurl wrote one; otherwise the general text
    // for the code is used.
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(Failure(detail));
  }
  // A 200 whose head ended the transfer without a blank line cannot happen; any other code that
  // reached here had no head callback (HTTP/0.9 is refused by libcurl), so the status decides.
  if (!x.head_done) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code == 204) return std::optional<std::string>();
    if (code != 200) return std::unexpected(Failure("The update server returned " + status_line(code) + "."));
  }
  return std::optional<std::string>(std::move(x.body.bytes()));
}

}  // namespace tolvaran::updater
