#include "tolvaran/model/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tolvaran/base/panic.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::json {

std::string Error::text() const {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// ---- Value ----

Value::Value(const Value& o)
    : type_(o.type_), bool_(o.bool_), big_(o.big_), wide_(o.wide_), int_(o.int_), uint_(o.uint_), float_(o.float_),
      string_(o.string_), items_(o.items_), pos_(o.pos_) {
  members_.reserve(o.members_.size());
  for (const Member& m : o.members_) {
    members_.push_back(Member{m.key, m.key_pos, std::make_unique<Value>(*m.value)});
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value Value::make_null(Pos p) {
  Value v;
  v.pos_ = p;
  return v;
}
Value Value::make_bool(bool b, Pos p) {
  Value v;
  v.type_ = Type::boolean;
  v.bool_ = b;
  v.pos_ = p;
  return v;
}
Value Value::make_int(std::int64_t i, Pos p) {
  Value v;
  v.type_ = Type::integer;
  v.int_ = i;
  v.pos_ = p;
  return v;
}
Value Value::make_uint(std::uint64_t u, Pos p) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return make_int(static_cast<std::int64_t>(u), p);
  }
  Value v;
  v.type_ = Type::integer;
  v.big_ = true;
  v.uint_ = u;
  v.pos_ = p;
  return v;
}
Value Value::make_float(double f, Pos p) {
  Value v;
  v.type_ = Type::floating;
  v.float_ = f;
  v.pos_ = p;
  return v;
}
Value Value::make_wide_integer(double f, std::string text, Pos p) {
  Value v = make_float(f, p);
  v.wide_ = true;
  v.string_ = std::move(text);
  return v;
}
Value Value::make_string(std::string s, Pos p) {
  Value v;
  v.type_ = Type::string;
  v.string_ = std::move(s);
  v.pos_ = p;
  return v;
}
Value Value::make_array(Pos p) {
  Value v;
  v.type_ = Type::array;
  v.pos_ = p;
  return v;
}
Value Value::make_object(Pos p) {
  Value v;
  v.type_ = Type::object;
  v.pos_ = p;
  return v;
}

double Value::as_f64() const {
  switch (type_) {
    case Type::floating:
      return float_;
    case Type::integer:
      return big_ ? static_cast<double>(uint_) : static_cast<double>(int_);
    default:
      return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return m.value.get();
  }
  return nullptr;
}

namespace {

// The Debug form of a string in a type error: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char& byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    utf8::append_escaped(out, c, U'"', [](char32_t b) { return b < 0x20 || b == 0x7f; }, std::string_view(&byte, 1));
  }
  out += '"';
  return out;
}

}  // namespace

std::string Value::describe() const {
  switch (type_) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", bool_ ? "true" : "false");
    case Type::integer:
      return big_ ? fmt::format("integer `{}`", uint_) : fmt::format("integer `{}`", int_);
    case Type::floating: {
      if (wide_) return fmt::format("integer `{}`", string_);
      // Named the way a person reads it: never with an exponent (1e20 reads as 100000000000000000000.0).
      std::string t = format_f64_plain(float_);
      if (!std::isfinite(float_)) t = std::isnan(float_) ? "NaN" : (float_ > 0 ? "inf" : "-inf");
      return fmt::format("floating point `{}`", t);
    }
    case Type::string: return "string " + debug_quoted(string_);
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return "value";
}

// ---- parsing ----

namespace {

// Counts lines and columns as the JSON lexer pulls characters, so every value can carry the
// place where it was read.
struct Cursor {
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t offset = 0;
  // The place before the last character taken, for tokens the lexer ends by reading one past.
  std::size_t prev_line = 1;
  std::size_t prev_column = 0;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (c_ != nullptr) {
      c_->prev_line = c_->line;
      c_->prev_column = c_->column;
      if (*p_ == '\n') {
        ++c_->line;
        c_->column = 0;
      } else {
        ++c_->column;
      }
      ++c_->offset;
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::string_view text, const Cursor& cursor, std::size_t max_depth)
      : text_(text), cursor_(cursor), max_depth_(max_depth) {}

