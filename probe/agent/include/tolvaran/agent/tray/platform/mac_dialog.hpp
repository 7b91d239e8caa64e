// The tray's dialogs: a message, a yes/no question, and the enrolment conversation, in which a
// person pastes an enrolment link or types a code (and, when the code needs one, the server's
// address), with the code re-formatted as it is typed, a prefill from the clipboard, up to three
// tries and a closing message. Parsing what was entered and enrolling is enrol/; this module
// decides what is asked, in which words, how often, and what follows. Every dialog goes through
// a `DialogHost`, so all of it runs in tests without a display.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/agent/enrol/enrol.hpp"
#include "tolvaran/agent/tray/platform/dialog_host.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/core/platform/opener.hpp"

namespace tolvaran::mac_dialog {

// The most clipboard text taken as a prefill, in bytes.
inline constexpr std::size_t clipboard_cap = 4096;

// What the enrolment conversation holds while it runs: the title of each of its dialogs. (The
// desktop's text field brings its own editing keys and menu, so no menu is installed.)
struct EditMenuGuard {
  std::string title;  // the brand name
};

// A message with one button "OK" after bringing the program to the front. Off the desktop's
// thread nothing is shown and the message is logged as a warning "{title}: {text}".
void alert_ok(DialogHost& host, std::string_view title, std::string_view text);

// A question with two buttons; `no_dialog` off the desktop's thread.
Answer confirm(DialogHost& host, std::string_view title, std::string_view text, std::string_view first,
               std::string_view second);

// A message of the enrolment conversation, titled with the guard's title.
void alert(DialogHost& host, const EditMenuGuard& guard, std::string_view text);

// The enrolment field: the text after "Connect", none after "Cancel". The code step's field
// re-formats what is typed; the server step's does not.
std::optional<std::string> enrol_dialog(DialogHost& host, const EditMenuGuard& guard, std::string_view prompt,
                                        std::string_view prefill, bool server_step);

// The enrolment field's text as the field shows it: a web address gets its scheme in lower case,
// a link or an address still being typed stays as it is, and anything else is taken for a code:
// "-" and blanks dropped, a-z in capitals, one "-" after the fourth character.
std::string reformat_entry(std::string_view text);

// The re-formatting as the field is typed in, kept per field: `last` is the text the field last
// showed (at first the prefill), `busy` is set while the field is changed from here, so the
// change this causes is not handled again.
struct FieldState {
  std::string last;
  bool busy = false;
};

// The field's new text and where its caret goes (in characters).
struct FieldEdit {
  std::string text;
  std::optional<std::size_t> caret;  // none when the field had no caret
};

// What to do after the field changed to `typed` with its caret at `caret` (characters; none when
// the field has no editor): none when the field stays as it is; otherwise the caret stays after
// the same code character and moves past the inserted hyphen when typing forward. The caller
// sets `busy` while it writes the edit into the field.
std::optional<FieldEdit> on_field_changed(FieldState& state, std::string_view typed, std::optional<std::size_t> caret);

// The texts the conversation shows for an error.
std::string entry_error_text(const enrol::EnrolError& error);
std::string server_prompt(std::string_view code, const enrol::EnrolError* error);
std::string failure_text(const enrol::EnrolError& error);

// The prefill from the clipboard's text: a link rebuilt with its grouped code, else the grouped
// code the text holds; empty for no text, a blank one, one over `clipboard_cap` bytes, a bad
// link or no code.
std::string clipboard_prefill(const std::optional<std::string>& clipboard);

// Enrols with the sink `sink` by `code`; the conversation's one way to the sink.
using Enroller = std::function<enrol::EnrolResult(std::string_view sink, std::string_view code)>;

// `enrol::enrol` on `state_dir` with the sink client's `options`.
Enroller sink_enroller(StateDir state_dir, wire::ClientOptions options = {});

// Everything the enrolment conversation works with.
struct Conversation {
  DialogHost& host;
  std::string brand_name;
  std::string default_sink;  // the brand's; empty: a code needs its server
  Enroller enroll;
  tray::TrayShared& shared;
  platform::Opener& opener;
};

// The enrolment conversation, on the desktop's thread: asks for a link or code (and its server),
// enrols, says how it went, and after a success updates the tray's snapshot, asks the daemon to
// reload the enrolment and opens the dashboard when the sink gave one.
void enrol_conversation(const Conversation& c);

}  // namespace tolvaran::mac_dialog
