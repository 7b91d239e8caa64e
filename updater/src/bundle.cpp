/*
 * Finds the application bundle a program runs from, tells where that bundle lies, and vets its
 * Info.plist and the processor its programs are built for. Location is judged by the path's text
 * alone; the disk is read only for the plist and the programs. For the processor check,
 * check_bundle_arch passes the start of each program to program_supports_arch, which tries the
 * bytes as ELF and then as Mach-O.
 */
#include "tolvaran/updater/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/updater/feed.hpp"
#include "tolvaran/updater/plist.hpp"
#include "tolvaran/updater/semver.hpp"

namespace tolvaran::updater {
namespace fs = std::filesystem;

namespace {

// The folder that holds `path`: none for an empty path or the root alone; "" for a bare name.
// Trailing separators do not count as a component.
std::optional<fs::path> parent_of(const fs::path& path) {
  // With the separators left on, parent_path of "/a/b/" would be "/a/b" and the climb would lose a
  // level; a lone "/" is kept so that the root is still recognised.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  return fs::path(text).parent_path();
}

}  // namespace

// Climbs three folders: "/x/T.app/Contents/MacOS/tolvaran-agent" gives MacOS, then Contents, then
// "/x/T.app", which is returned once all three names fit. Links are not resolved, so the caller's
// spelling of the path decides.
Outcome<fs::path> enclosing_bundle(const fs::path& executable) {
  const auto macos = parent_of(executable);
  if (!macos) return std::unexpected(Failure("missing executable directory"));
  const auto contents = parent_of(*macos);
  if (!contents) return std::unexpected(Failure("missing Contents directory"));
  const auto app = parent_of(*contents);
  if (!app) return std::unexpected(Failure("missing app directory"));
  // Names are compared exactly; ".app" alone is a hidden name without an extension.
  const std::string app_name = app->filename().string();
  if (macos->filename() != "MacOS" || contents->filename() != "Contents" || app_name.size() <= 4 ||
      !app_name.ends_with(".app")) {
    return std::unexpected(Failure("Updates require an installed .app bundle."));
  }
  return *app;
}

// The "AppTranslocation" test covers every component and comes first, so it wins even under
// /Volumes. "/Volumes/Disk/T.app" splits into "/", "Volumes", "Disk" and "T.app" and gives the
// volume "/Volumes/Disk".
BundlePlace bundle_place(const fs::path& bundle) {
  for (const fs::path& part : bundle) {
    if (part == "AppTranslocation") return TranslocatedPlace{};
  }
  auto it = bundle.begin();
  if (it != bundle.end() && *it == "/") {
    ++it;
    if (it != bundle.end() && *it == "Volumes") {
      ++it;
      if (it != bundle.end() && !it->empty()) return VolumePlace{fs::path("/Volumes") / *it};
    }
  }
  return OtherPlace{};
}

std::string not_writable_words(const fs::path& bundle) {
  const BundlePlace place = bundle_place(bundle);
  if (std::holds_alternative<VolumePlace>(place)) {
    return "This copy is running from its disk image, which cannot be changed. Drag the app to Applications, open it "
           "from there, and it updates itself.";
  }
  if (std::holds_alternative<TranslocatedPlace>(place)) {
    return "The system is running this copy from a read-only place because it was opened where it was downloaded. "
           "Move the app to the Applications folder in your home folder, open it from there, and it updates itself.";
  }
  return "The application folder cannot be written to; install the app in your own Applications folder to update it";
}

// All four keys are filled in before any value is judged, so a missing key is reported ahead of a
// wrong executable, identifier or version. A returned BundleInfo therefore has a valid brand and a
// version that SemVer can parse.
Outcome<BundleInfo> BundleInfo::read(const fs::path& bundle) {
  const std::string bytes = TOLVARAN_TRY(read_bounded(bundle / "Contents" / "Info.plist", info_plist_limit));
  auto dict = read_plist_dict(bytes);
  if (!dict) return std::unexpected(Failure(dict.error()));
  BundleInfo info;
  struct Key {
    std::string_view name;
    std::string BundleInfo::*member;
  };
  static constexpr Key keys[] = {{"CFBundleIdentifier", &BundleInfo::CFBundleIdentifier},
                                 {"CFBundleShortVersionString", &BundleInfo::CFBundleShortVersionString},
                                 {"CFBundleExecutable", &BundleInfo::CFBundleExecutable},
                                 {"CFBundleName", &BundleInfo::CFBundleName}};
  for (const Key& key : keys) {
    // Points at the entry's optional value: an entry that is not a string holds none, which
    // separates a wrong type from an absent key. The first entry of a repeated name counts.
    const std::optional<std::string>* found = nullptr;
    bool present = false;
    for (const auto& [name, value] : dict->entries) {
      if (name == key.name) {
        found = &value;
        present = true;
        break;
      }
    }
    if (!present) return std::unexpected(Failure("missing key `" + std::string(key.name) + "`"));
    if (!found->has_value()) {
      return std::unexpected(Failure("invalid type for key `" + std::string(key.name) + "`, expected a string"));
    }
    info.*key.member = **found;
  }
  if (info.CFBundleExecutable != "tolvaran-agent") {
    return std::unexpected(Failure("this bundle is not an agent installation"));
  }
  auto brand = BundleInfo::brand(info);
  if (!brand) return std::unexpected(brand.error());
  if (!valid_brand(*brand)) return std::unexpected(Failure("invalid bundle brand"));
  if (auto version = SemVer::parse(info.CFBundleShortVersionString); !version) {
    return std::unexpected(Failure(version.error()));
  }
  return info;
}

// Cuts the prefix off the identifier. An identifier equal to the prefix gives an empty brand here;
// read passes the result on to valid_brand.
Outcome<std::string> BundleInfo::brand(const BundleInfo& info) {
  if (!info.CFBundleIdentifier.starts_with(build::bundle_id_prefix)) {
    return std::unexpected(Failure("unexpected bundle identifier"));
  }
  return info.CFBundleIdentifier.substr(build::bundle_id_prefix.size());
}

namespace {

constexpr std::uint32_t cpu_x86_64 = 0x1000007;
constexpr std::uint32_t cpu_arm64 = 0x100000c;

std::optional<std::uint32_t> macho_cpu(std::string_view arch) {
  if (arch == "x86_64") return cpu_x86_64;
  if (arch == "aarch64") return cpu_arm64;
  return std::nullopt;
}

// Reads four bytes at `at` in the given byte order; the caller must make sure that at + 3 lies
// inside `b`. The bytes CA FE BA BE read as 0xCAFEBABE with `big` set and as 0xBEBAFECA without.
std::uint32_t word(std::span<const std::uint8_t> b, std::size_t at, bool big) {
  if (big) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
  }
  return (std::uint32_t{b[at + 3]} << 24) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at];
}

}  // namespace