  bool null() override { return put(Value::make_null(here())); }
  bool boolean(bool b) override { return put(Value::make_bool(b, here())); }
  bool number_integer(number_integer_t i) override { return put(Value::make_int(i, number_end())); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value::make_uint(u, number_end())); }
  bool number_float(number_float_t f, const string_t& text) override {
    // The library reads a whole number too wide for 64 bits as a float; keep its digits, so an
    // integer field names the number the text holds, not the nearest double.
    if (text.find_first_of(".eE") == string_t::npos) return put(Value::make_wide_integer(f, text, number_end()));
    return put(Value::make_float(f, number_end()));
  }
  bool string(string_t& s) override { return put(Value::make_string(std::move(s), here())); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::make_object(here())); }
  bool key(string_t& k) override {
    keys_.push_back({std::move(k), here()});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::make_array(here())); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    message_ = ex.what();  // worded by syntax_message() once the place is known
    return false;
  }

  std::optional<Value>& result() { return result_; }
  const std::string& message() const { return message_; }
  std::size_t error_position() const { return error_position_; }
  bool too_deep() const { return too_deep_; }

 private:
  Pos here() const { return Pos{cursor_.line, std::max<std::size_t>(cursor_.column, 1)}; }

  // The lexer knows a number has ended only once it has read the character after it; the
  // number's place is its last character, so step back over that one unless the text ended.
  Pos number_end() const {
    const std::size_t off = cursor_.offset;
    if (off > 0 && off <= text_.size()) {
      const char c = text_[off - 1];
      const bool part_of_number = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!part_of_number) return Pos{cursor_.prev_line, std::max<std::size_t>(cursor_.prev_column, 1)};
    }
    return here();
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
      top.items().push_back(std::move(v));
    } else {
      auto [k, kp] = std::move(keys_.back());
      keys_.pop_back();
      top.members().push_back(Member{std::move(k), kp, std::make_unique<Value>(std::move(v))});
    }
    return true;
  }

  bool open(Value v) {
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      message_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }

  std::string_view text_;
  const Cursor& cursor_;
  std::size_t max_depth_;
  std::vector<Value> stack_;
  std::vector<std::pair<std::string, Pos>> keys_;
  std::optional<Value> result_;
  std::string message_;
  std::size_t error_position_ = 0;
  bool too_deep_ = false;
};

// The library's wording of a syntax error turned into the reader's own sentence. The library
// names the token it did not expect and echoes what it had read; the sentence names what was
// expected instead and never repeats the document's text (it may hold a key or a code).
// `at_end` tells whether the text really ended there; the library also stops at a NUL byte.
std::string syntax_message(std::string what, bool at_end) {
  if (what.find("number overflow") != std::string::npos) return "number out of range";
  // Drop "[json.exception.parse_error.101] parse error at line 1, column 2: "; the place is
  // added from our own count.
  if (what.starts_with("[json.exception.")) {
    const auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
  }
  // "syntax error while parsing <context> - <detail>"
  constexpr std::string_view lead = "syntax error while parsing ";
  const auto dash = what.find(" - ");
  if (!what.starts_with(lead) || dash == std::string::npos) return what;
  const std::string context = what.substr(lead.size(), dash - lead.size());
  std::string detail = what.substr(dash + 3);

  if (detail.ends_with("; expected end of input")) return "trailing characters";
  if (const auto read = detail.find("; last read:"); read != std::string::npos) {
    // An error of the lexer inside one token.
    detail.resize(read);
    if (detail.starts_with("invalid literal")) return "expected ident";
    if (detail.starts_with("invalid number")) return "invalid number";
    if (detail == "invalid string: missing closing quote") return "EOF while parsing a string";
    if (detail.starts_with("invalid string: control character")) {
      return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (detail.starts_with("invalid string: ill-formed UTF-8")) return "invalid unicode code point";
    if (detail.starts_with("invalid string")) return "invalid escape";
    return detail;
  }
  if (detail.starts_with("unexpected end of input") && at_end) {
    if (context.starts_with("object")) return "EOF while parsing an object";
    if (context == "array") return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (detail.starts_with("unexpected")) {
    if (context == "array") return "expected `,` or `]`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "object key") return "key must be a string";
    if (context == "object separator") return "expected `:`";
    return "expected value";
  }
  return what;
}

Pos pos_of_offset(std::string_view text, std::size_t offset) {
  Pos p{1, 0};
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  if (p.column == 0) p.column = 1;
  return p;
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // Most texts are well formed: the scanner builds their tree at once. It stops at anything it
  // is not sure of, and the library's reading then gives the same tree or names the fault.
  {
    Scanner s(text, options.max_depth);
    Value v;
    if (s.value(v) && s.at_end()) return v;
  }
  return detail::library_parse(text, options);
}

Result<Value> detail::library_parse(std::string_view text, const ParseOptions& options) {
  // The library takes a leading 0xEF for the start of a byte-order mark: it skips a whole one
  // silently and names a cut one in its own words. No JSON value starts with that byte, so a
  // strict reader refuses either here.
  if (text.starts_with('\xEF')) {
    if (options.refuse_bom && text.starts_with("\xEF\xBB\xBF")) {
      return std::unexpected(Error{"a byte-order mark is not allowed", Pos{1, 1}});
    }
    return std::unexpected(Error{"expected value", Pos{1, 1}});
  }
  Cursor cursor;
  Builder builder(text, cursor, options.max_depth);
  bool ok = false;
  try {
    CountingIterator first(text.data(), &cursor);
    CountingIterator last(text.data() + text.size(), nullptr);
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what(), Pos{cursor.line, std::max<std::size_t>(cursor.column, 1)}});
  }
  if (!ok || !builder.result()) {
    if (builder.too_deep()) {
      return std::unexpected(Error{builder.message(), Pos{cursor.line, std::max<std::size_t>(cursor.column, 1)}});
    }
    // The library counts the end of the text as one character read past it.
    const bool at_end = builder.error_position() > text.size();
    std::string msg = builder.message().empty() ? "expected value" : syntax_message(builder.message(), at_end);
    return std::unexpected(Error{msg, pos_of_offset(text, builder.error_position())});
  }
  // The library takes a NUL byte for the end of the text; anything from there on is still text
  // after the document (a NUL inside a string was already refused).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{"trailing characters", pos_of_offset(text, nul + 1)});
  }
  return std::move(*builder.result());
}

