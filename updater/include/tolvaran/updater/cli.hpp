// The updater's command line: the choice of mode and what each mode writes.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/launch.hpp"

namespace tolvaran::updater {

inline constexpr std::size_t archive_read_limit = 134217728;
inline constexpr std::size_t signature_read_limit = 2048;

// The two ways the launch mode goes on once its checks are made: the headless run (given the
// launch record; its result is the exit status) and the update window (given the launch result).
struct LaunchModes {
  std::function<int(Invocation)> headless;
  std::function<int(Outcome<Invocation>)> window;
};

struct CliSetup {
  std::string_view key;  // the built-in minisign public key, Base64
  LaunchSystem* system = nullptr;
  LaunchModes modes;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the mode the argument vector (program path first) names and gives the exit status.
// Needs `crypto::init()`.
int run_cli(std::span<const std::string> argv, const CliSetup& setup);

// The archive check: ARCHIVE against SIGNATURE with `key`, and with `app` the unpacked bundle
// against that bundle's identity and version.
Outcome<void> verify_archive(const std::filesystem::path& archive, const std::filesystem::path& signature,
                             std::string_view key, const std::optional<std::filesystem::path>& app);

}  // namespace tolvaran::updater
