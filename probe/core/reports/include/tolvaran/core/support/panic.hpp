// The panic record: when the program panics (tolvaran/base/panic.hpp), it leaves
// `support-panic.json` in the state directory before it ends, so that a later support report can
// tell the support desk that it failed, when, which program and in which area of the code,
// without any message text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/support/report.hpp"

namespace tolvaran::support {

inline constexpr std::string_view panic_file_name = StateDir::support_panic.name;

// `file` relative to the repository root: the build's source prefix is stripped when `file`
// begins with it, leading "../" and "./" otherwise; any other path is given unchanged.
std::string_view relative_source_path(std::string_view file);

// The area of a panic in `file` (as the build recorded it) in the program `component` ("agent"
// or "panel"), by the folder of the tree the path relative to the repository root lies in: the
// sink exchange and the uploads → "upload"; the start at log-in → "startup"; the daemon and its
// dependencies → "daemon"; the probes and the platform code → "network"; else "panel" in the
// panel, "other" elsewhere. Bytes, case counted.
std::string_view panic_source(std::string_view file, std::string_view component);

// The record of a panic at `file`:`line` at `ts` (Unix seconds).
Panic panic_record(std::int64_t ts, std::string_view component, std::string_view file, std::uint32_t line);

// Installs the panic hook of this program: at a panic (and at std::terminate, which this also
// hooks) it writes the compact record to `support-panic.json` in `state_dir` through the atomic
// write (replacing, flushed), ignoring any failure, then calls the hook that was installed before
// (by default: the message on standard error); the process then aborts. Called once, early, on
// the main thread; it cannot fail.
void install_panic_record(const StateDir& state_dir, std::string_view component);

}  // namespace tolvaran::support
