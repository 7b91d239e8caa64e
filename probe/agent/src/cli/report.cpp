/*
 * Builds the report file, prints the text report and runs the support commands. The file goes from
 * gather to build and then to a given path or a chosen folder. The text report opens the history
 * and the identity, fills one report::Input from them and leaves the wording to report::report;
 * history that can't be read there becomes an empty figure rather than an error. The commands
 * print the path or text on success and return 0, or print one sentence on the error stream and
 * return 1.
 */
#include "tolvaran/agent/cli/report.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/agent/log/setup.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/report/build.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/report/text.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/core/support/collect.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/core/support/upload.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;

// The current time in whole seconds; 0 before the epoch.
std::int64_t unix_now() { return static_cast<std::int64_t>(std::floor(clock::wall_now())); }

// Falls back to 0, which is UTC, when the host can't tell the offset.
std::int32_t local_offset() { return platform::system_host().tz_offset_s().value_or(0); }

// The sentence that stops a command, and after it what names the state file that could not be
// read: the person has to mend or move that file before the command can work. The sentence's
// own full stop gives way to the colon.
std::string naming_the_file(std::string_view sentence, std::string_view file) {
  if (file.empty()) return std::string(sentence);
  // "Cannot read the state." with the file "a.json" becomes "Cannot read the state: a.json". With
  // no file the sentence has already gone back with its full stop.
  if (sentence.ends_with('.')) sentence.remove_suffix(1);
  return fmt::format("{}: {}", sentence, file);
}

// The pretty JSON of a support report on the output, unless it is not text a terminal can show.
int print_support_report(const tolvaran::support::Report& report, std::int64_t now, std::ostream& out, std::ostream& err) {
  auto bytes = report.bytes(now);
  if (!bytes) {
    err << bytes.error().text() << '\n';
    return 1;
  }
  // The whole text is checked before the first byte is written, so a refused report leaves nothing
  // half shown.
  if (!utf8::valid(*bytes)) {
    err << "Cannot display report.\n";
    return 1;
  }
  out << *bytes << '\n' << std::flush;
  return 0;
}

// Responsiveness over the window: the mean lag of the minutes whose internet leg has one, as a
// score with one decimal.
std::optional<double> responsiveness_of(std::span<const MinuteRow> minutes) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const MinuteRow& m : minutes) {
    // A minute without samples, or one whose lag can't be worked out, is left out of both the sum
    // and the count, so it does not pull the mean down.
    if (m.internet.count == 0) continue;
    if (auto lag = score::lag_ms(m.internet)) {
      sum += *lag;
      ++count;
    }
  }
  // No usable minute gives no score rather than 0, and keeps the division below from dividing by
  // zero.
  if (count == 0) return std::nullopt;
  // The lags are averaged first and the mean is scored once: lags of 20 and 60 are looked up as
  // 40. A tie rounds to the even digit, so 87.25 becomes 87.2.
  return round_half_even(1, score::interp(score::responsiveness_table, sum / static_cast<double>(count)));
}

}  // namespace

reportfile::Result<reportfile::Report> build_report(const StateDir& state_dir, std::uint32_t hours,
                                                    std::string_view brand_name) {
  reportfile::GatherArgs args;
  args.hours = hours;
  args.now = unix_now();
  args.tz_offset_s = local_offset();
  args.agent_version = std::string(build::agent_version);
  args.brand = std::string(brand_name);
  auto gathered = reportfile::gather(state_dir, std::move(args));
  // The error is passed on as it is, because report_command also takes the file name from it.
  if (!gathered) return std::unexpected(gathered.error());
  return reportfile::build(*gathered);
}

fs::path report_folder() {
  if (auto downloads = platform::downloads_folder()) {
    std::error_code ec;
    // The error_code form does not throw, so a downloads folder that is missing or can't be
    // examined simply falls through to the current directory.
    if (fs::is_directory(*downloads, ec)) return *downloads;
  }
  return ".";
}

