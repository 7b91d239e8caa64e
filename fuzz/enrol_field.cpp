// The enrolment field: how it shows what is typed, where its caret goes, and the prefill it takes
// from the clipboard. The input is the field's text (or the clipboard's); its first byte, when
// there is one, is also the caret.
//
// The oracle: showing is stable (the shown text shown again is the same); an edit shows exactly
// what showing the typed text gives, with its caret inside the new text; the clipboard prefill
// refuses a text over its cap and is its own prefill again (a link rebuilt, or a code grouped,
// reads back as the same link or code).
#include <string>

#include "support.hpp"
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"

namespace fuzz = tolvaran::fuzz;
namespace mac_dialog = tolvaran::mac_dialog;
namespace utf8 = tolvaran::utf8;

TOLVARAN_FUZZ_TARGET(enrol_field) {
  const std::string_view text = fuzz::text_of(data, size);

  const std::string shown = mac_dialog::reformat_entry(text);
  if (mac_dialog::reformat_entry(shown) != shown) fuzz::fail("the field shows its own text differently", shown);

  mac_dialog::FieldState state;
  const std::size_t caret = size == 0 ? 0 : data[0] % (text.size() + 1);
  if (auto edit = mac_dialog::on_field_changed(state, text, caret)) {
    if (edit->text != shown) fuzz::fail("an edit shows another text than the field's own", edit->text);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < edit->text.size(); ++chars) {
      const std::size_t n = utf8::valid_length(edit->text, at);
      at += n == 0 ? 1 : n;
    }
    if (!edit->caret || *edit->caret > chars) fuzz::fail("an edit's caret lies outside its text", edit->text);
  }
  if (state.last != shown) fuzz::fail("the field does not remember what it shows", state.last);

  const std::string prefill = mac_dialog::clipboard_prefill(std::string(text));
  if (text.size() > mac_dialog::clipboard_cap && !prefill.empty()) fuzz::fail("a clipboard over the cap fills in");
  if (!prefill.empty() && mac_dialog::clipboard_prefill(prefill) != prefill) {
    fuzz::fail("a prefill does not read back as itself", prefill);
  }
  return 0;
}
