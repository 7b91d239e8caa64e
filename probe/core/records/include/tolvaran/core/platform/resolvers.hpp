// The DNS resolvers this machine uses, asked directly by the DNS probes and the DNS failure
// diagnosis.
//
// One interface, `ResolverReader`; the process-wide reader comes from `system_resolvers()`. The
// Linux reader (platform/linux/resolvers.hpp) reads /etc/resolv.conf and, when that names only
// resolvers that cannot be asked from here (a local stub such as 127.0.0.53), systemd-resolved's
// list of upstream servers. The rules below are shared by every reader. Everything fails soft:
// an empty list, nothing logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"

namespace tolvaran::platform {

// An IP address with a port.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // 192.0.2.1:53, [2001:db8::1]:53
  std::string text() const {
    const std::string host = ip.is_v6() ? "[" + ip.text() + "]" : ip.text();
    return host + ":" + std::to_string(port);
  }
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

class ResolverReader {
 public:
  virtual ~ResolverReader() = default;
  // The resolvers in the system's order, each with port 53, none twice; possibly empty.
  virtual std::vector<SocketAddr> resolvers() = 0;
};

// The process-wide reader of this platform.
ResolverReader& system_resolvers();

namespace resolvers {

// How much of a resolver file is read.
inline constexpr std::uint64_t file_limit = 65536;

// The file's first `limit` bytes (links followed), when it opens as a regular file and they are
// valid UTF-8; a character cut by the limit makes the whole read nothing. A longer file is not
// an error.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit);

// An IPv4 or IPv6 address; an IPv6 zone ("fe80::1%eth0") is cut off first.
std::optional<IpAddr> parse_ip(std::string_view text);

// The addresses of the "nameserver" lines of a resolv.conf text, in order: each line is cut at
// its first "#" or ";" and trimmed; it must be "nameserver", a space or tab, then an address as
// its first word; a line whose word is no address is skipped.
std::vector<IpAddr> parse_resolv_conf(std::string_view text);

// The addresses that can be asked from here, in order, without repeats: loopback, link-local,
// multicast, the unspecified and the broadcast addresses are dropped (IPv4 127/8, 169.254/16,
// 224/4, 0.0.0.0, 255.255.255.255; IPv6 ::, ::1, ff00::/8, fe80::/10).
std::vector<IpAddr> usable(std::span<const IpAddr> addrs);

}  // namespace resolvers
}  // namespace tolvaran::platform
