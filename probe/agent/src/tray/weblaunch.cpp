/*
 * Decides which web addresses from the sink may be kept and which may be opened. Each address goes
 * through weburl::Target::check together with the sink it is judged against, and one that fails
 * gives way to nullopt or, for a download link, to an earlier link that still passes. open_checked
 * repeats the check just before launching, so an address kept earlier does not rely on its old
 * verdict.
 */
#include "tolvaran/agent/tray/weblaunch.hpp"

#include <fmt/format.h>

#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::weblaunch {
namespace {

constexpr weburl::Target dashboard{weburl::Target::Kind::dashboard};
constexpr weburl::Target update{weburl::Target::Kind::update};

std::string refusal(std::string_view label, const weburl::Refused& why) {
  return fmt::format("the sink's {} address was refused and not kept: {}", label, why.text());
}

}  // namespace

std::optional<std::string> keep_dashboard_url(const std::optional<std::string>& url,
                                              std::optional<std::string_view> sink) {
  if (!url) return std::nullopt;
  auto checked = weburl::Target::check(dashboard, *url, sink);
  if (!checked) {
    log::get("tolvaran_agent::weblaunch")->warn("{}", refusal(dashboard.label(), checked.error()));
    return std::nullopt;
  }
  return url;
}

// Gives the same answer as keep_dashboard_url but logs nothing, so asking again does not repeat
// the warning.
std::optional<std::string> checked_dashboard_url(const std::optional<std::string>& url,
                                                 std::optional<std::string_view> sink) {
  if (!url || !weburl::Target::check(dashboard, *url, sink)) return std::nullopt;
  return url;
}

std::optional<std::string> keep_sink_link(std::optional<std::string_view> sink, std::vector<std::string>& refusals,
                                          std::string_view label, const std::optional<std::string>& fresh,
                                          const std::optional<std::string>& kept) {
  // A missing fresh link gives nullopt even when the kept one is still good; the fallback is only
  // for a link that came and was refused.
  if (!fresh) return std::nullopt;
  auto checked = weburl::Target::check(update, *fresh, sink);
  if (checked) return fresh;
  refusals.push_back(refusal(label, checked.error()));
  // The kept link is checked again because the sink may no longer be the one it was accepted
  // under.
  if (kept && weburl::Target::check(update, *kept, sink)) return kept;
  return std::nullopt;
}

std::string_view open_word(weburl::Target target) {
  return target.kind == weburl::Target::Kind::dashboard ? "dashboard" : "download";
}

bool open_checked(weburl::Target target, std::string_view url, std::optional<std::string_view> sink,
                  platform::Opener& opener) {
  auto checked = weburl::Target::check(target, url, sink);
  if (!checked) {
    log::get("tolvaran_agent::weblaunch")
        ->warn("open {}: {}", open_word(target), fmt::format("refused, nothing was opened: {}", checked.error().text()));
    return false;
  }
  auto opened = open_url(std::string(url), opener);
  if (!opened) {
    log::get("tolvaran_agent::weblaunch")
        ->warn("open {}: {}", open_word(target), fmt::format("the launcher failed ({})", opened.error().text()));
    return false;
  }
  return true;
}

// Does no checking itself; an address that came from the sink goes through open_checked.
std::expected<void, platform::OpenError> open_url(const std::string& url, platform::Opener& opener) {
  return opener.open(url);
}

}  // namespace tolvaran::weblaunch
