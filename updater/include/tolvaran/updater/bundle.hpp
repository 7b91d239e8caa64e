// The application bundle the updater replaces: where it lies, what its Info.plist says, and
// whether its three programs run on this computer's processor.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tolvaran/updater/failure.hpp"

namespace tolvaran::updater {

// The three programs of a bundle, in the order every check visits them.
inline constexpr std::array<std::string_view, 3> bundle_programs{"tolvaran-agent", "tolvaran-panel",
                                                                 "tolvaran-updater"};

// The bundle folder ("X.app") that holds `executable` as X.app/Contents/MacOS/<name>; the path
// is a prefix of the given one, nothing resolved.
Outcome<std::filesystem::path> enclosing_bundle(const std::filesystem::path& executable);

struct VolumePlace {
  std::filesystem::path volume;  // "/Volumes/<name>"
};
struct TranslocatedPlace {};
struct OtherPlace {};
using BundlePlace = std::variant<VolumePlace, TranslocatedPlace, OtherPlace>;

BundlePlace bundle_place(const std::filesystem::path& bundle);
// Why the bundle's place cannot be written, and what to do.
std::string not_writable_words(const std::filesystem::path& bundle);

struct BundleInfo {
  std::string CFBundleIdentifier;
  std::string CFBundleShortVersionString;
  std::string CFBundleExecutable;
  std::string CFBundleName;

  // Contents/Info.plist of `bundle`, checked: the agent's executable, the build's identifier
  // prefix and a valid brand after it, a semantic version.
  static Outcome<BundleInfo> read(const std::filesystem::path& bundle);
  // The identifier after the bundle-identifier prefix.
  static Outcome<std::string> brand(const BundleInfo& info);

  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

inline constexpr std::uint64_t info_plist_limit = 65536;

// Whether the first bytes of a program hold a slice for `arch` ("x86_64" or "aarch64"): a 64-bit
// Mach-O file of that processor, or a fat file with such an entry.
bool macho_supports_arch(std::span<const std::uint8_t> bytes, std::string_view arch);
// The same for a 64-bit ELF file, by its machine field.
bool elf_supports_arch(std::span<const std::uint8_t> bytes, std::string_view arch);
// Either of the two.
bool program_supports_arch(std::span<const std::uint8_t> bytes, std::string_view arch);

// Each of the bundle's three programs must support `arch`; the first that does not gives
// "{name} does not support this computer's architecture".
Outcome<void> check_bundle_arch(const std::filesystem::path& bundle, std::string_view arch);

}  // namespace tolvaran::updater
