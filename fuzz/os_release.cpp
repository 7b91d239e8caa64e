// The operating-system version in an os-release text (VERSION_ID), as the Linux host reads
// /etc/os-release.
//
// Oracles: the value read never spans a line; written back after the text as a line of its own
// in double quotes (escaping `\`, `"`, `$` and the backquote), it reads as the same value; a line
// of another key, a commented assignment or a blank line after the text changes nothing.
#include <string>

#include "support.hpp"
#include "tolvaran/core/platform/linux/host.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::platform::os_release_value;

namespace {

constexpr std::string_view key = "VERSION_ID";

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TOLVARAN_FUZZ_TARGET(os_release) {
  const std::string text(fuzz::text_of(data, size));
  const std::string value = os_release_value(text, key);
  if (value.find('\n') != std::string::npos) fuzz::fail("a value spans lines", value);

  const std::string line = std::string(key) + "=" + double_quoted(value);
  if (os_release_value(text + "\n" + line + "\n", key) != value) {
    fuzz::fail("a value written back reads as another", line);
  }
  for (std::string_view after : {"\nVERSION_IDS=1\n", "\n# VERSION_ID=1\n", "\n\n", "\nID=x\n"}) {
    if (os_release_value(text + std::string(after), key) != value) {
      fuzz::fail("a line after the value changes it", after);
    }
  }
  return 0;
}
