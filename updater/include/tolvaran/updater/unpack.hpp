// Checked unpacking of an update archive into a staging folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/updater/bundle.hpp"
#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/tar.hpp"

namespace tolvaran::updater {

inline constexpr std::size_t max_archive_paths = 4096;
inline constexpr std::uint64_t max_expanded_size = 536870912;  // 512 MiB

// The name rules every entry of an update archive meets before anything of it is written, in
// archive order: names the file system takes byte for byte, no root, leading "." or "..", one
// top-level "X.app" folder, no path twice and at most 4096 paths.
class EntryPaths {
 public:
  // The entry path's components (repeated separators, a trailing one and inner "." dropped), or
  // the archive's refusal.
  Outcome<std::vector<std::string>> admit(const TarEntry& entry);

 private:
  std::optional<std::string> bundle_;
  std::set<std::vector<std::string>> seen_;
};

// Unpacks the gzip-compressed tar `archive` under `staging` (which exists and belongs to the
// caller) and gives the unpacked bundle's path. Every entry must be a regular file or a folder
// under one top-level "X.app" folder, at most 4096 distinct paths and 512 MiB of recorded sizes;
// entries are made under the staging folder's descriptor without following any link, with their
// permission bits less set-id and sticky bits and their modification times. The bundle must be
// `installed`'s identity at exactly `offered`, newer than the installed version, with its three
// programs executable.
Outcome<std::filesystem::path> unpack_checked(std::string_view archive, const std::filesystem::path& staging,
                                              const BundleInfo& installed, std::string_view offered);

}  // namespace tolvaran::updater
