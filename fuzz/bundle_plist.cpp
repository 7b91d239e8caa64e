// The property-list reader behind BundleInfo::read (XML, binary and the older text form).
//
// A refusal is a sentence in UTF-8. An accepted top-level dictionary, written back in the text
// form (every string quoted and escaped, every other value as empty data), reads back to the same
// keys and string values, and that text writes the same bytes again.
#include "support.hpp"
#include "tolvaran/updater/plist.hpp"

namespace fuzz = tolvaran::fuzz;
namespace updater = tolvaran::updater;

namespace {

std::string plist_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string text_form(const updater::PlistDict& dict) {
  std::string out = "{";
  for (const auto& [key, value] : dict.entries) {
    out += plist_quoted(key) + " = " + (value ? plist_quoted(*value) : std::string("<>")) + ";";
  }
  return out + "}";
}

}  // namespace

TOLVARAN_FUZZ_TARGET(bundle_plist) {
  if (size > 65536) return 0;
  auto dict = updater::read_plist_dict(fuzz::text_of(data, size));
  if (!dict) {
    if (dict.error().empty()) fuzz::fail("a property-list refusal without a sentence");
    return 0;
  }
  const std::string once = text_form(*dict);
  auto again = updater::read_plist_dict(once);
  if (!again) fuzz::fail("a written dictionary does not read back", again.error() + "\n  " + once);
  if (again->entries != dict->entries) fuzz::fail("a written dictionary reads back as another", once);
  if (text_form(*again) != once) fuzz::fail("a dictionary read back writes other bytes", once);
  return 0;
}
