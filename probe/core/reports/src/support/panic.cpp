#include "tolvaran/core/support/panic.hpp"

#include <cmath>
#include <exception>
#include <string>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/base/panic.hpp"

namespace tolvaran::support {

std::string_view relative_source_path(std::string_view file) {
  if (!build::source_root.empty() && file.starts_with(build::source_root)) {
    file.remove_prefix(build::source_root.size());
  } else {
    // A build that passes sources by relative paths (from the build folder, or through a compiler
    // cache that rewrites them so) records "../probe/…": the same file.
    while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.starts_with("./") ? 2 : 3);
  }
  return file;
}

namespace {

struct SourceArea {
  std::string_view prefix;  // a folder ("…/") or one file of the tree
  std::string_view word;
};

// The tree's own layout, first match deciding: the sink exchange and the uploads, then the start
// at log-in, then the daemon, then the probes with the platform code they run on.
constexpr SourceArea source_areas[] = {
    {"probe/core/sink/src/wire/", "upload"},
    {"probe/core/linux_probes/src/wire/", "upload"},
    {"probe/agent/src/daemon/uploads/uploads.cpp", "upload"},
    {"probe/agent/src/deps/upload.cpp", "upload"},
    {"probe/agent/src/startup/", "startup"},
    {"probe/agent/src/cli/run.cpp", "startup"},
    {"probe/core/records/src/platform/linux/agent_service.cpp", "startup"},
    {"probe/agent/src/daemon/", "daemon"},
    {"probe/agent/src/deps/", "daemon"},
    {"probe/core/records/src/probe/", "network"},
    {"probe/core/linux_probes/src/probe/", "network"},
    {"probe/core/records/src/platform/", "network"},
    {"probe/core/sink/src/platform/", "network"},
    {"probe/core/linux_probes/src/platform/", "network"},
    {"probe/core/linux_opener/src/platform/", "network"},
};

}  // namespace

std::string_view panic_source(std::string_view file, std::string_view component) {
  const std::string_view path = relative_source_path(file);
  for (const SourceArea& area : source_areas) {
    if (path.starts_with(area.prefix)) return area.word;
  }
  return component == "panel" ? "panel" : "other";
}

Panic panic_record(std::int64_t ts, std::string_view component, std::string_view file, std::uint32_t line) {
  return Panic{ts, json::OpenWord<PanicComponent>(component), json::OpenWord<PanicSource>(panic_source(file, component)),
               line};
}

void install_panic_record(const StateDir& state_dir, std::string_view component) {
  PanicHook earlier = take_panic_hook();
  set_panic_hook([target = state_dir / StateDir::support_panic, component = std::string(component),
                  earlier = std::move(earlier)](const PanicInfo& info) {
    try {
      const double now = clock::wall_now();
      const auto ts = static_cast<std::int64_t>(std::floor(now));
      const std::string bytes = panic_record(ts, component, info.file, info.line).to_json();
      // A failure leaves no record; the program ends the same way.
      (void)statefile::write_atomic(target, bytes, statefile::WriteMode{.replace = true, .flush = true});
    } catch (...) {
    }
    earlier(info);
  });
  std::set_terminate(panic_on_terminate);
}

}  // namespace tolvaran::support
