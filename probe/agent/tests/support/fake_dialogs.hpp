// A dialog host that plays a script: each field dialog takes the next scripted answer (a text for
// "Connect", none for "Cancel"), each question the next scripted answer, and every dialog shown
// is kept in order for the test to read.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvaran/agent/tray/platform/dialog_host.hpp"

namespace tolvaran::test_support {

class FakeDialogs final : public mac_dialog::DialogHost {
 public:
  struct Shown {
    enum class Kind { message, question, field } kind;
    std::string title, text;
    std::string prefill, placeholder;  // a field's
    bool reformat = false;             // a field's
    bool activate = false;             // a message's
    std::vector<std::string> buttons;  // a question's
  };

  bool main_thread = true;
  std::optional<std::string> clipboard;
  std::deque<std::optional<std::string>> fields;  // the answers of the field dialogs, in order
  std::deque<mac_dialog::Answer> answers;         // the answers of the questions, in order
  std::vector<Shown> shown;

  std::vector<Shown> of(Shown::Kind kind) const {
    std::vector<Shown> out;
    for (const Shown& s : shown) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }

  bool on_main_thread() const override { return main_thread; }
  void show_message(std::string_view title, std::string_view text, bool activate) override {
    shown.push_back({Shown::Kind::message, std::string(title), std::string(text), {}, {}, false, activate, {}});
  }
  mac_dialog::Answer ask(std::string_view title, std::string_view text, std::string_view first,
                         std::string_view second) override {
    shown.push_back({Shown::Kind::question, std::string(title), std::string(text), {}, {}, false, false,
                     {std::string(first), std::string(second)}});
    if (answers.empty()) {
      ADD_FAILURE() << "a question beyond the script: " << text;
      return mac_dialog::Answer::other;
    }
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<std::string> ask_text(const mac_dialog::FieldDialog& d) override {
    shown.push_back({Shown::Kind::field, d.title, d.prompt, d.prefill, d.placeholder, d.reformat, false, {}});
    if (fields.empty()) {
      ADD_FAILURE() << "a field dialog beyond the script: " << d.prompt;
      return std::nullopt;
    }
    auto a = fields.front();
    fields.pop_front();
    return a;
  }
  std::optional<std::string> clipboard_text(std::size_t) override { return clipboard; }
};

}  // namespace tolvaran::test_support
