// The autostart entry's text: a desktop entry file, written and read back. Apart from the rest of
// the login item so that the fuzz build, which makes no program, can take it alone.
#include <fmt/format.h>

#include "tolvaran/agent/startup/login_item.hpp"

namespace tolvaran::loginitem {
namespace {

// Characters of an Exec argument that the desktop would take apart unless it is quoted.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// The string escapes of a desktop entry value.
bool append_escaped(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
      out += c;
      return true;
  }
}

// A plain string value (Name): control characters that have no escape are left out.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) (void)append_escaped(out, c);
  return out;
}

// Undoes the string escapes of a desktop entry value; an unknown escape is kept as written.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[i + 1]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += value.substr(i, 2);
    }
    ++i;
  }
  return out;
}

// "%%" is a percent sign; any other field code stands for what the desktop fills in at launch,
// which for a login item is nothing.
std::string drop_field_codes(std::string_view argument) {
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] == '%' && i + 1 < argument.size()) {
      if (argument[i + 1] == '%') out += '%';
      ++i;
      continue;
    }
    out += argument[i];
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The first Exec key of the [Desktop Entry] group: where its line starts and ends (before the
// line feed and any carriage return) and its value, trimmed, with the string escapes still in.
struct ExecLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view value;
};

std::optional<ExecLine> find_exec_line(std::string_view text) {
  bool in_group = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto eol = text.find('\n', at);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(at, (eol == std::string_view::npos ? text.size() : eol) - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t begin = at;
    at = next;
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != "Exec") continue;
    return ExecLine{begin, begin + line.size(), trim_blanks(line.substr(eq + 1))};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, EntryError> exec_argument(std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (!append_escaped(out, c)) {
      return std::unexpected(EntryError{"the path holds a control character, which an autostart entry cannot carry"});
    }
  }
  return out;
}

std::expected<std::string, EntryError> exec_value(const std::vector<std::string>& arguments) {
  std::string exec;
  for (const std::string& argument : arguments) {
    auto written = exec_argument(argument);
    if (!written) return std::unexpected(written.error());
    if (!exec.empty()) exec += ' ';
    exec += *written;
  }
  return exec;
}

std::expected<std::string, EntryError> desktop_entry_text(std::string_view brand_name,
                                                          const std::vector<std::string>& arguments) {
  auto exec = exec_value(arguments);
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      string_value(brand_name), *exec);
}

std::expected<std::string, EntryError> menu_entry_text(std::string_view brand_name, std::string_view comment,
                                                       std::string_view icon_name,
                                                       const std::vector<std::string>& arguments) {
  auto exec = exec_value(arguments);
  if (!exec) return std::unexpected(exec.error());
  std::string out = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n",
      string_value(brand_name));
  if (!comment.empty()) out += fmt::format("Comment={}\n", string_value(comment));
  out += fmt::format(
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Network;Utility;\n"
      "StartupNotify=false\n",
      *exec, string_value(icon_name));
  return out;
}

std::expected<std::string, EntryError> with_exec(std::string_view text, const std::vector<std::string>& arguments) {
  const auto line = find_exec_line(text);
  if (!line) return std::unexpected(EntryError{"the entry has no Exec key"});
  auto exec = exec_value(arguments);
  if (!exec) return std::unexpected(exec.error());
  std::string out(text.substr(0, line->begin));
  out += "Exec=";
  out += *exec;
  out += text.substr(line->end);
  return out;
}

std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view text) {
  const auto line = find_exec_line(text);
  if (!line) return std::nullopt;
  const std::string v = unescape_value(line->value);

  std::vector<std::string> args;
  std::string current;
  bool have = false, quoted = false, in_quotes = false;
  auto finish = [&] {
    std::string arg = drop_field_codes(current);
    // An unquoted argument that was only field codes stands for nothing.
    if (quoted || !arg.empty()) args.push_back(std::move(arg));
    current.clear();
    have = quoted = false;
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (in_quotes) {
      if (c == '\\' && i + 1 < v.size() && std::string_view("\"`$\\").find(v[i + 1]) != std::string_view::npos) {
        current += v[++i];
      } else if (c == '"') {
        in_quotes = false;
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (have) finish();
    } else if (c == '"') {
      in_quotes = quoted = have = true;
    } else {
      current += c;
      have = true;
    }
  }
  if (in_quotes) return std::nullopt;
  if (have) finish();
  return args;
}

}  // namespace tolvaran::loginitem
