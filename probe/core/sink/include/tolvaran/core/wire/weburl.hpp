// Web addresses the agent opens in a person's browser: a strict parse of plain absolute https
// (and, for a development sink, http) addresses, and the checks of what an address is meant to
// be: one of the brand's own pages, or the sign-in origin of one of the brand's home services.
//
// Nothing is ever opened that did not pass here. The parse is deliberately narrower than a
// general URL library: no user name or password, a host of plain DNS labels or an IP address,
// and only the characters a plain web address carries. A refusal says why, as a fragment
// without capital or full stop that the caller logs or shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaran::weburl {

// The longest address accepted, in bytes.
inline constexpr std::size_t max_length = 2048;

// The host of an address.
struct Host {
  enum class Kind : std::uint8_t { domain, ipv4, ipv6 };
  Kind kind = Kind::domain;
  std::string domain;                      // Kind::domain: the name in ASCII lower case
  std::array<std::uint8_t, 16> bytes{};    // Kind::ipv4: the first 4; Kind::ipv6: all 16

  // The name, the dotted quad, or the IPv6 address in its standard text form inside brackets.
  std::string text() const;
  friend bool operator==(const Host&, const Host&) = default;
};

struct Origin {
  Host host;
  std::uint16_t port = 0;  // the default port of the scheme when none was written
  bool https = false;      // https rather than http

  // The host's display text, without the port.
  std::string host_text() const { return host.text(); }
  friend bool operator==(const Origin&, const Origin&) = default;
};

// An address that passed the parse: its text exactly as given, and its origin.
struct WebAddress {
  std::string text;
  Origin origin;
};

// Why an address was refused.
struct Refused {
  enum class Reason : std::uint8_t {
    empty,
    too_long,
    not_absolute,
    scheme,  // carries the scheme in lower case, at most 32 bytes
    characters,
    user_info,
    host,
    port,
    plain_http,
    other_host,  // carries the address's host as Host::text shows it
    not_enrolled,
    sink_address,
    not_brand_page,
    not_home_service,
  };
  Reason reason = Reason::empty;
  std::string detail;  // the scheme or the host, for the two reasons that carry one

  // "the address is empty", "a ftp: address is not a web page; only https is opened", …
  std::string text() const;
  friend bool operator==(const Refused&, const Refused&) = default;
};

using Result = std::expected<WebAddress, Refused>;

// Parses `text` as it is (no trimming).
Result parse(std::string_view text);

// A host written without brackets, as an address carries it and as the agent's settings and the
// sink's probe plan name one: DNS labels of 1 to 63 ASCII letters, digits and hyphens (no hyphen
// at either end), 253 bytes at most, or a dotted quad where the last label looks numeric.
// Nothing for anything else: a scheme, port, path, space or control character never passes.
std::optional<Host> plain_host(std::string_view s);

// The brand's page `page` ("/", "/ai-agents" or "/start") on the brand's `website`, which must be
// an https origin with nothing after it but trailing slashes (white space around it is trimmed).
Result brand_page(std::string_view website, std::string_view page);

// A home service's sign-in address: trimmed of white space, an https origin with nothing after it
// but trailing slashes. The address given back is the trimmed text, its trailing slashes kept.
Result home_service(std::string_view address);

// A link the sink gives (the dashboard link, or an update's download or notes link), checked
// before it is kept or opened: it must lie on the enrolled sink's own origin.
struct Target {
  enum class Kind : std::uint8_t { dashboard, update };
  Kind kind = Kind::dashboard;

  // How the target is named in log lines: "dashboard", "update".
  std::string_view label() const { return kind == Kind::dashboard ? "dashboard" : "update"; }

  // `address` parsed as it is, then accepted only on the same scheme, host and port as `sink`
  // (trimmed): not enrolled without a sink, sink address when the sink does not parse, other
  // host for an https address elsewhere, plain http for an http one.
  static Result check(Target target, std::string_view address, std::optional<std::string_view> sink);
};

}  // namespace tolvaran::weburl
