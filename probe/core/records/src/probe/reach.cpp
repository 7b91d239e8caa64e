/*
 * Fetches a host's trace page and judges from it whether the network lets the request through.
 * `check` does the fetch; a failed one is sorted by `unresolved_error`, and a page that arrived
 * goes to `parse_trace` for the address and to `trace_verdict` for the verdict.
 */
#include "tolvaran/core/probe/reach.hpp"

#include <algorithm>
#include <chrono>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::probe {
namespace {

bool upper_letters(std::string_view s, std::size_t least, std::size_t most) {
  return s.size() >= least && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

namespace trace {

// Reads at most 64 lines of the first 4096 characters. An ip line is required, and one that does
// not parse fails the whole page, while a bad loc or colo is only dropped. When a key repeats, the
// last accepted value stays.
std::optional<wire::PublicAddr> parse_trace(std::string_view text) {
  text = utf8::first_chars(text, 4096);
  std::optional<std::string> ip;
  std::optional<std::string> country, colo;
  std::size_t at = 0;
  for (int line_no = 0; line_no < 64 && at <= text.size(); ++line_no) {
    // With no newline left, find gives npos and the minimum turns it into the text's end, so an
    // unterminated last line is read too.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("ip=")) {
      const auto addr = platform::IpAddr::parse(utf8::trim(line.substr(3)));
      if (!addr) return std::nullopt;
      ip = addr->text();
    } else if (line.starts_with("loc=")) {
      const std::string_view v = utf8::trim(line.substr(4));
      if (upper_letters(v, 2, 2) && v != "XX") country = std::string(v);
    } else if (line.starts_with("colo=")) {
      const std::string_view v = utf8::trim(line.substr(5));
      if (upper_letters(v, 2, 5)) colo = std::string(v);
    }
    if (end == text.size()) break;
  }
  if (!ip) return std::nullopt;
  return wire::PublicAddr{*ip, country, colo};
}

}  // namespace trace

namespace reach {

// A page that came back but does not read as a trace means something else answered, hence
// intercepted; an empty or absent one is silent.
Verdict trace_verdict(const std::optional<std::string>& text, bool unresolved) {
  if (unresolved) return Verdict::unresolved;
  if (!text || text->empty()) return Verdict::silent;
  return trace::parse_trace(*text) ? Verdict::open : Verdict::intercepted;
}

// A curl cause decides alone. Without one the error text is searched in lower case, so "Could not
// resolve host" matches "resolve".
bool unresolved_error(const content::TransferError& error) {
  if (error.curl) return error.curl->cause == wire::CurlCause::lookup;
  std::string lower = error.text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (std::string_view phrase : {"resolve", "lookup", "name or service", "nodename nor servname", "no such host", "dns error"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::pair<std::optional<wire::PublicAddr>, Verdict> check(content::Transfer& transfer, const std::string& host) {
  using namespace std::chrono_literals;
  auto page = transfer.fetch_text("https://" + host + "/cdn-cgi/trace", 5s, 4096);
  if (!page) return {std::nullopt, unresolved_error(page.error()) ? Verdict::unresolved : Verdict::silent};
  return {trace::parse_trace(*page), trace_verdict(*page, false)};
}

}  // namespace reach
}  // namespace tolvaran::probe
