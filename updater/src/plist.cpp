// XML and binary property lists are read with libplist. Its XML reader keeps one of two equal
// keys silently and ignores text after the document, so a small scan over the XML's elements
// refuses both first; its binary reader keeps both entries, which the walk over the top level
// sees. The older text form, which libplist does not read, has a small reader of its own here.
//
// libplist stops the whole process (an assertion) when asked for a dictionary key holding a NUL
// character, which a binary list can carry; a scan over the binary list's string objects refuses
// such a list before libplist walks it.
#include "tolvaran/updater/plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

namespace tolvaran::updater {
namespace {

using Fail = std::unexpected<std::string>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string decode_entities(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (auto [name, ch] : entities) {
      if (s.substr(i).starts_with(name)) {
        out += ch;
        i += name.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i];
  }
  return out;
}

// Walks the elements of an XML property list: refuses a repeated key in any dictionary and any
// element or text after the root element.
std::expected<void, std::string> scan_xml(std::string_view x) {
  struct Level {
    std::string name;
    std::set<std::string> keys;
    bool awaiting_value = false;  // a dictionary's key was read, its value not yet
  };
  std::vector<Level> stack;
  // A value element starting inside a dictionary must follow a key.
  auto value_starts = [&]() -> std::expected<void, std::string> {
    if (stack.empty() || stack.back().name != "dict") return {};
    if (!stack.back().awaiting_value) return Fail("a dictionary value without a key in the property list");
    stack.back().awaiting_value = false;
    return {};
  };
  bool root_done = false;
  std::size_t p = 0;
  while (p < x.size()) {
    if (x[p] != '<') {
      if (root_done && !is_space(x[p])) return Fail("trailing text after the property list");
      ++p;
      continue;
    }
    auto skip_past = [&](std::string_view end) -> bool {
      std::size_t at = x.find(end, p);
      if (at == std::string_view::npos) return false;
      p = at + end.size();
      return true;
    };
    if (x.substr(p).starts_with("<!--")) {
      if (!skip_past("-->")) return Fail("unterminated comment in the property list");
      continue;
    }
    if (x.substr(p).starts_with("<?") || x.substr(p).starts_with("<!")) {
      if (root_done) return Fail("trailing text after the property list");
      if (!skip_past(">")) return Fail("unterminated markup in the property list");
      continue;
    }
    if (root_done) return Fail("trailing text after the property list");
    const std::size_t close = x.find('>', p);
    if (close == std::string_view::npos) return Fail("unterminated element in the property list");
    std::string_view tag = x.substr(p + 1, close - p - 1);
    p = close + 1;
    if (tag.starts_with("/")) {
      if (stack.empty()) return Fail("unbalanced element in the property list");
      if (stack.back().awaiting_value) return Fail("a dictionary key without a value in the property list");
      stack.pop_back();
      if (stack.empty()) root_done = true;
      continue;
    }
    const bool self_closing = tag.ends_with("/");
    if (self_closing) tag.remove_suffix(1);
    std::string name(tag.substr(0, tag.find_first_of(" \t\r\n")));
    if (name == "key" && !self_closing) {
      const std::size_t end = x.find("</key>", p);
      if (end == std::string_view::npos) return Fail("unterminated key in the property list");
      std::string key = decode_entities(x.substr(p, end - p));
      p = end + 6;
      if (!stack.empty() && stack.back().name == "dict") {
        if (stack.back().awaiting_value) return Fail("a dictionary key without a value in the property list");
        if (!stack.back().keys.insert(key).second) return Fail("duplicate key `" + key + "`");
        stack.back().awaiting_value = true;
      }
      continue;
    }
    if (auto v = value_starts(); !v) return v;
    if (self_closing) {
      if (stack.empty()) root_done = true;
      continue;
    }
    stack.push_back(Level{std::move(name), {}, false});
  }
  if (!stack.empty() || !root_done) return Fail("unterminated property list");
  return {};
}

// Big-endian unsigned integer of `width` bytes (1 to 8) at `at`; none past the end.
std::optional<std::uint64_t> big_endian(std::string_view b, std::uint64_t at, std::uint64_t width) {
  if (width == 0 || width > 8 || at > b.size() || b.size() - at < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Whether any string object of a binary list that the offset table names holds a NUL character
// (an ASCII or UTF-8 byte 0, a UTF-16 unit 0). Objects the table places out of range are left to
// libplist, which refuses the list for them.
bool binary_strings_hold_nul(std::string_view b) {
  constexpr std::uint64_t trailer = 32;
  if (b.size() < 8 + trailer) return false;
  const std::uint64_t t = b.size() - trailer;
  const auto offset_size = static_cast<unsigned char>(b[t + 6]);
  const auto count = big_endian(b, t + 8, 8);
  const auto table = big_endian(b, t + 24, 8);
  if (!count || !table || offset_size == 0 || offset_size > 8) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (*table > b.size() || i > (b.size() - *table) / offset_size) break;
    const auto at = big_endian(b, *table + i * offset_size, offset_size);
    if (!at || *at >= b.size()) continue;
    const auto marker = static_cast<unsigned char>(b[*at]);
    const unsigned kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6 && kind != 0x7) continue;
    std::uint64_t length = marker & 0x0f;
    std::uint64_t start = *at + 1;
    if (length == 0x0f) {
      // The length follows as an integer object: 0x1N and 2^N bytes.
      if (start >= b.size()) continue;
      const auto int_marker = static_cast<unsigned char>(b[start]);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0x0f) > 3) continue;
      const std::uint64_t width = std::uint64_t{1} << (int_marker & 0x0f);
      const auto n = big_endian(b, start + 1, width);
      if (!n) continue;
      length = *n;
      start += 1 + width;
    }
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    if (start > b.size() || length > (b.size() - start) / unit) continue;
    for (std::uint64_t k = 0; k < length; ++k) {
      const std::uint64_t at_unit = start + k * unit;
      if (b[at_unit] == '\0' && (unit == 1 || b[at_unit + 1] == '\0')) return true;
    }
  }
  return false;
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

std::expected<PlistDict, std::string> walk(plist_t root) {
  if (root == nullptr) return Fail("unreadable property list");
  if (plist_get_node_type(root) != PLIST_DICT) return Fail("the property list is not a dictionary");
  PlistDict out;
  std::set<std::string> seen;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    if (value == nullptr) {
      std::free(key);
      break;
    }
    std::string k = key != nullptr ? key : "";
    std::free(key);
    if (!seen.insert(k).second) {
      std::free(it);
      return Fail("duplicate key `" + k + "`");
    }
    std::optional<std::string> text;
    if (plist_get_node_type(value) == PLIST_STRING) {
      std::uint64_t length = 0;
      const char* s = plist_get_string_ptr(value, &length);
      text = std::string(s, static_cast<std::size_t>(length));
    }
    out.entries.emplace_back(std::move(k), std::move(text));
  }
  std::free(it);
  return out;
}

