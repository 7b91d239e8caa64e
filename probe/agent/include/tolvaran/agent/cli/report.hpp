// The `report` and `support` commands: saving a report file for a provider's support desk,
// printing the plain-text report of the local history, and preparing, showing and (only with the
// person's consent) sending the private support report.
//
// `report` without --text and `support` work on the state directory as given and never create it;
// `report --text` runs after the start has prepared it. Every handler gives the exit status: 0 on
// success, 1 on any failure, whose sentence goes to the error stream as one line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/cli/command.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::store {
class Store;
}

namespace tolvaran::cli {

// Gathers and builds one report file of the last `hours` hours (1, 6 or 24) of `state_dir`, at
// the current time and local UTC offset, without a support part. The status item's "save a
// report" uses it too.
reportfile::Result<reportfile::Report> build_report(const StateDir& state_dir, std::uint32_t hours,
                                                    std::string_view brand_name);

// Where a report file goes without --out: the user's Downloads folder when it exists and is a
// folder, else the current directory ".".
std::filesystem::path report_folder();

// `report`: writes the file at --out (never over an existing one) or under a free dated name in
// `report_folder()`, and prints its path.
int report_command(const StateDir& state_dir, const command::Report& options,
                   std::string_view brand_name, std::ostream& out, std::ostream& err);

// The moment and place a text report is taken at.
struct TextReportAt {
  double now = 0.0;  // Unix seconds
  std::int32_t tz_offset_s = 0;
  std::string brand_name;
};

// The text report of the last `hours` hours (0 counts as 1; any other value is used as it is)
// from an open history and the device's identity. Unreadable history gives empty lists and
// missing figures, never a failure.
std::string text_report(store::Store& history, const identity::Identity& identity, std::uint32_t hours,
                        const TextReportAt& at);

// `report --text`: logging at "warn", the history opened (created when missing), the identity
// loaded (created when missing), and the text report printed.
int report_text_command(const StateDir& state_dir, std::uint32_t hours, std::string_view brand_name,
                        std::ostream& out, std::ostream& err);

// `support collect | preview | send`. `log_dir` is the agent's log folder, used when --log-dir
// is not given.
int support_command(const SupportCommand& command, const StateDir& state_dir,
                    const std::filesystem::path& log_dir, std::ostream& out, std::ostream& err);

}  // namespace tolvaran::cli
