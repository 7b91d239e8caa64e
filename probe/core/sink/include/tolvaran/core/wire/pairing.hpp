// Pairing without a code: a fresh random secret whose identifier (a hash of it under a fixed
// label) travels in the address of a home service's pairing page, while the secret itself goes
// only to the sink. Needs `crypto::init()`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/core/wire/weburl.hpp"

namespace tolvaran::pairing {

inline constexpr std::string_view LABEL = "tolvaran-pair-v1:";
// What a computer's name keeps in the page address, in characters.
inline constexpr std::size_t max_name_chars = 64;

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string draw();
// The SHA-256 of the label and the secret, in lower-case hexadecimal; none unless the secret is
// exactly 64 lower-case hexadecimal digits.
std::optional<std::string> id(std::string_view secret);
// The home service's pairing page for `pair_id`, naming the computer and, when it is "macos",
// "linux" or "windows", the platform; the home service's refusal when its address is not one.
weburl::Result page(std::string_view home_service, std::string_view pair_id, std::string_view name,
                    std::string_view platform);

// The path every pairing page lies at, and how its fragment begins.
inline constexpr std::string_view page_path = "/home/pair";
inline constexpr std::string_view page_fragment = "#p=";

// `address` (as the agent wrote it, untrimmed) when it is a pairing page of one of
// `home_services`: on the origin of a service that `weburl::home_service` accepts (same scheme,
// host and port, a default port counting as written), with "/home/pair#p=" directly after its
// host and port. The parser's refusal when it is no web address; `not_home_service` for anything
// else, also when no listed service is usable.
weburl::Result check_page(std::string_view address, std::span<const std::string> home_services);

}  // namespace tolvaran::pairing
