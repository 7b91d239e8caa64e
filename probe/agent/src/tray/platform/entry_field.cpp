// The enrolment field's words: how it shows what is typed, the texts it answers errors with and
// the prefill it takes from the clipboard. Pure text functions, kept apart from the dialogs so
// that the fuzz build takes them alone.
#include <fmt/format.h>

#include <algorithm>

#include "tolvaran/agent/tray/platform/mac_dialog.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"

namespace tolvaran::mac_dialog {
namespace {

constexpr std::string_view scheme_mark = "://";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The length in bytes of the character that starts at `at` (an invalid byte counts as one).
std::size_t char_length(std::string_view s, std::size_t at) {
  const std::size_t n = utf8::valid_length(s, at);
  return n == 0 ? 1 : n;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < s.size(); at += char_length(s, at)) ++count;
  return count;
}

// The code characters before the caret: those of the first `caret` characters that are
// neither "-" nor a space.
std::size_t code_chars_before(std::string_view typed, std::size_t caret) {
  std::size_t seen = 0, kept = 0;
  for (std::size_t at = 0; at < typed.size() && seen < caret; ++seen) {
    const std::size_t n = char_length(typed, at);
    if (!(n == 1 && (typed[at] == '-' || typed[at] == ' '))) ++kept;
    at += n;
  }
  return kept;
}

}  // namespace

std::string reformat_entry(std::string_view text) {
  if (const auto mark = text.find(scheme_mark); mark != std::string_view::npos) {
    const std::string scheme = ascii_lowered(text.substr(0, mark));
    if (scheme != "https" && scheme != "http") return std::string(text);
    return scheme + std::string(text.substr(mark));
  }
  if (text.find("/e/") != std::string_view::npos) return std::string(text);
  if (text.size() >= 2) {
    const std::string lower = ascii_lowered(text);
    constexpr std::string_view https = "https://", http = "http://";
    if ((lower.size() <= https.size() && https.starts_with(lower)) ||
        (lower.size() <= http.size() && http.starts_with(lower))) {
      return std::string(text);
    }
  }
  // A code is grouped by characters; bytes that are not UTF-8 become U+FFFD first, so that
  // dropping a blank between two stray bytes cannot make them one character.
  const std::string valid = utf8::lossy(text);
  text = valid;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = char_length(text, at);
    if (n == 1 && (text[at] == '-' || text[at] == ' ')) {
      at += n;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) out.push_back(ascii_upper(text[at + i]));
    at += n;
    if (++kept == 4) out.push_back('-');
  }
  return out;
}

std::optional<FieldEdit> on_field_changed(FieldState& state, std::string_view typed,
                                          std::optional<std::size_t> caret) {
  if (state.busy) return std::nullopt;
  std::string next = reformat_entry(typed);
  const std::size_t last_bytes = state.last.size();
  state.last = next;
  if (next == typed) return std::nullopt;
  FieldEdit edit{std::move(next), std::nullopt};
  if (caret) {
    std::size_t at = *caret;
    if (edit.text.find(scheme_mark) == std::string::npos) {
      at = code_chars_before(typed, *caret);
      if (at > 4 || (at == 4 && typed.size() >= last_bytes)) ++at;
    }
    edit.caret = std::min(at, char_count(edit.text));
  }
  return edit;
}

std::string entry_error_text(const enrol::EnrolError& error) {
  if (error.is<enrol::EnrolError::Entry>()) {
    return fmt::format("{}\n\nCheck the enrolment link and try again.", error.text());
  }
  if (error.is<enrol::EnrolError::Code>()) return fmt::format("{}\n\nCheck the code and try again.", error.text());
  return fmt::format("{}\n\nAsk your provider for a new code, then try again.", error.text());
}

std::string server_prompt(std::string_view code, const enrol::EnrolError* error) {
  std::string question = fmt::format(
      "Which server is the code {} for?\n\nType the server address that came with it, or paste the whole enrolment "
      "link.",
      enrolcode::display(code));
  if (!error) return question;
  return fmt::format("{}\n\n{}", error->text(), question);
}

std::string failure_text(const enrol::EnrolError& error) {
  if (error.is<enrol::EnrolError::Unreachable>()) {
    return fmt::format("{}\n\nCheck that this computer is online, then try again.", error.text());
  }
  return error.text();
}

std::string clipboard_prefill(const std::optional<std::string>& clipboard) {
  if (!clipboard || clipboard->size() > clipboard_cap || utf8::trim(*clipboard).empty()) return {};
  auto link = enrol::parse_link(*clipboard);
  if (!link) return {};
  if (*link) return (*link)->sink + "/e/" + enrolcode::display((*link)->code);
  auto code = enrolcode::extract(*clipboard);
  return code ? enrolcode::display(*code) : std::string();
}

}  // namespace tolvaran::mac_dialog
