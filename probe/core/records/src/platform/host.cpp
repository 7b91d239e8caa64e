// The host-fact rules every platform shares.
#include "tolvaran/core/platform/host.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::platform {

std::string short_host(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size() && count < limit) {
    const char32_t c = utf8::next(text, at);
    if (utf8::is_control(c)) continue;
    utf8::append(out, c);
    ++count;
  }
  return out;
}

std::string computer_name_of(std::string_view raw) {
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  const std::string decoded = utf8::lossy(raw);
  std::string_view name = utf8::trim(decoded);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  constexpr std::string_view localhost = "localhost";
  if (name.size() == localhost.size()) {
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      same = same && c == localhost[i];
    }
    if (same) return {};
  }
  return short_host(name, 64);
}

std::optional<std::int32_t> tz_offset_at(double wall_seconds) {
  // Far beyond any clock's reading, and still safely inside time_t.
  constexpr double latest = 1e15;
  if (!std::isfinite(wall_seconds) || wall_seconds < 0 || wall_seconds > latest) return std::nullopt;
  const auto t = static_cast<std::time_t>(std::floor(wall_seconds));
  // localtime_r need not look at the time zone again; tzset makes a change of TZ or of the
  // system's zone count from the next reading on.
  ::tzset();
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  const long off = local.tm_gmtoff;
  if (off < std::numeric_limits<std::int32_t>::min() || off > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(off);
}

}  // namespace tolvaran::platform
