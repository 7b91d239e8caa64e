// A small absolute-URL parser after the WHATWG URL Standard, as far as the updater's checks of
// feed and archive addresses need it: special schemes (http, https, ws, wss, ftp) are parsed in
// full (credentials, domain, IPv4 and IPv6 hosts, port with the scheme's default dropped, path with
// its dot segments, query and fragment, each percent-encoded as the standard says); any other
// scheme is kept with an opaque origin and is never equal to another origin. A domain holding
// non-ASCII characters is refused, as the checks never need international names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tolvaran::updater {

// An origin: scheme, host and port (absent for the scheme's default), or opaque.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};
// Opaque origins never equal anything, themselves included.
bool same_origin(const Origin& a, const Origin& b);

class Url {
 public:
  // An absolute URL; the error is a short phrase ("relative URL without a base").
  static std::expected<Url, std::string> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  bool special() const { return special_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a domain, dotted IPv4, or IPv6 in brackets; absent for other schemes.
  const std::optional<std::string>& host() const { return host_; }
  // Absent when not given or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path ("/" at least for a special scheme).
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  Origin origin() const;
  // Replaces the path of a special URL with `path` (which begins with "/"), percent-encoding it.
  void set_path(std::string_view path);
  // The whole serialised URL.
  std::string href() const;

 private:
  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace tolvaran::updater
