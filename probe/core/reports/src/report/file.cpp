/*
 * Checks a report, packs it as gzip-compressed JSON and writes it to disk. save_in and write_gz
 * both go through encode, which runs validate first, so a report that breaks a rule is not
 * written. save_in builds the name from the local export time and tries numbered names until one
 * is free, while write_gz uses the path it is given; neither replaces an existing file. Window::of
 * makes the whole-minute window that validate later holds the records to.
 */
#include "tolvaran/core/report/file.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tolvaran/core/platform/random.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/panic.hpp"
#include "tolvaran/base/seconds.hpp"

namespace tolvaran::reportfile {

namespace {

constexpr std::string_view unsaved_message = "Cannot save the report here; choose another folder.";

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// The reason is a noun phrase that completes the sentence, such as "its window".
std::unexpected<Error> invalid(std::string_view reason) {
  return fail(fmt::format("This report file is invalid: {}.", reason));
}

// x rounded down to a multiple of `step`, towards minus infinity.
std::int64_t floor_div(std::int64_t x, std::int64_t step) {
  // Integer division rounds towards zero, which is one too high for a negative x with a remainder:
  // -61 / 60 gives -1, and the step down makes it -2.
  std::int64_t q = x / step;
  if (x % step != 0 && x < 0) --q;
  return q;
}

// The end is excluded, so a record stamped exactly at w.to belongs to the next window.
bool in_window(std::int64_t ts, const Window& w) { return w.from <= ts && ts < w.to; }

bool has_gateway(const wire::Network& n) { return n.gateway.has_value(); }

// Year, month and day of a count of days since 1970-01-01 in the proleptic Gregorian calendar,
// for any day a 64-bit count holds (the calendar repeats every 400 years, 146097 days).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Years are counted from 1 March, which puts the leap day last and lets one formula give the month
// lengths. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January
// 1970.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;  // days since 0000-03-01
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                              // [0, 11], from March
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

// Ends the window at the last whole minute, so the minute still running is left out. An export at
// 7325 for 1 hour gives a window from 3720 to 7320.
Window Window::of(std::int64_t exported_at, std::uint32_t hours) {
  // In the range's lowest minute there is no whole minute below: the range's end stands in, and
  // the start is held there too rather than wrapping to a time far in the future.
  std::int64_t to = 0;
  if (__builtin_mul_overflow(floor_div(exported_at, 60), std::int64_t{60}, &to)) {
    to = std::numeric_limits<std::int64_t>::min();
  }
  return Window{add_saturating(to, -static_cast<std::int64_t>(hours) * 3600), to, hours};
}

std::string new_id() { return platform::random_id("rp_", "reportfile"); }

// The 35 characters are the three of the prefix and 32 lower-case hex digits. The length is tested
// first, so stepping past the prefix stays in range.
bool valid_id(std::string_view id) {
  if (id.size() != 35 || !id.starts_with("rp_")) return false;
  return std::all_of(id.begin() + 3, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Works on its own copy, so the caller's row keeps its gateway. validate refuses a report in which
// a minute or test still has one, so rows must pass through here before they go into a report.
MinuteRow without_gateway(MinuteRow row) {
  if (row.network) row.network->gateway.reset();
  return row;
}

TestRecord without_gateway(TestRecord test) {
  test.network.gateway.reset();
  return test;
}

// The order matters: type and version come first, so that a foreign or differently versioned file
// gets that message and not one about a field. The later range checks rely on the window having
// been proved sound.
Result<void> validate(const Report& r) {
  if (r.type != report_type) return fail("This is not a Tolvaran report file.");
  if (r.v != format_version) {
    return fail(fmt::format("This report file is version {}; this app reads version {}.", r.v, format_version));
  }
  if (!valid_id(r.id)) return invalid("its id");

  const Window& w = r.window;
  {
    // The start must be positive and the span must be exactly the stated hours. The subtraction is
    // checked for overflow because the values may come straight from a file.
    const bool hours_ok = w.hours == 1 || w.hours == 6 || w.hours == 24;
    std::int64_t span = 0;
    if (!hours_ok || w.from <= 0 || __builtin_sub_overflow(w.to, w.from, &span) ||
        span != static_cast<std::int64_t>(w.hours) * 3600) {
      return invalid("its window");
    }
  }
  // From here 0 < from < to, so exported_at − to cannot overflow once exported_at ≥ to.
  if (r.exported_at < w.to || r.exported_at - w.to >= 60) return invalid("its export time");
  if (r.tz_offset_s < -max_tz_offset_s || r.tz_offset_s > max_tz_offset_s) return invalid("its time zone");

  // The summary must name a listed network, and a summary that names none may not come with a
  // list.
  if (r.summary.network) {
    const auto named = [&](const NetworkEntry& n) { return n.id == *r.summary.network; };
    if (std::none_of(r.networks.begin(), r.networks.end(), named)) return invalid("the network its summary reads");
  } else if (!r.networks.empty()) {
    return invalid("the network its summary reads");
  }

  const auto minute_outside = [&](const MinuteRow& m) { return !in_window(m.ts, w); };
  const auto test_outside = [&](const TestRecord& t) { return !in_window(t.ts, w); };
  // Minutes and tests must start inside the window, but an event only has to reach it: one that
  // began earlier passes if it is still open or ended at w.from or later.
  const auto event_outside = [&](const ReportEvent& e) { return e.ts >= w.to || (e.ended_ts && *e.ended_ts < w.from); };
  if (std::any_of(r.minutes.begin(), r.minutes.end(), minute_outside) ||
      std::any_of(r.tests.begin(), r.tests.end(), test_outside) ||
      std::any_of(r.events.begin(), r.events.end(), event_outside)) {
    return invalid("a record outside its window");
  }

  if (r.recent) {
    const auto from = static_cast<double>(w.from);
    const auto to = static_cast<double>(w.to);
    // Written so that a time that is not a number fails too.
    const auto outside = [&](const recent::RecentPoint& p) { return !(from <= p.t && p.t < to); };
    if (std::any_of(r.recent->points.begin(), r.recent->points.end(), outside)) {
      return invalid("a point outside its window");
    }
  }

  const auto minute_gateway = [](const MinuteRow& m) { return m.network && has_gateway(*m.network); };
  const auto test_gateway = [](const TestRecord& t) { return has_gateway(t.network); };
  if (std::any_of(r.minutes.begin(), r.minutes.end(), minute_gateway) ||
      std::any_of(r.tests.begin(), r.tests.end(), test_gateway)) {
    return invalid("a LAN gateway's address");
  }

  // Measured against its own creation, so an embedded support report never ages out.
  if (r.support && !r.support->validate(r.support->created_at)) return invalid("the support report inside it");
  return {};
}

// The plain JSON is measured before compression, so text over the limit is never packed; the
// packed size then has a limit of its own.
Result<std::string> encode(const Report& report) {
  TOLVARAN_TRY(validate(report));
  // The writer cannot fail on a record: every string and number has a JSON form.
  const std::string text = report.to_json();
  if (text.size() > max_json_bytes) return fail("This report is larger than 32 MiB; choose a shorter window.");
  auto packed = wire::gzip(text);
  if (!packed) return fail("Cannot compress the report file.");
  if (packed->size() > max_gzip_bytes) {
    return fail("This report is larger than 8 MiB compressed; choose a shorter window.");
  }
  return std::move(*packed);
}

// The name carries local time to the minute and drops the seconds, so two exports in one minute
// share a stem. An export at 7325 with an offset of 3600 gives local 10925 and ends in
// 1970-01-01-0302.
std::string file_stem(std::int64_t exported_at, std::int32_t tz_offset_s) {
  // The sum can pass the 64-bit range only for times no report window holds; hold it there.
  std::int64_t local = 0;
  if (__builtin_add_overflow(exported_at, static_cast<std::int64_t>(tz_offset_s), &local)) {
    local = tz_offset_s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // Rounding down rather than towards zero keeps second_of_day from 0 to 86399 for times before
  // 1970 too.
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t second_of_day = local - days * 86400;
  const CivilDate d = civil_from_days(days);
  return fmt::format("tolvaran-report-{:04}-{:02}-{:02}-{:02}{:02}", d.year, d.month, d.day, second_of_day / 3600,
                     second_of_day % 3600 / 60);
}

// The first name has no number, so the second file of a minute ends in -2.
std::string file_name(std::string_view stem, unsigned n) {
  if (n <= 1) return fmt::format("{}.json.gz", stem);
  return fmt::format("{}-{}.json.gz", stem, n);
}

// The report is encoded once, before any name is tried, so an invalid or oversized report fails
// without touching the folder.
Result<std::filesystem::path> save_in(const Report& report, const std::filesystem::path& folder) {
  const std::string bytes = TOLVARAN_TRY(encode(report));
  const std::string stem = file_stem(report.exported_at, report.tz_offset_s);
  const statefile::WriteMode create_only{.replace = false, .flush = true};
  for (unsigned n = 1; n <= max_names_a_minute; ++n) {
    std::filesystem::path path = folder / file_name(stem, n);
    // The write itself reports a taken name; there is no earlier look at the folder whose answer
    // could go stale.
    auto written = statefile::write_atomic(path, bytes, create_only);
    if (written) return path;
    // Only a taken name leads to the next number. Any other failure would likely meet the next
    // name as well, so it ends the search.
    if (written.error().kind != statefile::ErrorKind::already_exists) return fail(std::string(unsaved_message));
  }
  return fail("Too many reports were saved this minute; try again in a minute.");
}

// The caller chose this exact name, so a clash is reported back instead of being settled with a
// number as in save_in.
Result<void> write_gz(const Report& report, const std::filesystem::path& path) {
  const std::string bytes = TOLVARAN_TRY(encode(report));
  auto written = statefile::write_atomic(path, bytes, statefile::WriteMode{.replace = false, .flush = true});
  if (!written) {
    if (written.error().kind == statefile::ErrorKind::already_exists) {
      return fail("A file with this name already exists; choose a new file name.");
    }
    return fail(std::string(unsaved_message));
  }
  return {};
}

std::string Report::to_json() const { return json::to_string(*this); }
// This only parses; the rules on window, ids and gateways are checked by a separate call to
// validate.
json::Result<Report> Report::read(std::string_view text) { return json::read<Report>(text); }
json::Result<Report> Report::from_json(const json::Value& v) { return json::read_record<Report>(v); }

}  // namespace tolvaran::reportfile
