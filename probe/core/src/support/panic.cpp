/*
 * Installs a panic hook that writes a small JSON record into the state directory and then hands
 * over to the hook that was there before. The record holds whole seconds, the component, a coarse
 * source label and the line number; the path serves only to choose the label.
 */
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
  if (!build::source_root.empty() && file.starts_with(build::source_root)) file.remove_prefix(build::source_root.size());
  return file;
}

// The first match wins: a path ending in daemon.cpp gives "daemon" even under a /probe/ folder,
// and the component counts only when no path test matches.
std::string_view panic_source(std::string_view file, std::string_view component) {
  const std::string_view path = relative_source_path(file);
  if (path.ends_with("daemon.cpp")) return "daemon";
  if (path.find("/probe/") != std::string_view::npos) return "network";
  if (path.ends_with("wire.cpp")) return "upload";
  if (path.ends_with("autostart.cpp")) return "startup";
  return component == "panel" ? "panel" : "other";
}

Panic panic_record(std::int64_t ts, std::string_view component, std::string_view file, std::uint32_t line) {
  return Panic{ts, std::string(component), std::string(panic_source(file, component)), line};
}

void install_panic_record(const std::filesystem::path& state_dir, std::string_view component) {
  PanicHook earlier = take_panic_hook();
  // The hook outlives this call, so it owns its component text; a captured string_view could
  // dangle.
  set_panic_hook([target = state_dir / panic_file_name, component = std::string(component),
                  earlier = std::move(earlier)](const PanicInfo& info) {
    try {
      const double now = clock::wall_now();
      const auto ts = static_cast<std::int64_t>(std::floor(now));
      const std::string bytes = panic_record(ts, component, info.file, info.line).to_json();
      // A failure leaves no record; the program ends the same way.
      (void)statefile::write_atomic(target, bytes, statefile::WriteMode{.replace = true, .flush = true});
    } catch (...) {
    }
    // Stands outside the try, so it runs whether or not the record was written.
    earlier(info);
  });
  std::set_terminate(panic_on_terminate);
}

}  // namespace tolvaran::support
