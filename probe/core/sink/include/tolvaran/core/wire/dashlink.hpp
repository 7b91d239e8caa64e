// Dashboard links: a random token gives whoever holds the link this computer's own page at the
// sink; the sink is told only the token's hash. Needs `crypto::init()`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvaran::dashlink {

inline constexpr std::string_view LABEL = "tolvaran-dashboard-v1:";

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string mint();
// The SHA-256 of the label and the token, in lower-case hexadecimal.
std::string hash(std::string_view token);
// "<base without trailing slashes>/d/<token>".
std::string link(std::string_view base, std::string_view token);
// Everything before the last "/d/"; none when there is none or it starts the link.
std::optional<std::string> base_of(std::string_view link);

}  // namespace tolvaran::dashlink
