// Bundles for tests: an Info.plist text and a bundle folder with its three programs.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran::updater::testing {

struct PlistKeys {
  std::string identifier = std::string(build::bundle_id_prefix) + "acme";
  std::string version = "1.2.3";
  std::string executable = "tolvaran-agent";
  std::string name = "Acme";
};

inline std::string info_plist(const PlistKeys& k) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key><string>" + k.identifier + "</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" + k.version + "</string>\n"
         "  <key>CFBundleExecutable</key><string>" + k.executable + "</string>\n"
         "  <key>CFBundleName</key><string>" + k.name + "</string>\n"
         "  <key>LSUIElement</key><true/>\n"
         "</dict>\n</plist>\n";
}

// The first 64 bytes of a 64-bit little-endian ELF program for `machine` (62: x86_64, 183: aarch64).
inline std::string elf_header(std::uint16_t machine) {
  std::string h(64, '\0');
  h[0] = 0x7f;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  h[4] = 2;
  h[5] = 1;
  h[6] = 1;
  h[16] = 2;
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

inline std::uint16_t this_machine() { return build::arch == "aarch64" ? 183 : 62; }

// Writes `app`/Contents/Info.plist and the three programs (mode 0755) with `program` as content.
inline void make_bundle(const std::filesystem::path& app, const PlistKeys& keys = {},
                        const std::string& program = elf_header(this_machine())) {
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  test_support::put_file(app / "Contents" / "Info.plist", info_plist(keys));
  for (const char* name : {"tolvaran-agent", "tolvaran-panel", "tolvaran-updater"}) {
    const auto path = app / "Contents" / "MacOS" / name;
    test_support::put_file(path, program);
    ::chmod(path.c_str(), 0755);
  }
}

// A helper program (a copy of sleep) started as the bundle's agent, so that the kernel names the
// bundle's agent executable for its process; killed and reaped when dropped.
class RunningAgent {
 public:
  explicit RunningAgent(const std::filesystem::path& app) {
    const std::filesystem::path agent = app / "Contents" / "MacOS" / "tolvaran-agent";
    std::filesystem::copy_file("/bin/sleep", agent, std::filesystem::copy_options::overwrite_existing);
    std::string program = agent.string();
    std::string seconds = "30";
    char* args[] = {program.data(), seconds.data(), nullptr};
    char* env[] = {nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args, env) != 0) pid_ = -1;
    // Until the child has executed the copy, the kernel names the test program.
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    for (int i = 0; pid_ > 0 && i < 400; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(exe, ec) == agent) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningAgent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tolvaran::updater::testing
