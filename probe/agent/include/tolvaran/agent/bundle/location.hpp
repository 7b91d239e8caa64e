// Where the running program sits: whether it lies in an application bundle
// (`Name.app/Contents/MacOS/tolvaran-agent`, with `Contents/Info.plist` beside it), what the
// bundle's identifier is, and where the bundle is kept. Answered from paths and from the text of
// `Info.plist`, without a property-list reader. None of these fails: every problem gives none,
// false or `Elsewhere`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolvaran::appbundle {

// The name of the agent's executable inside the bundle.
inline constexpr std::string_view agent_file_name = "tolvaran-agent";

// The Applications folder of every user of the computer: where `scripts/install.sh --system`
// puts the app (Linux keeps such self-contained applications under /opt). Each user's own is the
// home folder's "Applications".
inline constexpr std::string_view system_applications_folder = "/opt";

struct AppBundle {
  std::filesystem::path path;        // the `.app` folder
  std::filesystem::path executable;  // exactly as the caller gave it
  std::string identifier;            // CFBundleIdentifier, entities decoded
  friend bool operator==(const AppBundle&, const AppBundle&) = default;
};

// Where a bundle is kept.
struct InApplications {  // directly in the system Applications folder or in the home folder's Applications
  friend bool operator==(const InApplications&, const InApplications&) = default;
};
struct Translocated {  // run from a translocated copy (a path component "AppTranslocation")
  friend bool operator==(const Translocated&, const Translocated&) = default;
};
struct OnVolume {  // on a mounted volume under /Volumes
  std::filesystem::path mount;  // /Volumes/<name>
  friend bool operator==(const OnVolume&, const OnVolume&) = default;
};
struct Elsewhere {  // anywhere else, a subfolder of Applications included
  friend bool operator==(const Elsewhere&, const Elsewhere&) = default;
};
using AppLocation = std::variant<InApplications, Translocated, OnVolume, Elsewhere>;

// The bundle folder when `executable` lies directly in `<x>.app/Contents/MacOS/` (names compared
// exactly, letter case included), else none.
std::optional<std::filesystem::path> app_of_executable(const std::filesystem::path& executable);

// The bundle of `executable` with the identifier from its `Contents/Info.plist` (read whole as
// UTF-8 text, at most 1 MiB); none when the executable is not in a bundle or the identifier
// cannot be found, is empty or holds "<".
std::optional<AppBundle> own_bundle(const std::filesystem::path& executable);

// The identifier in `<bundle>/Contents/Info.plist` (a regular file, read as with `own_bundle`);
// none when it cannot be read or found.
std::optional<std::string> bundle_identifier(const std::filesystem::path& bundle);

// Where the bundle at `bundle` is kept; `home` is the home folder when one is known.
AppLocation app_location(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& home);

// True when the last component of `path` is exactly "tolvaran-agent".
bool is_agent_file_name(const std::filesystem::path& path);

// True when `path` itself (a symbolic link not followed) is a regular file.
bool is_plain_file(const std::filesystem::path& path);

// This program's own executable (/proc/self/exe), or none when it cannot be read.
std::optional<std::filesystem::path> own_executable();

}  // namespace tolvaran::appbundle