// The magic is read big-endian whatever the file's order, so its value also tells how to read the
// other fields: CF FA ED FE on disk marks a little-endian 64-bit file. A universal file carries a
// table instead and matches when one entry names the wanted CPU.
bool macho_supports_arch(std::span<const std::uint8_t> bytes, std::string_view arch) {
  const auto wanted = macho_cpu(arch);
  if (!wanted || bytes.size() < 32) return false;
  const std::uint32_t magic = word(bytes, 0, true);
  switch (magic) {
    case 0xCFFAEDFE: return word(bytes, 4, false) == *wanted;
    case 0xFEEDFACF: return word(bytes, 4, true) == *wanted;
    default: break;
  }
  bool big = true;
  std::size_t entry = 20;
  if (magic == 0xCAFEBABE) {
  } else if (magic == 0xCAFEBABF) {
    entry = 32;
  } else if (magic == 0xBEBAFECA) {
    big = false;
  } else if (magic == 0xBFBAFECA) {
    big = false;
    entry = 32;
  } else {
    return false;
  }
  const std::uint32_t count = word(bytes, 4, big);
  // A Java class file also starts with CA FE BA BE, but its version in this place, 52 for Java 8,
  // is above 16. The cap also keeps the table within 8 + 16 * 32 = 520 bytes, inside the 4096 that
  // check_bundle_arch reads.
  if (count == 0 || count > 16) return false;
  if (bytes.size() < 8 + count * entry) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (word(bytes, 8 + i * entry, big) == *wanted) return true;
  }
  return false;
}

bool elf_supports_arch(std::span<const std::uint8_t> bytes, std::string_view arch) {
  std::uint16_t wanted = 0;
  if (arch == "x86_64") wanted = 62;        // EM_X86_64
  else if (arch == "aarch64") wanted = 183;  // EM_AARCH64
  else return false;
  if (bytes.size() < 32) return false;
  if (bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
  if (bytes[4] != 2) return false;  // 64-bit only
  std::uint16_t machine = 0;
  // The machine field sits at offset 18 in the file's own byte order: 183 is stored as B7 00 in a
  // little-endian file and as 00 B7 in a big-endian one.
  if (bytes[5] == 1) machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  else if (bytes[5] == 2) machine = static_cast<std::uint16_t>((bytes[18] << 8) | bytes[19]);
  else return false;
  return machine == wanted;
}

bool program_supports_arch(std::span<const std::uint8_t> bytes, std::string_view arch) {
  return elf_supports_arch(bytes, arch) || macho_supports_arch(bytes, arch);
}

Outcome<void> check_bundle_arch(const fs::path& bundle, std::string_view arch) {
  for (std::string_view name : bundle_programs) {
    const fs::path path = bundle / "Contents" / "MacOS" / name;
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(Failure(os_error(errno)));
    std::vector<std::uint8_t> head(4096);
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Failure(os_error(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cuts off the zeros past the last byte read, so that the length checks see the real size of a
    // file shorter than 4096 bytes.
    head.resize(got);
    if (!program_supports_arch(head, arch)) {
      return std::unexpected(Failure(std::string(name) + " does not support this computer's architecture"));
    }
  }
  return {};
}

}  // namespace tolvaran::updater
