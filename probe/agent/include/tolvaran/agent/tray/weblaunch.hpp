// Web addresses the sink hands the agent (the dashboard page, an update's download and release
// notes): kept, shown and opened only while they lie on the enrolled sink's own origin. Each is
// checked when it arrives, again whenever it is shown, and again just before it is opened. The
// checks are pure and run on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/core/wire/weburl.hpp"

namespace tolvaran::weblaunch {

// A dashboard address received from the sink (an enrolment or an upload answer): kept when it
// lies on `sink`; a refused one is dropped with a warning that says why.
std::optional<std::string> keep_dashboard_url(const std::optional<std::string>& url,
                                              std::optional<std::string_view> sink);

// The same check without a log line, for each time a kept address is shown.
std::optional<std::string> checked_dashboard_url(const std::optional<std::string>& url,
                                                 std::optional<std::string_view> sink);

// A link of an update notice ("download", "release notes"): the new link when it lies on `sink`;
// when it is refused, the refusal sentence goes to `refusals` and the link kept before stands in
// for it, if it still passes the same check.
std::optional<std::string> keep_sink_link(std::optional<std::string_view> sink, std::vector<std::string>& refusals,
                                          std::string_view label, const std::optional<std::string>& fresh,
                                          const std::optional<std::string>& kept);

// How log lines name what an address is opened for: "dashboard", "download".
std::string_view open_word(weburl::Target target);

// Opens a kept address in the browser after checking it once more against `sink`. A refused
// address opens nothing; a refusal or a failing launcher is logged as a warning, success is not.
// Blocks its caller at most the opener's deadline. True when the address was handed over.
bool open_checked(weburl::Target target, std::string_view url, std::optional<std::string_view> sink,
                  platform::Opener& opener = platform::system_opener());

// Hands `url` to the browser through `opener`, unchecked: for addresses of our own making.
std::expected<void, platform::OpenError> open_url(const std::string& url,
                                                  platform::Opener& opener = platform::system_opener());

}  // namespace tolvaran::weblaunch
