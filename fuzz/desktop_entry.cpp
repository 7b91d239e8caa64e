// The program arguments of an autostart entry (a desktop entry file), as the agent reads back the
// login item it wrote or one a person edited.
//
// Oracles: arguments read from any text, when an entry can carry them, are written into an entry
// that reads back as the same arguments; an entry that cannot carry them is refused only for a
// control character without an escape.
#include <string>
#include <vector>

#include "support.hpp"
#include "tolvaran/agent/startup/login_item.hpp"

namespace fuzz = tolvaran::fuzz;
namespace loginitem = tolvaran::loginitem;

namespace {

bool has_bare_control(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    for (char c : a) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) return true;
    }
  }
  return false;
}

}  // namespace

TOLVARAN_FUZZ_TARGET(desktop_entry) {
  if (size > 65536) return 0;  // the reader takes no more
  const auto args = loginitem::desktop_exec_arguments(fuzz::text_of(data, size));
  if (!args) return 0;
  auto entry = loginitem::desktop_entry_text("Tolvaran", *args);
  if (!entry) {
    if (!has_bare_control(*args)) fuzz::fail("arguments without a bare control character are refused", entry.error().text());
    return 0;
  }
  const auto again = loginitem::desktop_exec_arguments(*entry);
  if (!again || *again != *args) fuzz::fail("written arguments read back as others", *entry);
  return 0;
}