// ---- error sentences ----

Error invalid_type(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", got.describe(), expected), got.pos()};
}

Error invalid_value(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", got.describe(), expected), got.pos()};
}

Error invalid_length(std::size_t len, std::string_view expected, Pos pos) {
  return Error{fmt::format("invalid length {}, expected {}", len, expected), pos};
}

Error duplicate_field(std::string_view key, Pos pos) {
  return Error{fmt::format("duplicate field `{}`", key), pos};
}

Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key), {}}; }

Result<Value> keyed_by_position(const Value& array, std::span<const std::string_view> keys, std::string_view name) {
  if (array.items().size() != keys.size()) {
    return std::unexpected(invalid_length(array.items().size(), fmt::format("{} with {} elements", name, keys.size()), array.pos()));
  }
  Value object = Value::make_object(array.pos());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value& item = array.items()[i];
    object.members().push_back(Member{std::string(keys[i]), item.pos(), std::make_unique<Value>(item)});
  }
  return object;
}

namespace {
std::string one_of(std::span<const std::string_view> expected) {
  if (expected.empty()) return "there are no variants";
  if (expected.size() == 1) return fmt::format("expected `{}`", expected[0]);
  if (expected.size() == 2) return fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}
}  // namespace

Error unknown_field(std::string_view key, std::span<const std::string_view> expected, Pos pos) {
  if (expected.empty()) return Error{fmt::format("unknown field `{}`, there are no fields", key), pos};
  return Error{fmt::format("unknown field `{}`, {}", key, one_of(expected)), pos};
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> expected, Pos pos) {
  return Error{fmt::format("unknown variant `{}`, {}", word, one_of(expected)), pos};
}

Error unknown_variant(std::string_view word, std::initializer_list<std::string_view> expected, Pos pos) {
  return unknown_variant(word, std::span<const std::string_view>(expected.begin(), expected.size()), pos);
}

Error custom(std::string message, Pos pos) { return Error{std::move(message), pos}; }

// ---- decoding ----

std::optional<Error> decode(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

std::optional<Error> decode(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_f64();
  return std::nullopt;
}

std::optional<Error> decode(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return std::nullopt;
}

std::optional<Error> decode(const Value& v, Value& out) {
  out = v;
  return std::nullopt;
}

std::optional<Error> decode_signed(const Value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                                   std::string_view name) {
  if (v.is_wide_integer()) return invalid_value(v, name);
  if (!v.is_integer()) return invalid_type(v, name);
  if (v.is_big() || v.as_i64() < lo || v.as_i64() > hi) return invalid_value(v, name);
  out = v.as_i64();
  return std::nullopt;
}

std::optional<Error> decode_unsigned(const Value& v, std::uint64_t& out, std::uint64_t hi, std::string_view name) {
  if (v.is_wide_integer()) return invalid_value(v, name);
  if (!v.is_integer()) return invalid_type(v, name);
  if ((!v.is_big() && v.as_i64() < 0) || v.as_u64() > hi) return invalid_value(v, name);
  out = v.as_u64();
  return std::nullopt;
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Value& v, std::string_view expecting) {
  if (v.is_object()) {
    object_ = &v;
  } else {
    error_ = invalid_type(v, expecting);
  }
}

const Value* ObjectReader::lookup(std::string_view key, bool last) {
  if (object_ == nullptr) return nullptr;
  const Member* first = nullptr;
  const Member* latest = nullptr;
  for (const Member& m : object_->members()) {
    if (m.key != key) continue;
    if (first == nullptr) {
      first = &m;
    } else if (!last) {
      // Refused at the second key; the first value is still handed back, so that a fault in it
      // (which a streaming reader meets first) is the one reported.
      fail(duplicate_field(key, m.key_pos));
      return first->value.get();
    }
    latest = &m;
  }
  if (latest == nullptr) return nullptr;
  return (last ? latest : first)->value.get();
}

const Value* ObjectReader::get(std::string_view key) { return lookup(key, false); }
const Value* ObjectReader::get_last(std::string_view key) { return lookup(key, true); }

void ObjectReader::deny_unknown(std::span<const std::string_view> allowed) {
  if (object_ == nullptr) return;
  for (const Member& m : object_->members()) {
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) {
      fail(unknown_field(m.key, allowed, m.key_pos));
      return;
    }
  }
}

