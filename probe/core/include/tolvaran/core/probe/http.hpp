// The HTTP probe's rules shared with the probe plan and the speed check: which paths an http
// instrument may fetch.
#pragma once

#include <optional>
#include <string_view>

namespace tolvaran::probe::http {

// None when `path` may be fetched, else the reason it may not: it starts with "/", is at most
// 256 bytes and holds no white space (Unicode's) and no control character (U+0000 to U+001F,
// U+007F to U+009F).
std::optional<std::string_view> valid_path(std::string_view path);

}  // namespace tolvaran::probe::http
