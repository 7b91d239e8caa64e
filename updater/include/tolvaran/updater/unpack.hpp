// Checked unpacking of an update archive into a staging folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tolvaran/updater/bundle.hpp"
#include "tolvaran/updater/failure.hpp"

namespace tolvaran::updater {

inline constexpr std::size_t max_archive_paths = 4096;
inline constexpr std::uint64_t max_expanded_size = 536870912;  // 512 MiB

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
