/*
 * Carries out the action behind a tray row and words the texts that go with it. handle_action
 * takes the row's code and a snapshot of the agent's state, then runs one branch; its result is
 * true only when the agent is to stop. Panels, dialogs, notices and process starts are reached
 * through TrayDeps, while pause, update, leave and quit are passed to the rest of the agent
 * through cx.shared. Stopping takes both request_quit and clearing run_flag, in that order.
 */
#include "tolvaran/agent/tray/actions.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/desktop/notice.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/host.hpp"

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::tray::platform"); }
std::shared_ptr<spdlog::logger> panel_logger() { return log::get("tolvaran_agent::tray::panel"); }

// The part of `url` after its first "://" up to the first "/", "?" or "#"; none without "://".
std::optional<std::string_view> host_of(std::string_view url) {
  // The result is a view into `url`, so the caller's string must outlive it. A port stays in: what
  // follows "://" as "host:8443/x" gives "host:8443".
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// An open panel is left as it is, unlike in download_report, which replaces it.
void open_panel(const ActionContext& cx, TrayDeps& deps) {
  const brand::BrandPack brand = deps.brand_pack();
  if (deps.panel.is_open(cx.panel_slot)) {
    panel_logger()->info("panel: one is already open");
    return;
  }
  deps.panel.open(cx.panel_slot, cx.state_dir, brand, std::nullopt);
}

// The report of the last hour in the Downloads folder; the saved file or the failure's text.
std::expected<fs::path, std::string> save_report(const ActionContext& cx, TrayDeps& deps) {
  // The folder is checked before the report is built, so no report is made that has nowhere to go.
  // With the error code given, a folder that cannot be examined counts as missing instead of
  // throwing.
  const auto folder = deps.downloads_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) {
    return std::unexpected(std::string("There is no Downloads folder to save it in."));
  }
  auto report = deps.build_report(cx.state_dir, 1);
  if (!report) return std::unexpected(report.error().text());
  auto saved = reportfile::save_in(*report, *folder);
  if (!saved) return std::unexpected(saved.error().text());
  return *saved;
}

// With the panel option the panel is opened with "--download" and does the work; without it the
// report is saved here and a notice tells the outcome.
void download_report(const ActionContext& cx, TrayDeps& deps) {
  if (cx.options.panel) {
    const brand::BrandPack brand = deps.brand_pack();
    // The extra argument can only be given when a panel is opened, so an open one is closed first.
    // A failed close is only logged, and the opening still goes ahead.
    if (deps.panel.is_open(cx.panel_slot)) {
      if (auto killed = deps.panel.kill(cx.panel_slot); !killed) {
        panel_logger()->warn("panel: would not close ({})", killed.error());
      } else {
        panel_logger()->info("panel: closed from the tray");
      }
    }
    deps.panel.open(cx.panel_slot, cx.state_dir, brand, "--download");
    return;
  }
  auto saved = save_report(cx, deps);
  if (saved) {
    logger()->info("report: saved {}", saved->string());
    deps.notify("Report saved", report_saved_body(*saved, deps.brand_pack().website));
  } else {
    logger()->warn("report: not saved: {}", saved.error());
    deps.notify("Report not saved", saved.error());
  }
}

void update(const TraySnapshot& s, const ActionContext& cx, TrayDeps& deps) {
  // The agent's own updater is asked only when enrolled with an https sink; otherwise the press
  // falls through to the download link.
  const bool https_sink = s.sink_url && s.sink_url->size() >= 8 && s.sink_url->starts_with("https://");
  if (cx.options.updater && s.enrolled && https_sink) {
    cx.shared.request_update_now();
    return;
  }
  // Without a notice that carries a link, the press does nothing.
  if (s.update_notice && s.update_notice->download_url) {
    (void)weblaunch::open_checked(weburl::Target{weburl::Target::Kind::update}, *s.update_notice->download_url,
                                  s.sink_url ? std::optional<std::string_view>(*s.sink_url) : std::nullopt,
                                  deps.opener);
  }
}

