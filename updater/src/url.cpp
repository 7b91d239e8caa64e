/*
 * Turns URL text into normalised parts and writes them back, so that different spellings of one
 * address give the same fields. Url::parse splits by scheme: those with a default port get
 * credentials, host, port and path handled one by one, while the others keep an opaque rest and
 * have no host. parse_host decodes a name before checking it and sends numeric and bracketed hosts
 * to the IPv4 and IPv6 parsers. same_origin compares the stored fields as they stand and so
 * depends on this normalising.
 */
#include "tolvaran/updater/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace tolvaran::updater {
namespace {

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that is_hex accepts; anything else gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Also decides which schemes are special: Url::parse treats one without a default port as opaque.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets of the standard, as tests on one byte.
bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
// Special schemes also escape the apostrophe in a query.
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Covers the characters that would end or split the credentials, so that href() can write them
// back without changing where the host starts.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Replaces each byte in the set by "%" and two upper-case hex digits. "%" is in none of the sets
// here, so existing escapes pass through and are not escaped twice: "a b%20" becomes "a%20b%20".
std::string encode(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%"; an incomplete one such as "%4" is copied as it
    // stands. Decoding runs once, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, octal after a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has no digits left and counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    // Anything past 2^32 is already refused; stop growing there.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d), 1ULL << 40);
  }
  return value;
}

// Keeps empty pieces and gives at least one, so callers may use back() even on empty input: "1.2."
// gives "1", "2" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Decides whether a host must be an IPv4 address, by its last part alone, ignoring one trailing
// dot. Once this holds, the host cannot fall back to being a name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All digits are enough, even where ipv4_number refuses them: "a.08" is sent to parse_ipv4 and
  // fails there.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every part but the last stands for one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Fail("invalid IPv4 address");
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// ---- IPv6 ----

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const Fail bad("invalid IPv6 address");
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    // The "::" itself takes up one piece, so `compress` points past it.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap open.
      if (compress >= 0) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      // The digits just read as hex belong to a dotted IPv4 tail, so the reader goes back to take
      // them as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return bad;
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad;
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          // -1 marks that no digit was read yet. A further digit after a leading zero is refused,
          // so "01" fails while "0" passes.
          if (v == -1) v = n;
          else if (v == 0) return bad;
          else v = v * 10 + n;
          if (v > 255) return bad;
          ++p;
        }
        // Two decimal numbers share a piece, the first as its high byte: 192 and 168 give 0xc0a8.
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it.
      if (p >= in.size()) return bad;
    } else if (p < in.size()) {
      return bad;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress >= 0) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", `compress` is 2 and `piece` 3, so one swap takes the 2 from slot 2 to slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A run after the start adds one colon only, because the piece before it has already written
      // its own.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so an escaped separator is refused like a plain one: "a%2Fb"
  // becomes "a/b" and fails on the slash.
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return Fail("international domain names are not supported");
    if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return Fail("invalid domain character");
    }
    ch = lower(ch);
  }
  if (domain.empty()) return Fail("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Escaped dots count as dots, so "%2e" cannot carry a dot segment past the path normalising.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL from its text (which starts with a separator, or is empty).
std::string parse_path(std::string_view text) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) start = 1;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    std::string_view seg = text.substr(start, end - start);
    const bool last = end >= text.size();
    if (double_dot(seg)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one behind, which keeps the closing slash: "/a/b/.."
      // gives "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool same_origin(const Origin& a, const Origin& b) {
  // An opaque origin equals nothing, not even another opaque one.
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::expected<Url, std::string> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  Url url;
  std::size_t p = 0;
  if (text.empty() || !is_alpha(text[0])) return Fail("relative URL without a base");
  while (p < text.size() && (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' || text[p] == '.')) {
    url.scheme_ += lower(text[p]);
    ++p;
  }
  if (p >= text.size() || text[p] != ':') return Fail("relative URL without a base");
  ++p;
  url.special_ = default_port(url.scheme_).has_value();
  // Takes the fragment and the query off the end of `rest` and gives what stands before them.
  auto take_query_and_fragment = [&url](std::string_view rest) {
    // The fragment is cut first, so a "?" after the "#" stays part of the fragment.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
      url.fragment_ = encode(rest.substr(hash + 1), fragment_set);
      rest = rest.substr(0, hash);
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
      url.query_ = encode(rest.substr(q + 1), url.special_ ? special_query_set : query_set);
      rest = rest.substr(0, q);
    }
    return rest;
  };
  if (!url.special_) {
    // Another scheme (file included): kept as an opaque rest, with an opaque origin.
    url.path_ = encode(take_query_and_fragment(std::string_view(text).substr(p)), c0_control);
    return url;
  }
  while (p < text.size() && (text[p] == '/' || text[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' && text[end] != '#') ++end;
  std::string_view authority = std::string_view(text).substr(p, end - p);
  // The last "@" ends the credentials; earlier ones belong to them and are escaped. "a@b@host"
  // gives the user name "a%40b" and the host "host".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    url.username_ = encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) url.password_ = encode(userinfo.substr(colon + 1), userinfo_set);
    if (authority.empty()) return Fail("invalid credentials");
  }
  // The port follows the last ":" that is not inside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      // The search ends at the first colon outside brackets, so "host:1:2" has the port text
      // "1:2", which the digit test below refuses.
      break;
    }
  }
  if (host_text.empty()) return Fail("empty host");
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host_ = std::move(*host);
  // A colon with nothing after it is accepted and means no port.
  if (port_text && !port_text->empty()) {
    if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) return Fail("invalid port number");
    std::uint64_t port = 0;
    for (char c : *port_text) {
      port = port * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after every digit, so a long run of digits cannot overflow the number.
      if (port > 65535) return Fail("invalid port number");
    }
    if (port != *default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(port);
  }
  // The text from `end` is empty or starts with a slash, a backslash, "?" or "#", so once the
  // query and fragment are off it meets what parse_path expects.
  url.path_ = parse_path(take_query_and_fragment(std::string_view(text).substr(end)));
  return url;
}

Origin Url::origin() const {
  // Without a special scheme and a host the default Origin is given.
  if (!special_ || !host_) return Origin{};
  return Origin{false, scheme_, *host_, port_};
}

// Replaces the path only; query and fragment stay. A "?" or "#" in a special URL's new path is
// escaped and cannot start either of them.
void Url::set_path(std::string_view path) {
  if (special_) path_ = parse_path(path);
  else path_ = encode(path, c0_control);
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password without a user name still needs the "@" part, written as ":password@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace tolvaran::updater
