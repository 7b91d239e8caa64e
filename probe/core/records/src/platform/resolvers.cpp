// The resolver rules every reader shares.
#include "tolvaran/core/platform/resolvers.hpp"

#include <algorithm>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::platform::resolvers {

// Gives the file's text, or nullopt when the capped read fails or the bytes are not valid UTF-8.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  // /etc/resolv.conf is often a link into /run.
  auto got = statefile::read_file_capped(path, limit, statefile::Links::follow);
  if (!got || !utf8::valid(got->bytes)) return std::nullopt;
  return std::move(got->bytes);
}

// Drops everything from the zone mark on before parsing, so ::1%lo is read as ::1.
std::optional<IpAddr> parse_ip(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  return IpAddr::parse(text);
}

// Collects addresses in file order, with duplicates and unusable ones still in; usable() filters
// them afterwards. A line that does not parse is skipped and does not spoil the others.
std::vector<IpAddr> parse_resolv_conf(std::string_view text) {
  std::vector<IpAddr> found;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    if (auto comment = line.find_first_of("#;"); comment != std::string_view::npos) line = line.substr(0, comment);
    line = utf8::trim(line);
    constexpr std::string_view key = "nameserver";
    if (line.size() < key.size() || !line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    // The keyword must end here, so "nameservers" is not taken for it, and a bare "nameserver" has
    // no address to give.
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;

    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line = line.substr(start);
    // Only the first word after the keyword is read; the rest of the line is ignored.
    const std::string_view word = line.substr(0, line.find_first_of(" \t"));
    if (auto ip = parse_ip(word)) found.push_back(*ip);
  }
  return found;
}

namespace {

// Loopback belongs here because a local stub listens there: with it rejected, the Linux reader
// goes on to the stub's upstream list.
bool unusable(const IpAddr& ip) {
  const std::uint8_t* b = ip.data();
  if (ip.is_v4()) {
    if (b[0] == 127) return true;                  // loopback
    if (b[0] == 169 && b[1] == 254) return true;   // link-local
    if (b[0] >= 224 && b[0] <= 239) return true;   // multicast
    const bool zero = std::all_of(b, b + 4, [](std::uint8_t x) { return x == 0; });
    const bool ones = std::all_of(b, b + 4, [](std::uint8_t x) { return x == 255; });
    return zero || ones;
  }
  const bool zero_head = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xff) return true;                              // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;     // link-local: no use without its zone
  return false;
}

}  // namespace

// Keeps the given order and the first of equal addresses, so the system's preference survives. An
// empty result is meaningful: it sends the Linux reader to its second file.
std::vector<IpAddr> usable(std::span<const IpAddr> addrs) {
  std::vector<IpAddr> kept;
  for (const auto& ip : addrs) {
    if (unusable(ip) || std::find(kept.begin(), kept.end(), ip) != kept.end()) continue;
    kept.push_back(ip);
  }
  return kept;
}

}  // namespace tolvaran::platform::resolvers