int report_command(const StateDir& state_dir, const command::Report& options, std::string_view brand_name,
                   std::ostream& out, std::ostream& err) {
  // Without a number of hours the report covers one hour.
  auto report = build_report(state_dir, options.hours.value_or(1), brand_name);
  if (!report) {
    const std::optional<fs::path>& file = report.error().file;
    err << naming_the_file(report.error().text(), file ? file->string() : std::string()) << '\n';
    return 1;
  }
  if (options.out) {
    if (auto written = reportfile::write_gz(*report, *options.out); !written) {
      err << written.error().text() << '\n';
      return 1;
    }
    out << options.out->string() << '\n' << std::flush;
    return 0;
  }
  // Only the folder is given here; save_in settles the file name and returns the full path it
  // used, which is then printed.
  auto saved = reportfile::save_in(*report, report_folder());
  if (!saved) {
    err << saved.error().text() << '\n';
    return 1;
  }
  out << saved->string() << '\n' << std::flush;
  return 0;
}

std::string text_report(store::Store& history, const identity::Identity& identity, std::uint32_t hours,
                        const TextReportAt& at) {
  report::Input in;
  const double now = at.now;
  // Zero hours count as one. The hours become a double before the multiplication, so a very large
  // number can't overflow 32 bits; 24 hours give 86400 seconds.
  const double window = static_cast<double>(hours == 0 ? 1 : hours) * 3600.0;
  const double from = now - window;

  // A failed read gives an empty list here and below, so the report is still written with what
  // could be read.
  in.minutes = history.minutes_since(static_cast<std::int64_t>(from)).value_or(std::vector<MinuteRow>{});
  in.events = history.events(200, window, now).value_or(std::vector<store::Event>{});

  // Takes the last row as the newest, so it relies on the minutes coming oldest first. The pointer
  // goes into in.minutes, which must not be changed while `newest` is in use.
  const MinuteRow* newest = in.minutes.empty() ? nullptr : &in.minutes.back();
  const std::optional<std::string> network =
      newest != nullptr && newest->network ? std::optional(newest->network->fingerprint) : std::nullopt;
  // Tests and speed history are taken only from the network of the newest minute. If that minute
  // has no network, both stay empty.
  if (network) {
    for (TestRecord& t :
         history.tests_on(*network, std::nullopt, wire::TestKind::content, 50).value_or(std::vector<TestRecord>{})) {
      // The query is limited by number, not by time, so the window is applied here. With now at
      // 10000 and one hour, `from` is 6400: a test at 6400 is kept and one at 6399 is dropped.
      if (static_cast<double>(t.ts) >= from) in.tests.push_back(std::move(t));
    }
  }

  in.responsiveness = responsiveness_of(in.minutes);

  if (auto figure = history.reliability(now)) {
    in.reliability = figure->score;
    in.watched_s = figure->watched_s;
    in.dropouts = static_cast<std::int64_t>(figure->outages + figure->disruptions);
  }

  std::vector<score::SpeedCheck> speed_history;
  // On failure value_or hands back the vector as it stands, which is still empty.
  if (network) speed_history = history.speed_history(*network, std::nullopt, now).value_or(speed_history);
  // A failed read and a history without such an event are treated alike: no band change.
  const std::optional<double> band_change = history.last_event_ts(EventKind::band_change, now).value_or(std::nullopt);
  // The requested hours play no part in the speed reading; it is worked out from the network's
  // speed history, the last band change and the band of the newest minute.
  const score::SpeedReading speed = score::speed_from_history(speed_history, now, band_change,
                                                              newest != nullptr ? newest->link.band_mhz : std::nullopt);
  in.speed = speed.score;
  in.speed_checks = speed.checks;
  in.speed_counted = speed.counts_for_the_index;

  // Only the newest minute decides whether the index is withheld, so an earlier sign-in page in
  // the window does not matter. The sign-in page is tested first and gives the reason when both
  // conditions hold.
  if (newest != nullptr && newest->captive) {
    in.withheld = "withheld: a sign-in page answered our probes, not the internet";
  } else if (newest != nullptr && std::ranges::any_of(newest->blocked, [](const wire::BlockedProbe& b) {
               return b.leg == wire::BlockedLeg::local;
             })) {
    in.withheld = "withheld: the router probe is refused";
  } else {
    // A speed that does not count is left out of the index, yet stays in in.speed for the report
    // to use.
    in.index = score::index(in.responsiveness, in.reliability, in.speed_counted ? in.speed : std::nullopt);
  }
  // Reliability is withheld together with the index, while responsiveness, speed and the dropout
  // figures stay in the input.
  if (in.withheld) in.reliability = std::nullopt;

  in.tenant = store::load_tenant(history);
  in.device_id = identity.device_id();
  in.enrolled = identity.enrolled();

  in.name = at.brand_name;
  in.agent_version = std::string(build::agent_version);
  in.spec_version = std::string(build::spec_version);
  in.now = now;
  in.window_s = window;
  in.tz_offset_s = at.tz_offset_s;
  return report::report(in);
}

