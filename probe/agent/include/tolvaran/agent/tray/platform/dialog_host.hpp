// The desktop's modal dialogs as the tray uses them: a message with an OK button, a question with
// two buttons, a message with one text field, and the clipboard's plain text. The Linux
// implementation is GTK 3 (tray/platform/linux/gtk_dialogs.hpp); tests use a scripted fake
// (tests/support/fake_dialogs.hpp). What is asked, in which words and what follows lives in
// mac_dialog.hpp, above this interface, so it runs in tests without a display.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaran::mac_dialog {

// How a two-button question ended.
enum class Answer : unsigned char {
  first,      // the first button
  other,      // any other way: the second button, the window closed, Escape
  no_dialog,  // nothing was shown (not on the desktop's thread)
};

// One text field in a dialog.
struct FieldDialog {
  std::string title;        // the dialog's heading (the brand name)
  std::string prompt;       // the text under it
  std::string prefill;      // the field's first content
  std::string placeholder;  // shown while the field is empty
  bool reformat = false;    // re-format the field as it is typed (`on_field_changed`)
};

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  // Whether the caller is the desktop's thread, the only one that may show a dialog.
  virtual bool on_main_thread() const = 0;

  // Shows `title` and `text` with one button "OK" until the person closes it. `activate` brings
  // this program to the front first.
  virtual void show_message(std::string_view title, std::string_view text, bool activate) = 0;

  // Shows `title` and `text` with the two buttons, in that order; brings the program to the front.
  virtual Answer ask(std::string_view title, std::string_view text, std::string_view first,
                     std::string_view second) = 0;

  // Shows the field with the buttons "Connect" and "Cancel" (Return is "Connect"): the field's
  // text after "Connect", none after "Cancel" or a close.
  virtual std::optional<std::string> ask_text(const FieldDialog& dialog) = 0;

  // The clipboard's plain text; none when it holds none or cannot be read. A text longer than
  // `cap` bytes comes back longer than `cap` (whole or cut), so that the caller can refuse it.
  virtual std::optional<std::string> clipboard_text(std::size_t cap) = 0;
};

}  // namespace tolvaran::mac_dialog
