// Asking the daemon to leave its sink: the request file "leave-request.json", written by the
// command line or the panel and taken by the daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/files/requestfile.hpp"

namespace tolvaran::leave {

inline constexpr std::string_view request_file = "leave-request.json";
inline constexpr requestfile::Kind kind{request_file, "a leave request"};

using Request = requestfile::Request;

// A fresh request id: 16 lower-case hexadecimal digits from the system's random source.
inline std::string new_id() { return requestfile::new_id(); }

// Writes a request with a fresh id, `from` cut to 16 characters and `at` (Unix seconds).
statefile::IoResult<Request> write_request(const std::filesystem::path& dir, std::string_view from, std::int64_t at);
// The daemon's take at `now` (Unix seconds).
requestfile::Taken<Request> take(const std::filesystem::path& dir, std::int64_t now);
std::optional<Request> pending(const std::filesystem::path& dir);
bool withdraw(const std::filesystem::path& dir, std::string_view id);

}  // namespace tolvaran::leave
