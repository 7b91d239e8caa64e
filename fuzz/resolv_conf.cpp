// The resolver list of a resolv.conf text, as the Linux resolver reader reads /etc/resolv.conf
// and systemd-resolved's list.
//
// Oracles: the addresses read, written back one "nameserver" line each, read back as the same
// list; each address's text reads back as the same address; the usable ones are a part of the
// list in its order, without repeats, and picking them again keeps them all.
#include <algorithm>
#include <string>
#include <vector>

#include "support.hpp"
#include "tolvaran/core/platform/resolvers.hpp"

namespace fuzz = tolvaran::fuzz;
namespace resolvers = tolvaran::platform::resolvers;
using tolvaran::platform::IpAddr;

TOLVARAN_FUZZ_TARGET(resolv_conf) {
  if (size > resolvers::file_limit) return 0;  // a reader takes no more
  const std::vector<IpAddr> found = resolvers::parse_resolv_conf(fuzz::text_of(data, size));

  std::string written;
  for (const IpAddr& ip : found) {
    if (resolvers::parse_ip(ip.text()) != ip) fuzz::fail("an address's text reads as another address", ip.text());
    written += "nameserver " + ip.text() + "\n";
  }
  if (resolvers::parse_resolv_conf(written) != found) fuzz::fail("the addresses written back read as others", written);

  const std::vector<IpAddr> kept = resolvers::usable(found);
  auto at = found.begin();
  for (const IpAddr& ip : kept) {
    at = std::find(at, found.end(), ip);
    if (at == found.end()) fuzz::fail("a usable address is not in the list, or out of its order", ip.text());
    if (std::count(kept.begin(), kept.end(), ip) != 1) fuzz::fail("a usable address is kept twice", ip.text());
  }
  if (resolvers::usable(kept) != kept) fuzz::fail("picking the usable addresses again drops some");
  return 0;
}
