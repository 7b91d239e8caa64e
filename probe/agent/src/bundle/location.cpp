/*
 * Works out which application bundle an executable runs from, reads that bundle's identifier, and
 * classes where the bundle lies. `own_bundle` takes the folder from `app_of_executable`, then
 * reads Info.plist and hands its text to `identifier_of`; `bundle_identifier` does the same
 * reading for a bundle folder already known. `app_location` and `is_agent_file_name` judge a path
 * by its spelling alone, through `components`, and never touch the disk. No state is kept between
 * calls, and a path or plist that does not fit gives an empty optional rather than an error.
 */
#include "tolvaran/agent/bundle/location.hpp"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::appbundle {
namespace {

// An Info.plist is a few kilobytes; anything past this is no plist worth reading.
constexpr std::uint64_t plist_cap = 1 << 20;

// The components of a path as a person reads them: a doubled or trailing slash and "." add none.
std::vector<std::string> components(const std::filesystem::path& path) {
  // The root stays as a component of its own: "/Applications//X.app/" gives "/", "Applications",
  // "X.app". ".." is kept as written, not resolved.
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool same_folder(const std::vector<std::string>& parent, const std::filesystem::path& folder) {
  return parent == components(folder);
}

// `from` must not be empty, or the search would find it at the same place forever. Inserted text
// is never searched again: "&amp;amp;" with "&amp;" turned into "&" ends as "&amp;".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = s.find(from, at);
    if (found == std::string::npos) break;
    out.append(s, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// A plain text search, not an XML parse: the value is the first `<string>` after the key, trimmed.
// An empty value, or one with markup inside, gives none.
std::optional<std::string> identifier_of(std::string_view plist) {
  constexpr std::string_view key = "<key>CFBundleIdentifier</key>";
  constexpr std::string_view open = "<string>";
  constexpr std::string_view close = "</string>";
  const std::size_t k = plist.find(key);
  if (k == std::string_view::npos) return std::nullopt;
  const std::size_t o = plist.find(open, k + key.size());
  if (o == std::string_view::npos) return std::nullopt;
  const std::size_t start = o + open.size();
  const std::size_t c = plist.find(close, start);
  if (c == std::string_view::npos) return std::nullopt;
  const std::string_view value = utf8::trim(plist.substr(start, c - start));
  if (value.empty() || value.find('<') != std::string_view::npos) return std::nullopt;
  // Each reference is decoded once: "&amp;" goes last, so "&amp;lt;" stays the text "&lt;".
  std::string decoded(value);
  replace_all(decoded, "&lt;", "<");
  replace_all(decoded, "&gt;", ">");
  replace_all(decoded, "&quot;", "\"");
  replace_all(decoded, "&apos;", "'");
  replace_all(decoded, "&amp;", "&");
  return decoded;
}

}  // namespace

std::optional<std::filesystem::path> app_of_executable(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path();
  if (macos.filename() != "MacOS") return std::nullopt;
  const std::filesystem::path contents = macos.parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  const std::filesystem::path app = contents.parent_path();
  if (app.extension() != ".app") return std::nullopt;
  return app;
}

std::optional<AppBundle> own_bundle(const std::filesystem::path& executable) {
  auto app = app_of_executable(executable);
  if (!app) return std::nullopt;
  auto plist = statefile::read_file_capped(*app / "Contents" / "Info.plist", plist_cap, statefile::Links::follow);
  if (!plist || plist->over || !utf8::valid(plist->bytes)) return std::nullopt;
  auto identifier = identifier_of(plist->bytes);
  if (!identifier) return std::nullopt;
  // `app` may be moved from only here, since the plist path above is built from it.
  return AppBundle{std::move(*app), executable, std::move(*identifier)};
}

std::optional<std::string> bundle_identifier(const std::filesystem::path& bundle) {
  auto plist = statefile::read_file_capped(bundle / "Contents" / "Info.plist", plist_cap);
  if (!plist || plist->over || !utf8::valid(plist->bytes)) return std::nullopt;
  return identifier_of(plist->bytes);
}

AppLocation app_location(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& home) {
  const std::vector<std::string> parts = components(bundle);
  // Checked before the other places, so a translocated path is reported as such wherever else it
  // seems to lie.
  for (const std::string& part : parts) {
    if (part == "AppTranslocation") return Translocated{};
  }
  // "/Volumes/Disk/X.app" splits into "/", "Volumes", "Disk", "X.app", so the volume's name is at
  // index 2.
  if (parts.size() >= 3 && parts[0] == "/" && parts[1] == "Volumes") {
    return OnVolume{std::filesystem::path("/") / "Volumes" / parts[2]};
  }
  // Without this, `parts.end() - 1` below would step before the start of an empty vector.
  if (parts.empty()) return Elsewhere{};
  // Only a direct child counts: with home "/Users/a", "/Users/a/Applications/Tools/X.app" is
  // `Elsewhere`.
  const std::vector<std::string> parent(parts.begin(), parts.end() - 1);
  if (same_folder(parent, std::filesystem::path(system_applications_folder))) return InApplications{};
  if (home && same_folder(parent, *home / "Applications")) return InApplications{};
  return Elsewhere{};
}

bool is_agent_file_name(const std::filesystem::path& path) {
  const std::vector<std::string> parts = components(path);
  return !parts.empty() && parts.back() == agent_file_name;
}

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  // `lstat` does not follow a final symbolic link, so a link to a regular file gives false, as
  // does a path that cannot be examined.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  // The `error_code` overload reports a missing or unreadable link without throwing, and the
  // caller gets none.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace tolvaran::appbundle
