// The server on the process's own standard input and output.
#include <unistd.h>

#include <cerrno>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/log/setup.hpp"
#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/tools.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::mcp {

int serve(const StateDir& state_dir, const std::optional<std::string>& log_level) {
  agent::logsetup::init_logging(log_level ? *log_level : std::string("warn"));
  log::get("tolvaran_agent::mcp")->info("mcp: serving {}", state_dir.folder().string());
  ServerSession session{state_dir, tolvaran::clock::system(), platform::system_host(), tools::table(),
                        config::brand_pack().name};
  const Source in = [](std::span<char> into) -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected("reading standard input: " + os_error(errno));
    }
  };
  const Sink out = [](std::string_view bytes) -> std::expected<void, std::string> {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("writing standard output: " + os_error(n < 0 ? errno : EIO));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  return serve_streams(session, in, out);
}

}  // namespace tolvaran::mcp
