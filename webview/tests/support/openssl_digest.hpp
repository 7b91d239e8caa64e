// A file's SHA-256 digest as a person checks a policy's digest: `openssl dgst -sha256 -binary F |
// base64`, run as that outside tool.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace tolvaran::webview::testing {

inline std::string openssl_digest(const std::filesystem::path& p) {
  const std::string command = "openssl dgst -sha256 -binary '" + p.string() + "' | base64";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buf;
  while (pipe && std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tolvaran::webview::testing
