// Keys and signatures made by the minisign tool, as the release process makes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/updater/command.hpp"

namespace tolvaran::updater::testing {

inline constexpr const char* minisign_tool = "/usr/bin/minisign";

inline bool have_minisign() { return std::filesystem::exists(minisign_tool); }

inline std::string base64_of(std::string_view bytes) {
  return crypto::base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A key pair made in `dir` with `minisign -G -W`.
struct KeyPair {
  std::filesystem::path pub;
  std::filesystem::path sec;

  static KeyPair make(const std::filesystem::path& dir, std::string_view name) {
    KeyPair k{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".sec")};
    auto made = run_command(minisign_tool, {"-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    if (!made) throw std::runtime_error(made.error().full_text());
    return k;
  }

  // The key as the updater is built with it: the Base64 of the public key file.
  std::string key_text() const { return base64_of(test_support::slurp(pub)); }

  // The .minisig text of `file`, pre-hashed or (legacy) not.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const {
    const std::string sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-x", sig, "-t", "release 1.1.0"};
    if (legacy) args.push_back("-l");
    auto signed_ = run_command(minisign_tool, args);
    if (!signed_) throw std::runtime_error(signed_.error().full_text());
    return test_support::slurp(sig);
  }
};

}  // namespace tolvaran::updater::testing
