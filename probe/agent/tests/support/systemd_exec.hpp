// A unit's ExecStart= value taken apart as systemd's service manager takes it apart, for the tests
// that compare what a unit runs with what a desktop entry runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran::test_support {

// The arguments of one ExecStart= value (without the key): first the specifiers of the whole value
// ("%%" is a percent sign; any other specifier gives none, as the tests' commands must not hold
// one), then the command's prefixes ("@", "-", ":", "+", "!") dropped, then words split at blanks,
// with single and double quotes grouping and, in and out of quotes, the C escapes (\a \b \f \n \r
// \t \v \\ \" \' \s) undone and any other escape kept as written, as systemd keeps it. None when a
// quote is left open.
inline std::optional<std::vector<std::string>> systemd_exec_arguments(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      text += value[i];
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '%') {
      text += '%';
      ++i;
      continue;
    }
    return std::nullopt;
  }
  std::size_t at = text.find_first_not_of(" \t\n");
  if (at == std::string::npos) return std::vector<std::string>{};
  while (at < text.size() && std::string_view("@-:+!").find(text[at]) != std::string_view::npos) ++at;

  std::vector<std::string> args;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\' && at + 1 < text.size()) {
      const char e = text[++at];
      switch (e) {
        case 'a': word += '\a'; break;
        case 'b': word += '\b'; break;
        case 'f': word += '\f'; break;
        case 'n': word += '\n'; break;
        case 'r': word += '\r'; break;
        case 't': word += '\t'; break;
        case 'v': word += '\v'; break;
        case 's': word += ' '; break;
        case '\\': case '"': case '\'': word += e; break;
        default: word += '\\'; word += e;
      }
      in_word = true;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) args.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) return std::nullopt;
  if (in_word) args.push_back(std::move(word));
  return args;
}

}  // namespace tolvaran::test_support
