// The Linux resolver reader: the nameserver lines of /etc/resolv.conf, or, when none of them can
// be asked from here (as with systemd-resolved's stub 127.0.0.53), those of the list of upstream
// servers systemd-resolved keeps. The paths are parameters for tests.
//
// Included by the Linux sources and tests only; everyone else takes a `ResolverReader` from
// `system_resolvers()`.
#pragma once

#include <filesystem>
#include <vector>

#include "tolvaran/core/platform/resolvers.hpp"

namespace tolvaran::platform {

class LinuxResolverReader final : public ResolverReader {
 public:
  struct Paths {
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    std::filesystem::path resolved = "/run/systemd/resolve/resolv.conf";
  };

  LinuxResolverReader() = default;
  explicit LinuxResolverReader(Paths paths) : paths_(std::move(paths)) {}

  std::vector<SocketAddr> resolvers() override;

 private:
  Paths paths_;
};

}  // namespace tolvaran::platform