void leave(const ActionContext& cx, TrayDeps& deps) {
  // A fresh snapshot, so that a leave already under way is not asked for again.
  const TraySnapshot s = cx.shared.snapshot();
  if (!cx.options.leave_row || !s.enrolled || s.leaving) return;
  std::string name = enrol::service_name(s.tenant, s.sink_url.value_or(""));
  // Keeps the question from reading "Leave ?" when neither tenant nor sink yields a name.
  if (name.empty()) name = "this service";
  const auto answer = mac_dialog::confirm(
      deps.dialogs, fmt::format("Leave {}?", name),
      fmt::format("{} will stop receiving measurements from this computer. Local history stays on this computer. "
                  "To enrol again you will need a new enrolment link or code.",
                  name),
      "Leave", "Cancel");
  // Told apart from Cancel only for the log; in both cases the enrolment stays.
  if (answer == mac_dialog::Answer::no_dialog) {
    logger()->warn("leave: not on the main thread; no dialog, nothing done");
    logger()->info("leave: cancelled");
    return;
  }
  if (answer != mac_dialog::Answer::first) {
    logger()->info("leave: cancelled");
    return;
  }
  logger()->info("leave: confirmed in the tray's dialog");
  cx.shared.request_leave();
}

// True only once the process that reopens the app has started; a cancelled dialog, no bundle or a
// failed start leaves this agent running.
bool allow_router(const ActionContext& cx, TrayDeps& deps) {
  const auto answer = mac_dialog::confirm(deps.dialogs, "Allow router access", allow_router_text(cx.brand_name),
                                          fmt::format("Reopen {}", cx.brand_name), "Cancel");
  if (answer != mac_dialog::Answer::first) return false;
  std::optional<appbundle::AppBundle> bundle;
  if (auto exe = deps.own_executable()) bundle = appbundle::own_bundle(*exe);
  if (!bundle) {
    logger()->warn("allow-router: reopen: {}", "not running from an app bundle");
    return false;
  }
  // Started before the quit is requested: the other way round, a failed start would leave no agent
  // at all.
  if (auto started = deps.start_detached(reopen_command(bundle->path, deps.pid)); !started) {
    logger()->warn("allow-router: reopen: {}", started.error().text());
    return false;
  }
  cx.shared.request_quit();
  cx.run_flag.store(false);
  return true;
}

}  // namespace

PanelControl PanelControl::system() {
  PanelControl c;
  c.is_open = [](panel::PanelSlot& slot) { return panel::is_open(slot); };
  c.open = [](panel::PanelSlot& slot, const StateDir& state_dir, const brand::BrandPack& brand,
              std::optional<std::string_view> extra) { panel::open(slot, state_dir, brand, extra); };
  c.kill = [](panel::PanelSlot& slot) -> std::expected<void, std::string> {
    if (!slot.pid) return {};
    const int pid = *slot.pid;
    std::expected<void, std::string> result;
    // The error text is taken at once, because waitpid below may overwrite errno.
    if (::kill(pid, SIGKILL) != 0) result = std::unexpected(os_error(errno));
    int status = 0;
    // Reaps the child so that it does not stay a zombie; a wait interrupted by a signal is taken
    // up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared only after the wait, since the system may then give the pid to another process, and
    // cleared even when the kill failed, so the slot never keeps a stale pid.
    slot.pid.reset();
    return result;
  };
  return c;
}

