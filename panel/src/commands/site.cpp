/*
 * Opens the brand's website or the device's dashboard through the system's launcher, and starts a
 * drag of the window. Both opening commands tell the gate first, then work out and check the
 * address, and reach launch only when nothing was refused. Refusals and launcher failures are
 * logged and returned as the same sentence.
 */
#include "tolvaran/panel/commands/site.hpp"

#include <fmt/format.h>

#include <optional>

#include "tolvaran/base/log.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/panel/view/live_file.hpp"

namespace tolvaran::panel::commands {

namespace {

std::string_view kind_name(platform::OpenError::Kind kind) {
  switch (kind) {
    case platform::OpenError::Kind::not_started:
      return "NotFound";
    case platform::OpenError::Kind::failed:
      return "Other";
    case platform::OpenError::Kind::overran:
      return "TimedOut";
  }
  // Reached only by a value outside the enumerators, which then reads like a general failure.
  return "Other";
}

// The dashboard address the page may open, or the refusal's sentence.
std::expected<std::string, std::string> live_dashboard(const Paths& paths) {
  // Read afresh on each call, so the answer follows the state file as it is now. An unreadable
  // file and a missing address give different sentences.
  const std::optional<view::LiveFile> file = view::LiveFile::read(paths.state());
  if (!file) return std::unexpected(std::string("the agent's state could not be read"));
  if (!file->tray.dashboard_url) return std::unexpected(std::string("this device has no dashboard address"));
  // Views the string inside file, which has to stay alive until the check is over. It stays empty
  // when no sink is set.
  std::optional<std::string_view> sink;
  if (file->upload.sink) sink = *file->upload.sink;
  auto checked = weburl::Target::check(weburl::Target{weburl::Target::Kind::dashboard}, *file->tray.dashboard_url, sink);
  if (!checked) return std::unexpected(checked.error().text());
  return *file->tray.dashboard_url;
}

}  // namespace

std::string launcher_failed(const platform::OpenError& error) {
  return fmt::format("the launcher failed ({})", kind_name(error.kind));
}

// The target is the logger's name and what opens the log line; the caller gets the sentence
// without that prefix.
std::expected<void, std::string> launch(platform::Opener& opener, const std::string& address, std::string_view target,
                                        std::string_view what) {
  auto opened = opener.open(address);
  if (opened) return {};
  std::string sentence = launcher_failed(opened.error());
  log::get(target)->warn("{}: {}", what, sentence);
  return std::unexpected(std::move(sentence));
}

std::expected<void, std::string> open_site(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                           std::string_view page) {
  gate.event(dismiss::GateEvent::Activity);
  // Without a configured website there is nothing to build an address from, so this ends before
  // the launcher and without a log line.
  if (!paths.website) return std::unexpected(std::string("this build has no website"));
  auto address = weburl::brand_page(*paths.website, page);
  if (!address) {
    std::string sentence = address.error().text();
    log::get("tolvaran_panel")->warn("open site: refused, nothing was opened: {}", sentence);
    return std::unexpected(std::move(sentence));
  }
  return launch(opener, address->text, "tolvaran_panel", "open site");
}

std::expected<void, std::string> open_dashboard(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                                std::string_view url) {
  gate.event(dismiss::GateEvent::Activity);
  auto dashboard = live_dashboard(paths);
  // The page's address is only compared, character for character, and never opened itself: a lone
  // extra slash at the end is enough for a refusal. What goes to the launcher is the address from
  // the state file.
  if (dashboard && *dashboard != url) dashboard = std::unexpected(std::string("the address is not this device's dashboard"));
  if (!dashboard) {
    log::get("tolvaran_panel")->warn("open dashboard: refused, nothing was opened: {}", dashboard.error());
    return std::unexpected(dashboard.error());
  }
  return launch(opener, *dashboard, "tolvaran_panel", "open dashboard");
}

// The gate and the placement are told before the window is asked, so both count the drag even when
// the window then refuses to begin it.
std::expected<void, std::string> start_drag(WindowOps& window, dismiss::Gate& gate, anchor::Placement& placement) {
  gate.event(dismiss::GateEvent::Moved);
  // The placement's lock is held for the mark alone, never across the window call.
  placement.mark_dragged();
  return window.start_drag();
}

}  // namespace tolvaran::panel::commands
