#include "tolvaran/panel/commands/report.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/report/build.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/support/collect.hpp"
#include "tolvaran/panel/clock.hpp"

namespace tolvaran::panel::commands {

namespace {

constexpr std::string_view choose_hours = "Choose 1, 6 or 24 hours.";
constexpr std::string_view no_downloads =
    "Your Downloads folder could not be found. Use the report command to choose a file.";
constexpr std::string_view not_prepared = "Prepare and review a report first.";
constexpr std::string_view unreadable_slot = "Cannot read the prepared report.";
constexpr std::string_view canceled = "Report preparation canceled.";
constexpr std::string_view save_lost = "Cannot save the report.";
constexpr std::string_view prepare_lost = "Cannot prepare report.";
constexpr std::string_view send_lost = "Could not confirm delivery. Keep this report and retry.";
constexpr std::string_view no_consent = "Review the report and confirm that you want to send it.";

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The slow part of a command (reading history and logs, building, writing, uploading). It runs on
// the shell's worker that runs the command, which waits for it; a job that ends by an exception has
// lost its result, and the command answers its own fixed sentence instead.
template <class Work>
auto job(std::string_view lost, Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return fail(lost);
  }
}

// The computer's offset from UTC now; 0 when it cannot be told.
std::int32_t offset_now(platform::Host& host) { return host.tz_offset_s().value_or(0); }

// The Downloads folder and a report file saved there, at the time taken just before.
Answer<SavedReport> save_to_downloads(const Paths& paths, const ReportOutside& outside, std::uint32_t hours,
                                      std::optional<support::Report> support) {
  const auto folder = downloads_folder(outside.folders);
  if (!folder) return std::unexpected(folder.error());
  return export_report(paths.state(), *folder, paths.name, hours, std::move(support), unix_now(outside.clock),
                       offset_now(outside.host));
}

}  // namespace

Answer<std::filesystem::path> downloads_folder(const Folders& folders) {
  auto folder = folders.downloads();
  if (!folder) return fail(no_downloads);
  return std::move(*folder);
}

Answer<SavedReport> export_report(const StateDir& state_dir, const std::filesystem::path& folder,
                                  std::string_view brand, std::uint32_t hours, std::optional<support::Report> support,
                                  std::int64_t now, std::int32_t tz_offset_s) {
  auto gathered = reportfile::gather(state_dir, reportfile::GatherArgs{.hours = hours,
                                                                        .now = now,
                                                                        .tz_offset_s = tz_offset_s,
                                                                        .agent_version = std::string(build::agent_version),
                                                                        .brand = std::string(brand),
                                                                        .support = std::move(support)});
  if (!gathered) return std::unexpected(gathered.error().text());
  const reportfile::Report report = reportfile::build(*gathered);
  auto saved = reportfile::save_in(report, folder);
  if (!saved) return std::unexpected(saved.error().text());
  return SavedReport{.path = utf8::lossy(saved->native()),
                     .name = utf8::lossy(saved->filename().native()),
                     .from = report.window.from,
                     .to = report.window.to,
                     .tz_offset_s = report.tz_offset_s,
                     .headline = report.summary.headline,
                     .read_at = std::string(build::report_page)};
}

Answer<support::Report> prepared_report(SupportState& support, std::string_view id) {
  // Held for one comparison and one copy. A copy that throws leaves the slot as it was and counts
  // as a slot that could not be read.
  try {
    const std::lock_guard lock(support.prepared_lock);
    if (!support.prepared || support.prepared->id != id) return fail(not_prepared);
    return *support.prepared;
  } catch (...) {
    return fail(unreadable_slot);
  }
}

Answer<SavedReport> report_download(const Paths& paths, dismiss::Gate& gate, const ReportOutside& outside,
                                    std::uint32_t hours) {
  gate.event(dismiss::GateEvent::Activity);
  if (hours != 1 && hours != 6 && hours != 24) return fail(choose_hours);
  return job(save_lost, [&] { return save_to_downloads(paths, outside, hours, std::nullopt); });
}

Answer<PreparedReport> support_prepare(const Paths& paths, SupportState& support, const ReportOutside& outside,
                                       std::string_view description, std::string_view category, std::uint32_t hours) {
  const std::uint64_t mine = support.generation.fetch_add(1) + 1;
  return job(prepare_lost, [&]() -> Answer<PreparedReport> {
    const std::int64_t now = unix_now(outside.clock);
    // Without a home folder the agent's logs cannot be found; the state directory stands in.
    const std::filesystem::path logs = outside.folders.logs(paths.name).value_or(paths.state_dir.folder());
    auto report =
        support::collect(paths.state(), logs, build::agent_version, category, description, hours, now);
    if (!report) return std::unexpected(report.error().text());
    auto bytes = report->bytes(now);
    if (!bytes) return std::unexpected(bytes.error().text());
    PreparedReport prepared{*report, support::destination(paths.state()), bytes->size()};
    // Kept only for the view it was asked for: a newer preparation or a closed (or reopened) view
    // raised the generation meanwhile. A store that throws leaves the slot as it was.
    try {
      const std::lock_guard lock(support.prepared_lock);
      if (support.generation.load() != mine || !support.open.load()) return fail(canceled);
      support.prepared = std::move(*report);
    } catch (...) {
      return fail(prepare_lost);
    }
    return prepared;
  });
}

Answer<SavedReport> support_save(const Paths& paths, SupportState& support, const ReportOutside& outside,
                                 std::string_view id) {
  auto copy = prepared_report(support, id);
  if (!copy) return std::unexpected(copy.error());
  // The window in whole hours, the fraction dropped; the export refuses anything but 1, 6 or 24.
  std::int64_t span = 0;
  if (__builtin_sub_overflow(copy->to, copy->from, &span)) return fail(choose_hours);
  const std::int64_t hours = span / 3600;
  if (hours < 0 || hours > std::numeric_limits<std::uint32_t>::max()) return fail(choose_hours);
  return job(save_lost, [&] {
    return save_to_downloads(paths, outside, static_cast<std::uint32_t>(hours), std::move(*copy));
  });
}

Answer<support::Receipt> support_send(const Paths& paths, SupportState& support, const ReportOutside& outside,
                                      std::string_view id, bool consent) {
  if (!consent) return fail(no_consent);
  auto copy = prepared_report(support, id);
  if (!copy) return std::unexpected(copy.error());
  return job(send_lost, [&]() -> Answer<support::Receipt> {
    auto receipt = support::send(*copy, paths.state(), unix_now(outside.clock), outside.send);
    if (!receipt) return std::unexpected(receipt.error().text());
    return std::move(*receipt);
  });
}

}  // namespace tolvaran::panel::commands
