#include "tolvaran/updater/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/updater/semver.hpp"
#include "tolvaran/updater/signature.hpp"
#include "tolvaran/updater/tar.hpp"

namespace tolvaran::updater {
namespace fs = std::filesystem;
namespace {

Failure os_failure(int err) { return Failure(os_error(err)); }

// A name the system calls take as given: a NUL byte would end it there, so that the checks and
// the file system would see two different paths ("X.app/..\0/../../f" passes a check of its
// components while the file system reads "X.app/..").
bool system_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// The components of an entry path: repeated separators, a trailing one and inner "." dropped.
// Empty on an unsafe path (a root, a leading ".", or ".." anywhere), flagged in `unsafe`.
std::vector<std::string> components(std::string_view path, bool& unsafe) {
  std::vector<std::string> out;
  unsafe = false;
  if (path.starts_with('/')) {
    unsafe = true;
    return out;
  }
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c == "..") {
      unsafe = true;
      return {};
    }
    if (c == "." && first) {
      unsafe = true;
      return {};
    }
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (!c.empty()) first = false;
    start = end + 1;
  }
  return out;
}

// "X.app": an extension exactly "app" after a name that is not empty.
bool app_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "app";
}

// Opens folder `name` under `parent`, making it when missing, never through a link.
std::expected<UniqueFd, Failure> enter(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(os_failure(errno));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(Failure("archive path escaped the staging directory"));
    return std::unexpected(os_failure(errno));
  }
  return fd;
}

// The folder that holds the entry's last component, walked from the staging folder.
std::expected<UniqueFd, Failure> parent_of(int staging, const std::vector<std::string>& parts) {
  UniqueFd here(::fcntl(staging, F_DUPFD_CLOEXEC, 3));
  if (!here) return std::unexpected(os_failure(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = enter(here.get(), parts[i]);
    if (!next) return std::unexpected(next.error());
    here = std::move(*next);
  }
  return here;
}

struct PendingDir {
  std::vector<std::string> parts;
  mode_t mode;
};

}  // namespace

Outcome<std::vector<std::string>> EntryPaths::admit(const TarEntry& entry) {
  // Before the path is split: a check of its pieces says nothing of a name the system cuts short.
  if (!system_name(entry.path) || !system_name(entry.link)) {
    return std::unexpected(Failure("archive contains an unsafe path"));
  }
  bool unsafe = false;
  std::vector<std::string> parts = components(entry.path, unsafe);
  if (unsafe) return std::unexpected(Failure("archive contains an unsafe path"));
  if (parts.empty()) return std::unexpected(Failure("empty archive path"));
  if (!app_name(parts.front())) return std::unexpected(Failure("archive must contain an app bundle"));
  if (!bundle_) bundle_ = parts.front();
  else if (*bundle_ != parts.front()) return std::unexpected(Failure("archive contains multiple bundles"));
  if (!seen_.insert(parts).second || seen_.size() > max_archive_paths) {
    return std::unexpected(Failure("duplicate or excessive archive entries"));
  }
  return parts;
}

Outcome<fs::path> unpack_checked(std::string_view archive, const fs::path& staging, const BundleInfo& installed,
                                 std::string_view offered) {
  if (archive.size() > archive_limit) return std::unexpected(Failure("update archive is too large"));
  UniqueFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(os_failure(errno));

  TarReader tar(archive);
  EntryPaths paths;
  std::optional<std::string> bundle_name;
  std::uint64_t total = 0;
  std::size_t entries = 0;
  // Folder permissions are applied once everything is in, so a read-only folder does not stop
  // the entries inside it.
  std::vector<PendingDir> dirs;
  std::vector<char> buffer(1 << 16);

  for (;;) {
    auto next = tar.next();
    if (!next) return std::unexpected(Failure(next.error()));
    if (!*next) break;
    const TarEntry& entry = **next;
    ++entries;
    const std::vector<std::string> parts = TOLVARAN_TRY(paths.admit(entry));
    if (!bundle_name) bundle_name = parts.front();
    if (!entry.regular() && !entry.directory()) {
      return std::unexpected(Failure("links and special files are not allowed in an update"));
    }
    if (entry.size > UINT64_MAX - total) return std::unexpected(Failure("archive size overflow"));
    total += entry.size;
    if (total > max_expanded_size) return std::unexpected(Failure("expanded update is too large"));

    const mode_t mode = static_cast<mode_t>(entry.mode & 0777);
    auto parent = parent_of(root.get(), parts);
    if (!parent) return std::unexpected(parent.error());
    const std::string& last = parts.back();
    if (entry.directory()) {
      auto made = enter(parent->get(), last);
      if (!made) return std::unexpected(made.error());
      dirs.push_back(PendingDir{parts, mode});
      continue;
    }
    // An existing file at the entry's place is replaced; a folder there fails to be.
    if (::unlinkat(parent->get(), last.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_failure(errno));
    UniqueFd out(::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(os_failure(errno));
    for (;;) {
      auto n = tar.read_data(buffer);
      if (!n) return std::unexpected(Failure(n.error()));
      if (*n == 0) break;
      std::size_t written = 0;
      while (written < *n) {
        const ssize_t w = ::write(out.get(), buffer.data() + written, *n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(os_failure(errno));
        written += static_cast<std::size_t>(w);
      }
    }
    if (::fchmod(out.get(), mode) != 0) return std::unexpected(os_failure(errno));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(entry.mtime), 0}};
    if (::futimens(out.get(), times) != 0) return std::unexpected(os_failure(errno));
  }
  if (entries == 0) return std::unexpected(Failure("empty update archive"));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const PendingDir& d = *it;
    std::vector<std::string> with_self = d.parts;
    with_self.emplace_back(".");
    auto fd = parent_of(root.get(), with_self);
    if (!fd) return std::unexpected(fd.error());
    if (::fchmod(fd->get(), d.mode) != 0) return std::unexpected(os_failure(errno));
  }

  const fs::path bundle = staging / *bundle_name;
  const BundleInfo unpacked = TOLVARAN_TRY(BundleInfo::read(bundle));
  if (unpacked.CFBundleIdentifier != installed.CFBundleIdentifier || unpacked.CFBundleShortVersionString != offered) {
    return std::unexpected(Failure("archive brand/version does not match the offered update"));
  }
  for (std::string_view name : bundle_programs) {
    const fs::path program = bundle / "Contents" / "MacOS" / name;
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(Failure("update is missing " + std::string(name)));
    }
    if ((st.st_mode & 0111) == 0) return std::unexpected(Failure(std::string(name) + " is not executable"));
  }
  auto offered_version = SemVer::parse(offered);
  if (!offered_version) return std::unexpected(Failure(offered_version.error()));
  auto installed_version = SemVer::parse(installed.CFBundleShortVersionString);
  if (!installed_version) return std::unexpected(Failure(installed_version.error()));
  if (!(*offered_version > *installed_version)) {
    return std::unexpected(Failure("refusing to reinstall or downgrade the running version"));
  }
  return bundle;
}

}  // namespace tolvaran::updater
