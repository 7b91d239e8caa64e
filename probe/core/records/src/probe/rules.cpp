// The rules a probe plan's zone and path are judged by: pure text checks, kept apart from the
// probes that use them, so a plan can be checked where no probe is built.
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::probe::dns {

std::optional<std::string_view> valid_zone(std::string_view zone) {
  while (zone.ends_with('.')) zone.remove_suffix(1);
  if (platform::IpAddr::parse(zone)) return "an address is not a zone";
  if (zone.empty() || zone.size() > 236) return "a zone is 1 to 236 characters";
  if (zone.find('.') == std::string_view::npos) return "a zone has at least two labels";

  std::string_view rest = zone;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return "a label is 1 to 63 characters";
    if (label.front() == '-' || label.back() == '-') return "a label cannot start or end with a hyphen";
    for (char c : label) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return "a label is letters, digits and hyphens";
    }
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace tolvaran::probe::dns

namespace tolvaran::probe::http {

std::optional<std::string_view> valid_path(std::string_view path) {
  if (!path.starts_with('/')) return "a path starts with /";
  if (path.size() > 256) return "a path is at most 256 characters";
  for (std::size_t at = 0; at < path.size();) {
    const char32_t c = utf8::next(path, at);
    if (utf8::is_space(c) || utf8::is_control(c)) return "a path has no whitespace or control characters";
  }
  return std::nullopt;
}

}  // namespace tolvaran::probe::http
