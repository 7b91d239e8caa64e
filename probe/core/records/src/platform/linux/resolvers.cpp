// The Linux resolver reader.
#include "tolvaran/core/platform/linux/resolvers.hpp"

namespace tolvaran::platform {
namespace {

std::vector<IpAddr> listed(const std::filesystem::path& path) {
  auto text = resolvers::read_file_bounded(path, resolvers::file_limit);
  if (!text) return {};
  return resolvers::parse_resolv_conf(*text);
}

}  // namespace

std::vector<SocketAddr> LinuxResolverReader::resolvers() {
  auto chosen = resolvers::usable(listed(paths_.resolv_conf));
  // Only a local stub (or nothing usable): the stub's upstream servers are the system's.
  if (chosen.empty()) chosen = resolvers::usable(listed(paths_.resolved));
  std::vector<SocketAddr> out;
  out.reserve(chosen.size());
  for (const auto& ip : chosen) out.push_back(SocketAddr{ip, 53});
  return out;
}

ResolverReader& system_resolvers() {
  static LinuxResolverReader reader;
  return reader;
}

}  // namespace tolvaran::platform
