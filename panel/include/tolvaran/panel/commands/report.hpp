// The page's report and support commands: a report file of the last 1, 6 or 24 hours saved into
// the Downloads folder, and a support report prepared for the person to review, then saved inside
// a report file or sent to the provider's sink.
//
// The panel keeps one prepared support report (in `SupportState`) between the commands: a
// preparation stores it only while the view it was asked for is still the open one, saving and
// sending take copies and leave it in place. Every failure is one sentence the page shows as it
// stands; the shared library's sentences (collecting, checking, exporting, sending) pass through
// unchanged. Nothing here logs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/core/support/upload.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"

namespace tolvaran::panel::commands {

template <class T>
using Answer = std::expected<T, std::string>;

// What the page is told of a report file it saved.
struct SavedReport {
  std::string path;  // the file's path; bytes that are not UTF-8 become U+FFFD
  std::string name;  // its last component, the same way; "" when it has none
  std::int64_t from = 0;  // the report's window, Unix seconds
  std::int64_t to = 0;
  std::int32_t tz_offset_s = 0;  // the report's offset east of UTC
  std::string headline;          // the headline of the report's summary
  std::string read_at;           // the page on which a provider opens report files

  static constexpr auto json_fields() {
    using T = SavedReport;
    return json::fields<T>("struct SavedReport", json::field("path", &T::path), json::field("name", &T::name),
                           json::field("from", &T::from), json::field("to", &T::to),
                           json::field("tz_offset_s", &T::tz_offset_s), json::field("headline", &T::headline),
                           json::field("read_at", &T::read_at));
  }
  std::string to_json() const { return json::to_string(*this); }
  friend bool operator==(const SavedReport&, const SavedReport&) = default;
};

// A support report ready for review: the report, where it would be sent (none without an enrolled
// sink) and the size of its checked form.
struct PreparedReport {
  support::Report report;
  std::optional<std::string> destination;
  std::uint64_t bytes = 0;

  static constexpr auto json_fields() {
    using T = PreparedReport;
    return json::fields<T>("struct PreparedReport", json::field("report", &T::report),
                           json::null_if_none("destination", &T::destination), json::field("bytes", &T::bytes));
  }
  std::string to_json() const { return json::to_string(*this); }
};

// The person's folders that the commands look up; tests give their own.
struct Folders {
  // The Downloads folder; none without a home folder.
  std::function<std::optional<std::filesystem::path>()> downloads;
  // The agent's log folder for a brand name; none without a home folder.
  std::function<std::optional<std::filesystem::path>(std::string_view brand)> logs;

  static Folders system() { return {platform::downloads_folder, platform::log_folder}; }
};

// What the commands take from outside the panel; each must outlive the call.
struct ReportOutside {
  const clock::Source& clock;  // the time of the reports and of a sending
  platform::Host& host;        // the offset from UTC
  const Folders& folders;
  const support::SendOptions& send;
};

// The Downloads folder, neither created nor tested; without one, "Your Downloads folder could not
// be found. Use the report command to choose a file."
Answer<std::filesystem::path> downloads_folder(const Folders& folders);

// Gathers a report file of the last `hours` hours of `state_dir` at `now`, with `support` as its
// support part, builds it and saves it under its dated, unique name in `folder`.
Answer<SavedReport> export_report(const StateDir& state_dir, const std::filesystem::path& folder,
                                  std::string_view brand, std::uint32_t hours, std::optional<support::Report> support,
                                  std::int64_t now, std::int32_t tz_offset_s);

// A copy of the prepared support report when its id is `id`; the slot keeps it. Otherwise
// "Prepare and review a report first."
Answer<support::Report> prepared_report(SupportState& support, std::string_view id);

// Saves a report file of the last `hours` hours (1, 6 or 24) into the Downloads folder.
Answer<SavedReport> report_download(const Paths& paths, dismiss::Gate& gate, const ReportOutside& outside,
                                    std::uint32_t hours);

// Collects a support report for review and keeps it, unless a newer preparation began or the view
// closed meanwhile ("Report preparation canceled.").
Answer<PreparedReport> support_prepare(const Paths& paths, SupportState& support, const ReportOutside& outside,
                                       std::string_view description, std::string_view category, std::uint32_t hours);

// Saves a report file that carries the prepared support report `id`, over its window.
Answer<SavedReport> support_save(const Paths& paths, SupportState& support, const ReportOutside& outside,
                                 std::string_view id);

// Sends the prepared support report `id` to the enrolled sink once the person agreed; answers the
// sink's receipt.
Answer<support::Receipt> support_send(const Paths& paths, SupportState& support, const ReportOutside& outside,
                                      std::string_view id, bool consent);

}  // namespace tolvaran::panel::commands
