// The Linux host.
#include "tolvaran/core/platform/linux/host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::platform {
namespace {

constexpr std::uint64_t os_release_cap = 65536;

// The carriage return is in the set because callers split at line feeds only, which leaves one at
// the end of each CRLF line.
std::string_view trim_ascii(std::string_view s) {
  const auto start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(start, end - start + 1);
}

// Single quotes keep their content as it stands. Inside double quotes a backslash is dropped and
// the character after it kept, so "a\"b" gives a"b; a backslash at the very end stays. Text
// without a matching pair of quotes comes back unchanged.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> database_home() {
  // sysconf gives -1 when it knows no limit. From 16384 the doubling on ERANGE makes at most seven
  // tries, the last with exactly 1 MiB.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  // A database entry larger than 1 MiB is no entry worth waiting for.
  while (size <= (1u << 20)) {
    std::string buf(size, '\0');
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // A user without an entry is reported as success with a null result, so the return code alone
    // is not enough.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    // `pw_dir` points into `buf`, so the text is copied out before the buffer goes.
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// The last assignment of the key wins, and a missing key looks the same as an empty value. The key
// must touch the equals sign: VERSION_ID="1.2" gives 1.2, while a blank before the sign makes the
// line not match.
std::string os_release_value(std::string_view text, std::string_view key) {
  std::string value;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, eol));
    // The text moves on before any `continue` below; otherwise a skipped line would be read
    // forever.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    value = unquote(line.substr(eq + 1));
  }
  return value;
}

// The path rules below take their variables and the password database's home through this pair of
// functions, so a caller can run them against another environment.
HomeEnv HomeEnv::system() {
  return HomeEnv{
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      database_home,
  };
}

std::expected<std::filesystem::path, StateDirError> state_dir_for(std::string_view folder, const HomeEnv& env) {
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  if (auto xdg = env.var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / folder;
  }
  auto home = env.var("HOME");
  // An empty HOME counts as unset. The password database is asked only then.
  if (!home || home->empty()) home = env.passwd_home();
  // A path relative to wherever the program was started would scatter the device key and the
  // history: without a home there is no default.
  if (!home || home->empty()) {
    return std::unexpected(StateDirError{
        "no home folder is known for this user, so there is no default state directory: name one with --state-dir"});
  }
  return std::filesystem::path(*home) / ".local" / "share" / folder;
}

// Looks for the home in the same order as `state_dir_for`, but leaves it to the caller to decide
// what having none means.
std::optional<std::filesystem::path> home_folder_in(const HomeEnv& env) {
  auto home = env.var("HOME");
  if (!home || home->empty()) home = env.passwd_home();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

namespace {

// An XDG base folder: the variable when it names an absolute path (a relative one is ignored, as
// the XDG rules say), else `fallback` under the home folder.
std::optional<std::filesystem::path> xdg_folder(const HomeEnv& env, const char* variable,
                                                const std::filesystem::path& fallback) {
  if (auto xdg = env.var(variable); xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
  // The home is looked up only once the variable has failed to serve, so an absolute variable
  // works even for a user without a home.
  auto home = home_folder_in(env);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> config_folder_in(const HomeEnv& env) {
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> state_folder_in(const HomeEnv& env) {
  return xdg_folder(env, "XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

std::optional<std::filesystem::path> data_folder_in(const HomeEnv& env) {
  return xdg_folder(env, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

// The last line for the key decides even when its value is unusable: a good path followed by a
// relative one gives nothing, not the earlier path.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_ascii(line.substr(0, eq)) != key) continue;
    const std::string_view quoted = trim_ascii(line.substr(eq + 1));
    // Unlike in `os_release_value`, double quotes are required here. The length check keeps a lone
    // quote mark from passing as both the opening and the closing one.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
      found.reset();
      continue;
    }
    const std::string value = unquote(quoted);
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // Five characters are "$HOME". The slashes after it must go too, because joining a path that
      // starts with one would replace the home: "$HOME//Music" under /home/u gives /home/u/Music,
      // and "$HOME/" gives /home/u itself.
      const std::string rest = value.substr(5);
      const auto from = rest.find_first_not_of('/');
      found = from == std::string::npos ? home : home / rest.substr(from);
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    } else {
      found.reset();
    }
  }
  return found;
}

// Only a missing home gives nothing. No config folder, a settings file that cannot be read and a
// file without a usable entry all lead to "Downloads" under the home.
std::optional<std::filesystem::path> downloads_folder_in(const HomeEnv& env) {
  const auto home = home_folder_in(env);
  if (!home) return std::nullopt;
  if (const auto config = config_folder_in(env)) {
    // The person's own settings file: a link to it (kept with their other settings) is theirs to make.
    constexpr std::uint64_t user_dirs_cap = 65536;
    auto text = statefile::read_small_file(*config / "user-dirs.dirs", user_dirs_cap, statefile::Links::follow);
    if (text) {
      if (auto named = user_dirs_value(*text, "XDG_DOWNLOAD_DIR", *home)) return named;
    }
  }
  return *home / "Downloads";
}

std::optional<std::filesystem::path> home_folder() { return home_folder_in(HomeEnv::system()); }
std::optional<std::filesystem::path> config_folder() { return config_folder_in(HomeEnv::system()); }
std::optional<std::filesystem::path> state_folder() { return state_folder_in(HomeEnv::system()); }
// Only the variables come from the caller; the fallback home is still the real user's from the
// password database.
std::optional<std::filesystem::path> state_folder(const std::function<std::optional<std::string>(const char*)>& var) {
  return state_folder_in(HomeEnv{var, HomeEnv::system().passwd_home});
}
std::optional<std::filesystem::path> data_folder() { return data_folder_in(HomeEnv::system()); }
std::optional<std::filesystem::path> downloads_folder() { return downloads_folder_in(HomeEnv::system()); }

std::optional<std::filesystem::path> log_folder(std::string_view brand_name) {
  auto state = state_folder();
  if (!state) return std::nullopt;
  return *state / std::string(brand_name);
}

std::string LinuxHost::os_version() {
  for (const auto& path : options_.os_release) {
    // The first file that can be read settles the answer: if it has no VERSION_ID the version is
    // empty, and later paths are not tried.
    auto got = statefile::read_file_capped(path, os_release_cap, statefile::Links::follow);
    if (!got) continue;
    return utf8::lossy(os_release_value(got->bytes, "VERSION_ID"));
  }
  return {};
}

std::optional<std::int32_t> LinuxHost::tz_offset_s() {
  const clock::Source& clock = options_.clock != nullptr ? *options_.clock : clock::system();
  return tz_offset_at(clock.wall());
}

std::string LinuxHost::computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // The whole buffer is passed on, since gethostname need not end a cut name with a NUL;
  // `computer_name_of` cuts at the first NUL when there is one.
  return computer_name_of(std::string_view(buf, sizeof buf));
}

std::expected<std::filesystem::path, StateDirError> LinuxHost::default_state_dir(std::string_view folder) {
  return state_dir_for(folder, options_.env);
}

Host& system_host() {
  // Built on the first call, which the language makes safe from several threads, and shared by all
  // callers.
  static LinuxHost host;
  return host;
}

}  // namespace tolvaran::platform