namespace {
bool earlier(const Pos& a, const Pos& b) {
  if (!a.known()) return false;
  if (!b.known()) return true;
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}
}  // namespace

void ObjectReader::fail(Error e) {
  // A streaming reader stops at the first fault in the text; keep the one placed earliest.
  if (!error_ || earlier(e.pos, error_->pos)) error_ = std::move(e);
}

const Value* ObjectReader::first(std::string_view key) const {
  return object_ != nullptr ? object_->find(key) : nullptr;
}

namespace {
thread_local DroppedMembers* dropped_members_scope = nullptr;
}  // namespace

DroppedMembers::DroppedMembers() : outer_(dropped_members_scope) { dropped_members_scope = this; }
DroppedMembers::~DroppedMembers() { dropped_members_scope = outer_; }
DroppedMembers* DroppedMembers::active() { return dropped_members_scope; }

DroppedMembers::Step::Step(std::string_view key) : scope_(dropped_members_scope) {
  if (scope_ != nullptr) scope_->path_.push_back(key);
}

DroppedMembers::Step::~Step() {
  if (scope_ != nullptr) scope_->path_.pop_back();
}

void DroppedMembers::Step::read() {
  if (scope_ == nullptr) return;
  std::string path;
  for (const std::string_view key : scope_->path_) {
    if (!path.empty()) path += '/';
    path += key;
  }
  const auto at = std::lower_bound(scope_->read_.begin(), scope_->read_.end(), path);
  if (at == scope_->read_.end() || *at != path) scope_->read_.insert(at, std::move(path));
}

std::optional<Error> ObjectReader::finish() const {
  if (error_) return error_;
  return missing_;
}

// ---- writing ----

namespace {

// Splits x (finite, non-zero) into its shortest round-trip digits and the decimal exponent of
// the first digit's place plus one, so that x = 0.DIGITS × 10^point.
void shortest_digits(double x, std::string& digits, int& point) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp + 1;
}

}  // namespace

std::string format_f64(double x) {
  if (!std::isfinite(x)) return "null";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int kk = 0;
  shortest_digits(x, digits, kk);
  const int length = static_cast<int>(digits.size());
  std::string out = std::signbit(x) ? "-" : "";
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string format_f64_plain(double x) {
  if (!std::isfinite(x)) return "null";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int kk = 0;
  shortest_digits(x, digits, kk);
  const int length = static_cast<int>(digits.size());
  std::string out = std::signbit(x) ? "-" : "";
  if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  }
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8: bytes that are not (a name read from a device, a cut answer) are
      // written as U+FFFD, so every reader, ours and the sink's, can read the record back.
      const std::size_t n = utf8::valid_length(s, i);
      if (n == 0) {
        std::size_t at = i;
        utf8::next(s, at);
        out += utf8::replacement_text;
        i = at;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Level{true});
  return *this;
}

// Writing a key or closing a container that is not open is a fault in the calling code, not in
// any data: stop at once rather than write a broken document or touch memory that is not there.
void Writer::expect_open(bool object) const {
  if (stack_.empty() || stack_.back().object != object || (object && after_key_)) {
    panic(fmt::format("json::Writer: {} without an open {}", object ? "a key or end_object" : "end_array",
                      object ? "object" : "array"));
  }
}

Writer& Writer::end_object() {
  expect_open(true);
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::end_array() {
  expect_open(false);
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  expect_open(true);
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (pretty_) newline_indent();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  before_value();
  out_ += fmt::format("{}", i);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_ += fmt::format("{}", u);
  return *this;
}

Writer& Writer::number(double x) {
  before_value();
  out_ += format_f64(x);
  return *this;
}

Writer& Writer::number_plain(double x) {
  before_value();
  out_ += format_f64_plain(x);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::null: return null();
    case Type::boolean: return boolean(v.as_bool());
    case Type::integer: return v.is_big() ? unsigned_integer(v.as_u64()) : integer(v.as_i64());
    case Type::floating: return v.is_wide_integer() ? raw(v.integer_text()) : number(v.as_f64());
    case Type::string: return string(v.as_string());
    case Type::array:
      begin_array();
      for (const Value& x : v.items()) value(x);
      return end_array();
    case Type::object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(*m.value);
      }
      return end_object();
  }
  return *this;
}

}  // namespace tolvaran::json