// ---- the older text form ----

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  std::expected<PlistDict, std::string> read() {
    skip();
    if (peek() != '{') return Fail("the property list is not a dictionary");
    PlistDict out;
    auto v = value(&out, 0);
    if (!v) return Fail(v.error());
    skip();
    if (p_ != s_.size()) return Fail("trailing text after the property list");
    return out;
  }

 private:
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }

  void skip() {
    for (;;) {
      while (p_ < s_.size() && is_space(s_[p_])) ++p_;
      if (s_.substr(p_).starts_with("//")) {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else if (s_.substr(p_).starts_with("/*")) {
        std::size_t end = s_.find("*/", p_ + 2);
        p_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  static bool bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_$+/:.-").find(c) != std::string_view::npos;
  }

  std::expected<std::string, std::string> string() {
    if (peek() == '"') {
      ++p_;
      std::string out;
      while (p_ < s_.size() && s_[p_] != '"') {
        char c = s_[p_++];
        if (c == '\\' && p_ < s_.size()) {
          char e = s_[p_++];
          switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: out += e; break;
          }
        } else {
          out += c;
        }
      }
      if (p_ >= s_.size()) return Fail("unterminated string in the property list");
      ++p_;
      return out;
    }
    const std::size_t start = p_;
    while (p_ < s_.size() && bare(s_[p_])) ++p_;
    if (p_ == start) return Fail("unexpected character in the property list");
    return std::string(s_.substr(start, p_ - start));
  }

  // One value; a dictionary at the top fills `top`. Gives the string when the value is one.
  std::expected<std::optional<std::string>, std::string> value(PlistDict* top, int depth) {
    if (depth > 64) return Fail("the property list nests too deeply");
    skip();
    const char c = peek();
    if (c == '{') {
      ++p_;
      std::set<std::string> keys;
      for (;;) {
        skip();
        if (peek() == '}') {
          ++p_;
          return std::nullopt;
        }
        auto key = string();
        if (!key) return Fail(key.error());
        if (!keys.insert(*key).second) return Fail("duplicate key `" + *key + "`");
        skip();
        if (peek() != '=') return Fail("expected \"=\" in the property list");
        ++p_;
        auto v = value(nullptr, depth + 1);
        if (!v) return v;
        skip();
        if (peek() != ';') return Fail("expected \";\" in the property list");
        ++p_;
        if (top != nullptr) top->entries.emplace_back(std::move(*key), std::move(*v));
      }
    }
    if (c == '(') {
      ++p_;
      skip();
      if (peek() == ')') {
        ++p_;
        return std::nullopt;
      }
      for (;;) {
        auto v = value(nullptr, depth + 1);
        if (!v) return v;
        skip();
        if (peek() == ',') {
          ++p_;
          skip();
          if (peek() == ')') {
            ++p_;
            return std::nullopt;
          }
          continue;
        }
        if (peek() == ')') {
          ++p_;
          return std::nullopt;
        }
        return Fail("expected \",\" or \")\" in the property list");
      }
    }
    if (c == '<') {
      const std::size_t end = s_.find('>', p_);
      if (end == std::string_view::npos) return Fail("unterminated data in the property list");
      for (std::size_t i = p_ + 1; i < end; ++i) {
        const char h = s_[i];
        const bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
        if (!hex && !is_space(h)) return Fail("invalid data in the property list");
      }
      p_ = end + 1;
      return std::nullopt;
    }
    auto s = string();
    if (!s) return Fail(s.error());
    return std::optional<std::string>(std::move(*s));
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

std::expected<PlistDict, std::string> read_plist_dict(std::string_view bytes) {
  if (bytes.size() > 0xffffffffu) return Fail("the property list is too large");
  if (bytes.starts_with("bplist")) {
    if (binary_strings_hold_nul(bytes)) return Fail("a text in the property list holds a NUL character");
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    return walk(root);
  }
  std::size_t first = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) first = 3;
  while (first < bytes.size() && is_space(bytes[first])) ++first;
  if (first < bytes.size() && bytes[first] == '<') {
    if (auto scanned = scan_xml(bytes); !scanned) return Fail(scanned.error());
    plist_t root = nullptr;
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    return walk(root);
  }
  return TextReader(bytes.substr(first)).read();
}

}  // namespace tolvaran::updater
