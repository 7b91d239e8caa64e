/*
 * Turns what a person typed or pasted into a sink address and an enrolment code, or into an error
 * with words to show. The entry functions try a full link first, because it carries both parts,
 * and fall back to a code with a server given beside it or by default. Addresses end up in
 * normalise_sink or parse_link_text, which both rely on valid_host, so the accepted form is the
 * same whichever way an address came in. The sentences for enrolment errors and the helpers that
 * name a service are here too.
 */
#include "tolvaran/agent/enrol/entry.hpp"

#include <fmt/format.h>

#include <vector>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::enrol {
namespace {

constexpr std::string_view scheme_mark = "://";

// Joins several lambdas into one callable by inheriting the call operator of each, so that
// std::visit can pick the one that fits the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Written out by hand so that the answer covers ASCII alone and does not depend on the locale, as
// the standard character functions do.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the bytes at `at` start a valid white-space character; its length goes to `length`.
bool space_at(std::string_view s, std::size_t at, std::size_t& length) {
  length = utf8::valid_length(s, at);
  // A byte that starts no valid character counts as one byte of ordinary text. The length is thus
  // never 0, which is what lets the loops below move forward on broken input.
  if (length == 0) {
    length = 1;
    return false;
  }
  std::size_t next = at;
  return utf8::is_space(utf8::next(s, next));
}

// The words of `text` between runs of white space.
std::vector<std::string_view> words(std::string_view text) {
  // The results are views into text, so they must not outlive it. For "ab", two spaces and "cd":
  // the space at 2 ends "ab" and sets start to 3, the space at 3 adds nothing because start is
  // also 3, and sets it to 4, and "cd" is added after the loop.
  std::vector<std::string_view> out;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (space_at(text, at, length)) {
      if (at > start) out.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

bool has_space(std::string_view text) {
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    if (space_at(text, at, length)) return true;
  }
  return false;
}

// Compares exactly, so a scheme in capitals is refused unless the caller has lowered it first, as
// parse_server_and_code does.
bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string default_sink_of_brand() { return config::brand_pack().default_sink; }

}  // namespace

// There is one lambda for each kind of error and no catch-all, so a kind added without its
// sentence does not compile.
std::string EnrolError::text() const {
  return std::visit(
      Overloaded{
          [](const Code& e) { return e.error.text(); },
          [](const NoSink&) {
            return fmt::format(
                "that is a code without its server: give the server address with it, or paste the whole link "
                "instead, the one that ends in /e/ and the {}-character code",
                enrolcode::LENGTH);
          },
          [](const Entry& e) { return e.text; },
          [](const AlreadyEnrolled& e) {
            return fmt::format(
                "this computer is already enrolled as {} with {} (to enrol it with another, leave that one first: "
                "tolvaran-agent unenrol)",
                e.device_id, e.sink_url);
          },
          [](const CodeRefused&) {
            return std::string(
                "the server did not accept that code. A code works once and for a limited time, so it may already "
                "have been used or have run out: ask for a new one.");
          },
          [](const DeviceExists&) {
            return std::string("this computer already has a device on that server; it does not need enrolling again");
          },
          [](const Unreachable& e) { return fmt::format("could not reach {}: {}", e.host, e.text); },
          [](const Other& e) { return e.text; },
      },
      value_);
}

// Accepts a host name or a bracketed IPv6 address, with an optional port. The length limit applies
// to the whole text, port included.
bool valid_host(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view host = text;
  if (const auto last = text.rfind(':'); last != std::string_view::npos) {
    // A colon separates a port if it is the only one or directly follows a closing bracket. In
    // "[::1]:443" the last colon comes after the bracket, so 443 is the port. In "[::1]" it comes
    // after another colon, so the text is all host. A bare "::1" is also taken as all host, and
    // then fails on its colons.
    const bool separates = text.find(':') == last || (last > 0 && text[last - 1] == ']');
    if (separates) {
      const std::string_view port = text.substr(last + 1);
      if (port.empty()) return false;
      for (char c : port) {
        if (!is_ascii_digit(c)) return false;
      }
      host = text.substr(0, last);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto address = platform::IpAddr::parse(host.substr(1, host.size() - 2));
    // Brackets are meant for IPv6, so a name or an IPv4 address inside them is refused.
    return address && address->is_v6();
  }
  // The host can be empty here although the text was not: ":80" leaves nothing in front of the
  // port.
  if (host.empty() || host.front() == '-' || host.back() == '-') return false;
  for (char c : host) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Returns a view into url, port included, without checking it. Text without a scheme is read from
// its start, so a bare host works too.
std::string_view url_host(std::string_view url) {
  std::string_view rest = url;
  if (const auto mark = url.find(scheme_mark); mark != std::string_view::npos) {
    rest = url.substr(mark + scheme_mark.size());
    rest = rest.substr(0, rest.find(scheme_mark));
  }
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string service_name(const std::optional<std::string>& tenant, std::string_view sink_url) {
  if (tenant) {
    // The name is put through sink_words here as well, since callers may pass one read back from
    // the store. A refused name falls back to the host.
    if (auto name = wire::sink_words(*tenant)) return std::move(*name);
  }
  return std::string(url_host(sink_url));
}

Read<std::string> normalise_sink(std::string_view text) {
  const std::string_view address = utf8::trim(text);
  const auto mark = address.find(scheme_mark);
  // Plain http passes here as well; the enrolment itself logs a warning about it.
  if (mark == std::string_view::npos || !web_scheme(address.substr(0, mark))) {
    return std::unexpected(std::string("the sink address starts with https://"));
  }
  std::string_view host = address.substr(mark + scheme_mark.size());
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.find('/') != std::string_view::npos || !valid_host(host)) {
    return std::unexpected(std::string("the sink address is https://<host>[:port] and nothing else"));
  }
  // Slashes are removed from the end alone, so the scheme and the shortened host still lie side by
  // side in address. With "host:8443//" after https, mark is 5 and the host shrinks to 9
  // characters, so the first 5 + 3 + 9 = 17 characters are kept.
  return std::string(address.substr(0, mark + scheme_mark.size() + host.size()));
}

Read<SinkAndCode> parse_link_text(std::string_view text) {
  const std::string_view link = utf8::trim(text);
  // The size is limited before any parsing, so an enormous paste is turned away cheaply.
  if (link.size() > max_link_bytes) return std::unexpected(std::string("the link is too long"));
  const auto mark = link.find(scheme_mark);
  if (mark == std::string_view::npos || !web_scheme(link.substr(0, mark))) {
    return std::unexpected(std::string("an enrolment link starts with https://"));
  }
  const std::string_view after = link.substr(mark + scheme_mark.size());
  const auto slash = after.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("no /e/<code> in the link"));
  const std::string_view host = after.substr(0, slash);
  std::string_view path = after.substr(slash + 1);
  if (!path.starts_with("e/")) return std::unexpected(std::string("the link's path is not /e/<code>"));
  path.remove_prefix(2);
  // The code ends at the next slash, question mark or hash, so a query or fragment after it is
  // ignored.
  auto code = enrolcode::normalise(path.substr(0, path.find_first_of("/?#")));
  if (!code) return std::unexpected("the code in the link is not a code: " + code.error().text());
  // Checked after the code, so a link with both faults reports the code first.
  if (!valid_host(host)) {
    return std::unexpected(std::string("the link's host has characters that do not belong in a host name"));
  }
  return SinkAndCode{std::string(link.substr(0, mark + scheme_mark.size() + host.size())), std::move(*code)};
}

// Has three results: an error, an empty optional when the text holds no link, and the link itself.
// Callers go on to other readings only in the empty case, so a faulty link is reported and not
// reread as a code.
Read<std::optional<SinkAndCode>> parse_link(std::string_view text) {
  std::optional<std::string_view> found;
  for (std::string_view word : words(text)) {
    if (word.find(scheme_mark) == std::string_view::npos) continue;
    // Any second word with a scheme mark is refused, even if it repeats the first, so that no link
    // is chosen on the person's behalf.
    if (found) return std::unexpected(std::string("Paste one enrolment link at a time."));
    found = word;
  }
  if (!found) return std::optional<SinkAndCode>{};
  auto link = parse_link_text(enrolcode::unwrap_paste(*found));
  if (!link) return std::unexpected(std::move(link.error()));
  return std::optional<SinkAndCode>(std::move(*link));
}

Read<SinkAndCode> parse_server_and_code(std::string_view server, std::string_view code) {
  const std::string_view typed = utf8::trim(enrolcode::unwrap_paste(utf8::trim(server)));
  if (typed.empty()) return std::unexpected(std::string("Type the server address that came with the code."));
  std::string address;
  if (const auto mark = typed.find(scheme_mark); mark != std::string_view::npos) {
    // Lowers the scheme alone; what follows the mark is kept as typed, since a code may follow in
    // the path.
    for (char c : typed.substr(0, mark)) address.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    address += typed.substr(mark);
  } else {
    address = "https://";
    address += typed;
  }
  // A whole link in the server field wins over the code given beside it, because it brings its
  // own.
  if (address.find("/e/") != std::string::npos) return parse_link_text(address);
  auto sink = normalise_sink(address);
  // The field is shown back as typed, on one line and as valid UTF-8: it may hold any bytes.
  if (!sink) return std::unexpected(fmt::format("{} is not a server address.", utf8::one_line(typed)));
  return SinkAndCode{std::move(*sink), std::string(code)};
}

// The code is read before the server is looked for, so a mistyped code is reported ahead of a
// missing server. The server typed by the person goes before the default.
std::expected<SinkAndCode, EnrolError> parse_entry(std::string_view text, std::optional<std::string_view> server,
                                                   std::string_view default_sink) {
  auto link = parse_link(text);
  if (!link) return std::unexpected(EnrolError::Entry{std::move(link.error())});
  if (*link) return std::move(**link);

  auto code = enrolcode::extract(enrolcode::unwrap_paste(text));
  if (!code) return std::unexpected(EnrolError::Code{code.error()});

  std::string_view sink_text;
  // A field with nothing but white space counts as not filled in, so the default still applies.
  if (server && !utf8::trim(*server).empty()) {
    sink_text = utf8::trim(*server);
  } else if (!default_sink.empty()) {
    sink_text = default_sink;
  } else {
    return std::unexpected(EnrolError::NoSink{});
  }
  auto sink = normalise_sink(sink_text);
  if (!sink) return std::unexpected(EnrolError::Entry{std::move(sink.error())});
  return SinkAndCode{std::move(*sink), std::move(*code)};
}

std::expected<SinkAndCode, EnrolError> parse_entry(std::string_view text, std::optional<std::string_view> server) {
  // The brand's string is a temporary that lives until this call is done; the result is built from
  // new strings and does not refer to it.
  return parse_entry(text, server, default_sink_of_brand());
}

// Tries four readings in turn: a full link, a link without its scheme, a code with the given
// server, and a code with the default sink. The first that applies decides, and its error is
// final.
std::expected<SinkAndCode, EnrolError> parse_request_entry(std::string_view entry, std::string_view server,
                                                           std::string_view default_sink) {
  auto link = parse_link(entry);
  if (!link) return std::unexpected(EnrolError::Entry{std::move(link.error())});
  if (*link) return std::move(**link);

  const std::string_view unwrapped = utf8::trim(enrolcode::unwrap_paste(entry));
  // The test for white space keeps a sentence that merely mentions such a path from being read as
  // a link.
  if (unwrapped.find("/e/") != std::string_view::npos && !has_space(unwrapped)) {
    // The text contains "/e/", so the call takes its link branch and reads the code from there;
    // the second argument is not used.
    auto read = parse_server_and_code(unwrapped, "");
    if (!read) return std::unexpected(EnrolError::Entry{std::move(read.error())});
    return std::move(*read);
  }
  const std::string_view server_text = utf8::trim(server);
  if (!server_text.empty()) {
    auto code = enrolcode::extract(enrolcode::unwrap_paste(entry));
    if (!code) return std::unexpected(EnrolError::Code{code.error()});
    auto read = parse_server_and_code(server_text, *code);
    if (!read) return std::unexpected(EnrolError::Entry{std::move(read.error())});
    return std::move(*read);
  }
  // The server field was blank, so none is passed on and the default sink decides.
  return parse_entry(entry, std::nullopt, default_sink);
}

std::expected<SinkAndCode, EnrolError> parse_request_entry(std::string_view entry, std::string_view server) {
  return parse_request_entry(entry, server, default_sink_of_brand());
}

}  // namespace tolvaran::enrol
