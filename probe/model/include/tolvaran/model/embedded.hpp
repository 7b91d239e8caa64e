// The built-in word tables of spec/, compiled into the binary byte for byte.
#pragma once

#include <optional>
#include <string_view>

namespace tolvaran::embedded {

// The bytes of spec/<name>, or nothing when that file was not built in.
std::optional<std::string_view> spec_file(std::string_view name);

}  // namespace tolvaran::embedded
