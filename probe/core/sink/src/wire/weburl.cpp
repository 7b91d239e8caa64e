/*
 * Parses web addresses strictly and decides which of them may be opened. parse splits the text
 * into scheme, authority and remainder, and returns the original text beside a normalised Origin,
 * or a Refused with its reason. The other entry points build on it: brand_page joins a site to a
 * fixed set of pages, home_service accepts a bare https origin, and Target::check demands the same
 * origin as the enrolled sink. The checks work on text alone and no name is resolved.
 */
#include "tolvaran/core/wire/weburl.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::weburl {
namespace {

using Reason = Refused::Reason;

// Bounds how much of an unknown scheme is echoed back in the refusal text.
constexpr std::size_t scheme_detail_max = 32;

// These tests compare ASCII ranges directly, so the locale has no influence and bytes above 127
// count as neither letters nor digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::unexpected<Refused> refuse(Reason reason, std::string detail = {}) {
  return std::unexpected(Refused{reason, std::move(detail)});
}

// Four decimal parts from 0 to 255, no leading zeros, no sign, nothing else.
std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    unsigned value = 0;
    while (at < s.size() && is_digit(s[at]) && at - start < 3) value = value * 10 + static_cast<unsigned>(s[at++] - '0');
    const std::size_t len = at - start;
    // At most three digits are read for a part, so the value cannot exceed 999 before this check.
    // A single "0" passes, while "04" and "256" are refused; a fourth digit fails below, where a
    // dot or the end is expected.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (at >= s.size() || s[at] != '.') return std::nullopt;
    ++at;
  }
  // Leftover text after the fourth part is refused, as in "1.2.3.4.5".
  if (at != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6(std::string_view s) {
  // inet_pton reads a C string: a NUL inside would end the text early, so only the characters
  // an IPv6 address is written with get that far (a zone such as "%eth0" is refused too).
  if (s.empty() || s.size() > 45) return std::nullopt;
  for (char c : s) {
    if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
  }
  const std::string text(s);
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

std::optional<std::uint16_t> port_number(std::string_view s) {
  // Five digits keep the value at 99999 or less, so it cannot overflow. Leading zeros are
  // accepted, so "00443" gives 443, while empty text and zero are refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool plain_characters(std::string_view rest) {
  static constexpr std::string_view marks = "#&+-./:=?_~";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_alnum(c) || marks.find(c) != std::string_view::npos) continue;
    // A percent sign needs two hex digits after it: "%2F" passes and the index moves past it,
    // while "%2" at the end is refused. Nothing is decoded here.
    if (c == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// True when nothing but the authority follows the first "//" of an address's text.
bool origin_only(std::string_view text) {
  const auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return false;
  // A single trailing slash would already count as a path, so callers cut trailing slashes before
  // asking.
  return text.substr(slashes + 2).find_first_of("/?#") == std::string_view::npos;
}

}  // namespace

// Validates the name label by label, then lets the last label decide between a domain and an IPv4
// address. An empty label is refused, so a trailing dot is too. Domains are stored in lower case,
// which makes later host comparisons independent of the case typed.
std::optional<Host> plain_host(std::string_view s) {
  if (s.empty() || s.size() > 253) return std::nullopt;
  std::string_view last;
  for (std::size_t at = 0;;) {
    const std::size_t dot = s.find('.', at);
    const std::string_view label = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (!valid_label(label)) return std::nullopt;
    last = label;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  bool numeric = true;
  for (char c : last) numeric = numeric && is_digit(c);
  const bool hex_form = last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
  if (numeric || hex_form) {
    auto quad = dotted_quad(s);
    if (!quad) return std::nullopt;
    Host host{Host::Kind::ipv4, {}, {}};
    std::copy(quad->begin(), quad->end(), host.bytes.begin());
    return host;
  }
  return Host{Host::Kind::domain, lowered(s), {}};
}

std::string Host::text() const {
  switch (kind) {
    case Kind::domain:
      return domain;
    case Kind::ipv4:
      return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    case Kind::ipv6: {
      char buf[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return "[]";
      // The brackets keep the colons of the address apart from a port that may follow.
      return fmt::format("[{}]", buf);
    }
  }
  return domain;
}

std::string Refused::text() const {
  switch (reason) {
    case Reason::empty:
      return "the address is empty";
    case Reason::too_long:
      return fmt::format("the address is longer than {} characters", max_length);
    case Reason::not_absolute:
      return "the address is not an absolute web address";
    case Reason::scheme:
      return fmt::format("a {}: address is not a web page; only https is opened", detail);
    case Reason::characters:
      return "the address has characters a plain web address does not carry";
    case Reason::user_info:
      return "the address carries a user name or password";
    case Reason::host:
      return "the address has no valid host";
    case Reason::port:
      return "the address has an invalid port";
    case Reason::plain_http:
      return "plain http is opened only from a development sink that is itself http";
    case Reason::other_host:
      return fmt::format("the address is on {}, not on the enrolled sink", detail);
    case Reason::not_enrolled:
      return "this device is not enrolled with a sink";
    case Reason::sink_address:
      return "the enrolled sink's address is not a web address";
    case Reason::not_brand_page:
      return "the address is not one of the brand's own pages";
    case Reason::not_home_service:
      return "the address is not a sign-in page of the brand's home services";
  }
  return "the address was refused";
}

// Checks run from the outside in, and the first failure gives the reason. The length limit comes
// before any scanning.
Result parse(std::string_view text) {
  if (text.empty()) return refuse(Reason::empty);
  if (text.size() > max_length) return refuse(Reason::too_long);

  const std::size_t colon = text.find(':');
  // Everything before the first colon is taken as the scheme. "localhost:8080" therefore reads as
  // scheme "localhost" and is refused below for its scheme, not as a relative address.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return refuse(Reason::not_absolute);
  const std::string_view scheme_text = text.substr(0, colon);
  for (char c : scheme_text) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return refuse(Reason::not_absolute);
  }
  const std::string scheme = lowered(scheme_text);
  if (scheme != "http" && scheme != "https") return refuse(Reason::scheme, scheme.substr(0, scheme_detail_max));
  const bool https = scheme == "https";

  if (text.substr(colon + 1, 2) != "//") return refuse(Reason::not_absolute);
  const std::string_view after = text.substr(colon + 3);
  // A query or fragment can follow the host without a slash, so all three marks end the authority.
  // A backslash does not end it and later fails the host check.
  const std::size_t end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);

  // This comes before the split at the colon: in "user:pass@host" the part "user" would otherwise
  // be taken for the host and the rest for a port.
  if (authority.find('@') != std::string_view::npos) return refuse(Reason::user_info);

  Host host;
  std::optional<std::string_view> port_text;
  if (authority.empty()) return refuse(Reason::host);
  // The bracketed form is handled first because an IPv6 address contains colons itself, and only a
  // colon after the closing bracket starts a port.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse(Reason::host);
    auto address = ipv6(authority.substr(1, close - 1));
    if (!address) return refuse(Reason::host);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return refuse(Reason::host);
      port_text = tail.substr(1);
    }
    host = Host{Host::Kind::ipv6, {}, *address};
  } else {
    const std::size_t at = authority.find(':');
    auto plain = plain_host(authority.substr(0, at));
    if (!plain) return refuse(Reason::host);
    if (at != std::string_view::npos) port_text = authority.substr(at + 1);
    host = std::move(*plain);
  }

  // The default port is filled in, so an https address with ":443" and one without it get the same
  // port in their origins.
  std::uint16_t port = https ? 443 : 80;
  if (port_text) {
    auto number = port_number(*port_text);
    if (!number) return refuse(Reason::port);
    port = *number;
  }

  // Only the remainder still needs this test, since the scheme, host and port have each been
  // limited to their own characters. The text is returned as given; only the Origin is normalised.
  if (!plain_characters(rest)) return refuse(Reason::characters);
  return WebAddress{std::string(text), Origin{std::move(host), port, https}};
}

