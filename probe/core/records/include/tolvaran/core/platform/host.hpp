// Small facts about this machine: the operating-system version, the local time-zone offset,
// the computer's short name, and the default state directory under the user's home.
//
// One interface, `Host`; the process-wide one comes from `system_host()`. The Linux host
// (platform/linux/host.hpp) reads /etc/os-release, the C library's local time, gethostname and
// the XDG data folder. Each fact is read fresh on each call and fails soft (empty text or an
// absent value, nothing logged), except the state directory, which has no safe fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaran::platform {

// Why there is no default state directory.
struct StateDirError {
  std::string message;
  const std::string& text() const { return message; }
};

class Host {
 public:
  virtual ~Host() = default;
  // The operating system's version ("12" on Debian 12); empty when not known.
  virtual std::string os_version() = 0;
  // Seconds east of UTC of the local time now; nothing when it cannot be read.
  virtual std::optional<std::int32_t> tz_offset_s() = 0;
  // The computer's name without its domain, at most 64 characters; empty when not known or when
  // it is only "localhost".
  virtual std::string computer_name() = 0;
  // The folder the brand named `folder` keeps its state in when no --state-dir is given.
  virtual std::expected<std::filesystem::path, StateDirError> default_state_dir(std::string_view folder) = 0;
};

// The process-wide host of this platform.
Host& system_host();

// The user's folders, from the process's environment: the home folder (HOME when set and not
// empty, else the account database's entry), the folder of per-user settings (on Linux
// ${XDG_CONFIG_HOME:-HOME/.config}) and the folder of per-user state such as logs (on Linux
// ${XDG_STATE_HOME:-HOME/.local/state}); an XDG variable counts only when it is an absolute path.
// None when there is no home folder to hang them from.
std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> config_folder();
std::optional<std::filesystem::path> state_folder();
// `state_folder()` with the variables of the environment read through `var` (a program that reads
// its environment through a lookup of its own, or a test); the home folder still comes from the
// account database when HOME is unset or empty.
std::optional<std::filesystem::path> state_folder(const std::function<std::optional<std::string>(const char*)>& var);
// The folder of per-user data such as the app menu's entries and icons (on Linux
// ${XDG_DATA_HOME:-HOME/.local/share}); none without a home folder.
std::optional<std::filesystem::path> data_folder();
// The folder of the agent's log for the brand named `brand_name`: that name's folder in
// `state_folder()`. None without a home folder; each caller says where its logs go then.
std::optional<std::filesystem::path> log_folder(std::string_view brand_name);
// The user's Downloads folder, where saved reports go (on Linux the XDG user folder
// XDG_DOWNLOAD_DIR of user-dirs.dirs in the settings folder, else HOME/Downloads). None without a
// home folder. It may not exist: the caller checks that it is a folder before using it.
std::optional<std::filesystem::path> downloads_folder();

// The first characters of `text` that are not control characters (U+0000–U+001F and
// U+007F–U+009F are dropped), up to `limit` characters. Bytes that are not UTF-8 count as U+FFFD.
std::string short_host(std::string_view text, std::size_t limit);

// The computer name rule over the raw bytes of a host name: up to the first NUL, invalid UTF-8
// replaced, trimmed, cut at its first "."; "localhost" in any case gives empty text; else
// `short_host` with a limit of 64.
std::string computer_name_of(std::string_view raw);

// The offset east of UTC of local time at `wall_seconds` (seconds since the epoch), under the
// time zone now in force (TZ, else the system's): nothing before the epoch or when it does not
// fit 32 bits.
std::optional<std::int32_t> tz_offset_at(double wall_seconds);

}  // namespace tolvaran::platform