int report_text_command(const StateDir& state_dir, std::uint32_t hours, std::string_view brand_name,
                        std::ostream& out, std::ostream& err) {
  agent::logsetup::init_logging("warn");
  auto history = store::Store::open(history_db_path(state_dir));
  if (!history) {
    err << fmt::format("cannot read the local history: {}", history.error().text()) << '\n';
    return 1;
  }
  auto identity = identity::Identity::load_or_create(state_dir);
  if (!identity) {
    err << fmt::format("identity: {}", identity.error().text()) << '\n';
    return 1;
  }
  // Time and offset are read once and handed in, so every part of the report uses the same moment
  // and text_report itself reads no clock.
  const TextReportAt at{clock::wall_now(), local_offset(), std::string(brand_name)};
  out << text_report(*history, *identity, hours, at) << std::flush;
  return 0;
}

int support_command(const SupportCommand& command, const StateDir& state_dir, const fs::path& log_dir,
                    std::ostream& out, std::ostream& err) {
  const std::int64_t now = unix_now();
  // Prints the sentence and returns 1, so a handler can report and leave in a single return.
  auto fail = [&err](const std::string& sentence) {
    err << sentence << '\n';
    return 1;
  };
  // One overload for each kind of support command; a new kind without an overload does not
  // compile. The members are mostly references to this function's arguments and locals, so a Visit
  // must not outlive the call.
  struct Visit {
    const StateDir& state_dir;
    const fs::path& log_dir;
    std::int64_t now;
    std::ostream& out;
    std::ostream& err;
    decltype(fail)& failed;

    int operator()(const support::Collect& c) const {
      // A log folder named in the command is used in place of the default one.
      auto report = tolvaran::support::collect(state_dir, c.log_dir.value_or(log_dir), build::agent_version,
                                               c.category, c.description, c.hours, now);
      if (!report) return failed(report.error().text());
      // Without an output path the report is only printed and no report file is saved.
      if (!c.output) return print_support_report(*report, now, out, err);
      if (auto saved = tolvaran::support::save(*report, *c.output, now); !saved) return failed(saved.error().text());
      out << fmt::format("Saved locally: {} ({}). Nothing was sent.", c.output->string(), report->id) << '\n'
          << std::flush;
      return 0;
    }
    int operator()(const support::Preview& p) const {
      // Preview and send load the file through the same call with the same kind of arguments, so a
      // file that can't be loaded fails alike in both.
      auto report = tolvaran::support::load_report(p.file, now);
      if (!report) return failed(report.error().text());
      return print_support_report(*report, now, out, err);
    }
    int operator()(const support::Send& s) const {
      // Nothing is read before the person has said yes.
      if (!s.consent) return failed("Review the report with support preview, then use --consent to send it.");
      auto report = tolvaran::support::load_report(s.file, now);
      if (!report) return failed(report.error().text());
      auto receipt = tolvaran::support::send(*report, state_dir, now);
      // When the error has no detail, naming_the_file returns the sentence unchanged.
      if (!receipt) return failed(naming_the_file(receipt.error().text(), receipt.error().detail));
      out << fmt::format("Report received: {}. Expires: {}.", receipt->id, receipt->expires_at) << '\n' << std::flush;
      return 0;
    }
  };
  return std::visit(Visit{state_dir, log_dir, now, out, err, fail}, command);
}

}  // namespace tolvaran::cli