// The page must match one of three exact paths, and the site must be a bare https origin once its
// trailing slashes are cut. A site that does not parse keeps the reason parse gave.
Result brand_page(std::string_view website, std::string_view page) {
  if (page != "/" && page != "/ai-agents" && page != "/start") return refuse(Reason::not_brand_page);
  const std::string_view trimmed = utf8::trim(website);
  const WebAddress site = TOLVARAN_TRY(parse(trimmed));
  const std::string_view cut = without_trailing_slashes(trimmed);
  if (!origin_only(cut) || !site.origin.https) return refuse(Reason::not_brand_page);
  // The joined text is parsed afresh, which applies the length limit to the whole, and its origin
  // is compared with the site's so that joining cannot change the host or port.
  const WebAddress address = TOLVARAN_TRY(parse(std::string(cut) + std::string(page)));
  if (!address.origin.https || address.origin.port != site.origin.port || address.origin.host != site.origin.host) {
    return refuse(Reason::not_brand_page);
  }
  return address;
}

Result home_service(std::string_view address) {
  const std::string_view trimmed = utf8::trim(address);
  auto parsed = parse(trimmed);
  // Parse failures are folded into one reason here, unlike in brand_page.
  if (!parsed) return refuse(Reason::not_home_service);
  if (!origin_only(without_trailing_slashes(trimmed)) || !parsed->origin.https) return refuse(Reason::not_home_service);
  return parsed;
}

// The address is parsed before the sink is looked at, so a malformed address is reported as such
// even on a device without a sink. A missing sink and a blank one are treated alike.
Result Target::check(Target /*target*/, std::string_view address, std::optional<std::string_view> sink) {
  WebAddress parsed = TOLVARAN_TRY(parse(address));
  const std::string_view sink_text = sink ? utf8::trim(*sink) : std::string_view();
  if (sink_text.empty()) return refuse(Reason::not_enrolled);
  auto enrolled = parse(sink_text);
  if (!enrolled) return refuse(Reason::sink_address);
  // This is the only way to succeed, so a plain http address passes only when the enrolled sink
  // has that same http origin.
  if (parsed.origin == enrolled->origin) return parsed;
  if (parsed.origin.https) return refuse(Reason::other_host, parsed.origin.host.text());
  return refuse(Reason::plain_http);
}

}  // namespace tolvaran::weburl
