// The Linux host: VERSION_ID of /etc/os-release (else /usr/lib/os-release), the local time
// zone, gethostname, and the state directory under ${XDG_DATA_HOME:-~/.local/share}. The files,
// the environment and the clock are parameters for tests.
//
// Included by the Linux sources and tests only; everyone else takes a `Host` from
// `system_host()`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/host.hpp"

namespace tolvaran::platform {

// The value of `key` in an os-release text: the last assignment wins; a value in double quotes
// loses them and its backslash escapes, one in single quotes loses them; empty when the key is
// not there.
std::string os_release_value(std::string_view text, std::string_view key);

// Where the home folder is looked up.
struct HomeEnv {
  // An environment variable; nothing when it is not set.
  std::function<std::optional<std::string>(const char*)> var;
  // The home folder of this user in the password database; nothing when there is no entry.
  std::function<std::optional<std::string>()> passwd_home;

  // The process's environment and password database.
  static HomeEnv system();
};

// The brand's folder under ${XDG_DATA_HOME:-HOME/.local/share}: XDG_DATA_HOME counts only when
// absolute; HOME only when set and not empty, else the password database's home. Without a home
// and without an absolute XDG_DATA_HOME there is none.
std::expected<std::filesystem::path, StateDirError> state_dir_for(std::string_view folder, const HomeEnv& env);

// The folders of `home_folder`, `config_folder` and `state_folder` from `env`.
std::optional<std::filesystem::path> home_folder_in(const HomeEnv& env);
std::optional<std::filesystem::path> config_folder_in(const HomeEnv& env);
std::optional<std::filesystem::path> state_folder_in(const HomeEnv& env);
std::optional<std::filesystem::path> data_folder_in(const HomeEnv& env);

// The folder `key` names in a user-dirs.dirs text (lines KEY="$HOME/Downloads" or KEY="/abs",
// backslash escapes inside the quotes, "#" comments; the last assignment wins): "$HOME" leading
// the value stands for `home`. None when the key is missing or its value is neither form.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);
// `downloads_folder` from `env`: XDG_DOWNLOAD_DIR of config_folder_in(env)/user-dirs.dirs (read
// capped, a missing or unreadable file ignored), else the home folder's "Downloads".
std::optional<std::filesystem::path> downloads_folder_in(const HomeEnv& env);

class LinuxHost final : public Host {
 public:
  struct Options {
    std::vector<std::filesystem::path> os_release{"/etc/os-release", "/usr/lib/os-release"};
    HomeEnv env = HomeEnv::system();
    const clock::Source* clock = nullptr;  // nothing: the real clocks
  };

  LinuxHost() = default;
  explicit LinuxHost(Options options) : options_(std::move(options)) {}

  std::string os_version() override;
  std::optional<std::int32_t> tz_offset_s() override;
  std::string computer_name() override;
  std::expected<std::filesystem::path, StateDirError> default_state_dir(std::string_view folder) override;

 private:
  Options options_;
};

}  // namespace tolvaran::platform
