// The read-mostly commands for a person or a script: `status` (one JSON object about this
// computer's agent), `live` (the running agent's live snapshot), `enrolled` (an exit status), and
// the sorted pretty printer they and `doctor` share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/files/state_dir.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::cli {

// Pretty JSON: two-space indent, one member per line, object members in ascending byte order of
// their keys (a key written twice keeps its last value), no final line feed.
std::string pretty_sorted(const json::Value& value);
// The doctor check's object as pretty text.
inline std::string doctor_print(const json::Value& value) { return pretty_sorted(value); }

// The daemon's "sink unreachable since HH:MM UTC (N failed uploads)"; without a failing-since
// time, "sink unreachable (N failed uploads)" rather than a made-up time.
std::string sink_unreachable_text(std::optional<std::int64_t> since, std::uint32_t failures);

// Meta values as numbers: decimal, the signed form with one optional "+" or "-", the unsigned
// form with one optional "+"; anything else, or a value out of range, is none.
std::optional<std::int64_t> meta_signed(std::string_view text);
std::optional<std::uint32_t> meta_unsigned(std::string_view text);

// The `update` member of `status`: null without a notice.
json::Value update_member(const std::optional<update::UpdateNotice>& notice);

// The commands; each gives the exit status.
int status_command(std::string_view brand_name, const std::filesystem::path& state_dir, std::ostream& out,
                   std::ostream& err);
int live_command(const std::filesystem::path& state_dir, std::ostream& out, std::ostream& err);
int enrolled_command(const std::filesystem::path& state_dir, std::ostream& out, std::ostream& err);

// The largest live snapshot `live` shows.
inline constexpr std::uint64_t live_cap = StateDir::live.cap;

}  // namespace tolvaran::cli
