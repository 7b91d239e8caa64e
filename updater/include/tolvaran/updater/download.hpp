// The updater's two downloads (the feed manifest and the update archive): one HTTPS client per
// run and one bounded GET that gives the body, nothing (204), or a failure naming what went wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/limits.hpp"

namespace tolvaran::updater {

// The one limit on a whole request, from connecting to the last byte of the body.
inline constexpr std::chrono::seconds request_limit{120};

inline constexpr std::string_view too_large_text = "The update response exceeds its size limit.";
// What a status without a standard reason phrase is called.
inline constexpr std::string_view unknown_status_text = "<unknown status code>";

struct ClientOptions {
  // PEM text of the only roots to trust; empty means the system's public roots. Tests pass the
  // authority they made.
  std::string root_ca_pem;
  std::chrono::milliseconds limit = request_limit;
};

class HttpClient;

// The client: HTTPS only, no redirects, one deadline per request, the server checked against the
// roots, the proxy chosen from the environment as the agent chooses it, no header of its own.
Outcome<std::shared_ptr<HttpClient>> http_client(const ClientOptions& options = {});

// GET `url`, keeping at most `limit` bytes of a 200 answer; none for a 204.
Outcome<std::optional<std::string>> fetch_bounded(HttpClient& client, const std::string& url, std::uint64_t limit);

// "404 Not Found"; a code without a standard phrase gets `unknown_status_text`.
std::string status_line(long code);

}  // namespace tolvaran::updater
