// The sink's health endpoint as the doctor check asks it: one GET on the sink client's libcurl
// set-up (proxy from the environment, TLS 1.2 or later with the peer checked, the agent's
// User-Agent), following at most 10 redirects. Sink requests themselves never follow one; this
// GET only reports whether something answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tolvaran/core/wire/client.hpp"

namespace tolvaran::wire {

// The HTTP status of the answer to a GET of `url` (any status is an answer; the body is read and
// dropped), or libcurl's error text when nothing answered within `timeout` (a bad URL, no
// connection, a TLS failure, the deadline).
std::expected<std::uint16_t, std::string> health_status(std::string_view url, std::chrono::milliseconds timeout,
                                                        const ClientOptions& options = {});

}  // namespace tolvaran::wire
