// The reach check: whether the real internet answers, proven by fetching the speed-test
// service's trace page and finding this computer's public address in it. A sign-in page or other
// interceptor answers with something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvaran/core/probe/content.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::probe {

namespace trace {

// The public address from the trace page: only the first 4096 characters and 64 lines are read;
// an "ip=" value that is not an address spoils the whole page; "loc=" (two upper-case letters,
// not "XX") and "colo=" (2 to 5 upper-case letters) are taken when well-formed.
std::optional<wire::PublicAddr> parse_trace(std::string_view text);

}  // namespace trace

namespace reach {

enum class Verdict : std::uint8_t { open = 0, intercepted = 1, silent = 2, unresolved = 3 };
inline constexpr json::Words<Verdict, 4> verdict_words{{"open", "intercepted", "silent", "unresolved"}};
constexpr const auto& json_words(Verdict) { return verdict_words; }

Verdict trace_verdict(const std::optional<std::string>& text, bool unresolved);

// Whether a fetch failed because the name did not resolve: by its libcurl code when it has one,
// else by the words of its text.
bool unresolved_error(const content::TransferError& error);

// Fetches the trace page of `host` (5 s, 4096 bytes) and judges it.
std::pair<std::optional<wire::PublicAddr>, Verdict> check(content::Transfer& transfer, const std::string& host);

}  // namespace reach
}  // namespace tolvaran::probe