bool handle_action(std::uint8_t code, const ActionContext& cx, TrayDeps& deps) {
  const double now = deps.clocks.wall();
  const TraySnapshot s = cx.shared.snapshot();
  // Relies on allow_router having the highest value: a row kind numbered after it would be dropped
  // here, before the switch.
  if (code > static_cast<std::uint8_t>(RowKind::allow_router)) return false;
  switch (static_cast<RowKind>(code)) {
    case RowKind::score:
    case RowKind::panel: open_panel(cx, deps); return false;
    case RowKind::enrol: {
      const brand::BrandPack brand = deps.brand_pack();
      mac_dialog::enrol_conversation(
          mac_dialog::Conversation{deps.dialogs, cx.brand_name, brand.default_sink, deps.enroller, cx.shared,
                                   deps.opener});
      return false;
    }
    case RowKind::download_report: download_report(cx, deps); return false;
    case RowKind::open:
      if (s.dashboard_url) {
        (void)weblaunch::open_checked(weburl::Target{weburl::Target::Kind::dashboard}, *s.dashboard_url,
                                      s.sink_url ? std::optional<std::string_view>(*s.sink_url) : std::nullopt,
                                      deps.opener);
      }
      return false;
    // An end time on the wall clock, not a length: pressed at 1000.0 it is 4600.0, and pressed
    // again at 1600.0 it becomes 5200.0.
    case RowKind::pause: cx.shared.pause_until(now + 3600.0); return false;
    case RowKind::resume: cx.shared.resume(); return false;
    case RowKind::update: update(s, cx, deps); return false;
    case RowKind::leave: leave(cx, deps); return false;
    case RowKind::about: {
      std::string text = about_text(cx.brand_name, s);
      std::string line;
      // Line feeds become " | " so that the text stays one log line: "A\nB" is logged as "A | B".
      for (char c : text) {
        if (c == '\n') line += " | ";
        else line += c;
      }
      logger()->info("about: {}", line);
      return false;
    }
    case RowKind::quit:
      cx.shared.request_quit();
      cx.run_flag.store(false);
      return true;
    case RowKind::allow_router: return allow_router(cx, deps);
    default: return false;
  }
}

// Shows just the sink's host, not its path or query, and the device id only as device_tail
// shortens it.
std::string about_text(std::string_view brand_name, const TraySnapshot& s) {
  std::string sink = "not enrolled";
  if (s.sink_url) {
    if (auto host = host_of(*s.sink_url)) sink = std::string(*host);
  }
  return fmt::format("{} {}\nprotocol {}, spec {}\n\nProvider: {}\nSink: {}\nDevice: {}", brand_name,
                     build::agent_version, build::protocol, build::spec_version,
                     s.tenant ? *s.tenant : std::string("not enrolled"), sink,
                     s.device_id ? device_tail(*s.device_id) : std::string("none"));
}

std::string report_saved_body(const fs::path& file, std::string_view website) {
  std::string body = file.string();
  const std::string site(utf8::trim(website));
  if (site.empty()) return body;
  // A website with a scheme loses its path, so "/help" does not end up before "/report"; one
  // without a scheme is used whole. `site` is a named string because host_of returns a view into
  // it.
  const std::string host = std::string(host_of(site).value_or(site));
  if (host.empty()) return body;
  return fmt::format("{}\nYour provider can open it at {}/report.", body, host);
}

// The brand name fills each {0}; a literal brace added to this text would have to be doubled.
std::string allow_router_text(std::string_view brand_name) {
  return fmt::format(
      "This system is not letting {0} reach your router, so it can't tell your Wi-Fi from your internet or judge "
      "outages here: the setting net.ipv4.ping_group_range leaves out your user's group, and {0} may not use raw "
      "sockets.\n\nTo allow it, run this in a terminal:\n\n    sudo sysctl -w net.ipv4.ping_group_range=\"0 "
      "2147483647\"\n\nThen reopen {0}.",
      brand_name);
}

std::vector<std::string> reopen_command(const fs::path& bundle, int pid) {
  // After -c and the script, sh takes the next words as $0 and $1: the bundle path and this
  // agent's pid. Passed this way, the path is not pasted into the script's text, where a space or
  // quote would be parsed as shell.
  return {"/bin/sh", "-c", std::string(reopen_script), bundle.string(), std::to_string(pid)};
}

}  // namespace tolvaran::tray
