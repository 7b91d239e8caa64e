/*
 * Serves the page's regular view and writes the panel's requests as files in the state directory.
 * Each call of panel_view takes the time once, leaves it as a heartbeat and builds the JSON view
 * for the same moment. The check and notice commands tell the gate of the activity, then write a
 * request stamped with the current time and hand back the error's text if that fails.
 */
#include "tolvaran/panel/commands/requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/clock.hpp"

namespace tolvaran::panel::commands {

namespace {

struct RangeName {
  std::string_view name;
  view::Range range;
};
// "1m" is an older name of the five minutes; the view names it "5m".
constexpr RangeName range_names[] = {{"5m", view::Range::five_minutes},
                                     {"1m", view::Range::five_minutes},
                                     {"30m", view::Range::half_hour},
                                     {"1h", view::Range::hour},
                                     {"24h", view::Range::day}};

}  // namespace

// A missing or null range means the half hour. A value that is not a string, or a name outside the
// table, is an error and never falls back to the default; names match exactly, so "1H" is refused.
std::expected<view::Range, std::string> read_range(const webview::Args& args) {
  const json::Value* given = args.optional("range");
  if (given == nullptr || given->is_null()) return view::Range::half_hour;
  if (given->is_string()) {
    for (const RangeName& r : range_names) {
      if (r.name == given->as_string()) return r.range;
    }
  }
  return std::unexpected(
      webview::argument_error(args.command(), "range", R"(it must be one of "5m", "1m", "30m", "1h" or "24h")"));
}

// Best effort: a failed open or write is dropped silently, so the view is still built without a
// heartbeat.
void write_heartbeat(const Paths& paths, double t) {
  const std::string text = panel_files::heartbeat_text(t);
  // Never through a link someone left in its place, and never waiting on a pipe: the view is
  // built on the window's own thread.
  const UniqueFd fd(::open((paths.state() / StateDir::panel_open).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd) return;
  // A write may take only part of the text: if 6 of 10 bytes go out, the loop continues with the
  // last 4. An interrupted call is repeated, while any other failure ends the attempt.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string panel_view(const Paths& paths, view::Range range, const clock::Source& clock,
                       const view::System& system) {
  const double t = unix_time(clock);
  write_heartbeat(paths, t);
  return json::to_string(view::build(paths, range, t, system));
}

std::expected<double, std::string> request_check(const Paths& paths, dismiss::Gate& gate,
                                                 const clock::Source& clock) {
  gate.event(dismiss::GateEvent::Activity);
  const double t = unix_time(clock);
  const panel_files::Request ask{panel_files::RequestKind::content_check, t};
  auto written = requestfile::write(paths.state(), StateDir::panel_request, ask.to_json());
  if (!written) return std::unexpected(written.error().text());
  // The same time that went into the request file, so the caller holds the request's own stamp.
  return t;
}

std::expected<void, std::string> set_notices(const Paths& paths, dismiss::Gate& gate, const clock::Source& clock,
                                             bool outages, bool wifi, bool quality) {
  gate.event(dismiss::GateEvent::Activity);
  // All three switches go out on every call, so a caller that changes one must pass the present
  // values of the other two.
  panel_files::Notices switches;
  switches.kind = panel_files::NoticesKind::notices;
  switches.outages = outages;
  switches.quality = quality;
  switches.t = unix_time(clock);
  switches.wifi = wifi;
  auto written = requestfile::write(paths.state(), StateDir::panel_notices, switches.to_json());
  if (!written) return std::unexpected(written.error().text());
  return {};
}

}  // namespace tolvaran::panel::commands
