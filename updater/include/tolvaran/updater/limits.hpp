// The size limits of what the updater downloads, shared by the download, the manifest reader and
// the signature check, so that each names the same figure.
#pragma once

#include <cstdint>

namespace tolvaran::updater {

// The feed manifest, latest.json.
inline constexpr std::uint64_t manifest_limit = 16384;
// The update archive, held in memory from the download to the end of the run (128 MiB).
inline constexpr std::uint64_t archive_limit = 134217728;

}  // namespace tolvaran::updater
