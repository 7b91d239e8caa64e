// The one strict JSON reader and the one ordered JSON writer of the system.
//
// Reading is two steps: `parse` turns text into a `Value` tree that keeps every member of an
// object in document order (repeated keys included), tells integers from floats by their text,
// and remembers where each value stood; records then read their fields from it with
// `ObjectReader` and the `decode` overloads, which produce the error sentences every reader
// shares ("duplicate field `k`", "missing field `k`", "unknown variant `x`, expected …",
// "invalid type: floating point `60.0`, expected i64").
//
// Writing goes through `Writer`, which puts keys in the order they are given, writes floats as
// their shortest round-trip text (with ".0" when whole) and NaN and infinities as null.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvaran/base/expected.hpp"

namespace tolvaran::json {

// A place in the text, both counted from 1; 0 means unknown.
struct Pos {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct Error {
  std::string message;  // the sentence itself, as the readers name it
  Pos pos;              // where, for syntax and type errors; unknown otherwise

  // The message, followed by " at line L column C" when the place is known.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Type { null, boolean, integer, floating, string, array, object };

class Value;

struct Member {
  std::string key;
  Pos key_pos;
  std::unique_ptr<Value> value;  // never null
};

class Value {
 public:
  Value() = default;
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  static Value make_null(Pos p = {});
  static Value make_bool(bool b, Pos p = {});
  static Value make_int(std::int64_t i, Pos p = {});
  static Value make_uint(std::uint64_t u, Pos p = {});
  static Value make_float(double f, Pos p = {});
  // A whole number beyond the 64-bit ranges, such as 18446744073709551616: a float field takes
  // the nearest double, an integer field names it as `text` stands, and the writer writes `text`.
  static Value make_wide_integer(double f, std::string text, Pos p = {});
  static Value make_string(std::string s, Pos p = {});
  static Value make_array(Pos p = {});
  static Value make_object(Pos p = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::null; }
  bool is_bool() const { return type_ == Type::boolean; }
  bool is_integer() const { return type_ == Type::integer; }
  bool is_float() const { return type_ == Type::floating; }
  bool is_number() const { return type_ == Type::integer || type_ == Type::floating; }
  // A floating value that the text wrote as a whole number too wide for 64 bits.
  bool is_wide_integer() const { return wide_; }
  bool is_string() const { return type_ == Type::string; }
  bool is_array() const { return type_ == Type::array; }
  bool is_object() const { return type_ == Type::object; }

  // Unchecked access: the caller has looked at type() first.
  bool as_bool() const { return bool_; }
  // An integer that fits a signed 64-bit value.
  bool fits_i64() const { return type_ == Type::integer && !big_; }
  std::int64_t as_i64() const { return int_; }
  // An integer above the signed 64-bit range (only positive ones can be).
  bool is_big() const { return big_; }
  std::uint64_t as_u64() const { return big_ ? uint_ : static_cast<std::uint64_t>(int_); }
  double as_f64() const;  // any number
  const std::string& as_string() const { return string_; }
  // The digits of a wide integer as the text held them.
  const std::string& integer_text() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The first member named `key`, or null.
  const Value* find(std::string_view key) const;

  Pos pos() const { return pos_; }

  // How an unexpected value is named in a type error: "null", "boolean `true`",
  // "integer `5`", "floating point `60.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;

 private:
  Type type_ = Type::null;
  bool bool_ = false;
  bool big_ = false;
  bool wide_ = false;  // string_ holds the digits
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0.0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Pos pos_;
};

struct ParseOptions {
  bool refuse_bom = false;  // a leading byte-order mark is otherwise a syntax error too
  std::size_t max_depth = 128;
};

// Parses one whole JSON document; text after it (other than white space) is refused.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---- error sentences shared by every reader ----

Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value(const Value& got, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected, Pos pos = {});
Error duplicate_field(std::string_view key, Pos pos = {});
Error missing_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected, Pos pos = {});
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view word, std::span<const std::string_view> expected, Pos pos = {});
Error unknown_variant(std::string_view word, std::initializer_list<std::string_view> expected, Pos pos = {});
Error custom(std::string message, Pos pos = {});

// ---- decoding values into C++ types ----

template <class T>
concept Record = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<Result<T>>;
};

std::optional<Error> decode(const Value& v, bool& out);
std::optional<Error> decode(const Value& v, double& out);  // integers are taken as floats
std::optional<Error> decode(const Value& v, std::string& out);
std::optional<Error> decode(const Value& v, Value& out);  // any value, kept as it is

// Integers in range only: a float is a type error even when whole, a value outside the
// range is "invalid value: integer `-1`, expected u32", and so is a wide integer
// ("invalid value: integer `18446744073709551616`, expected u64").
std::optional<Error> decode_signed(const Value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                                   std::string_view name);
std::optional<Error> decode_unsigned(const Value& v, std::uint64_t& out, std::uint64_t hi,
                                     std::string_view name);

template <std::integral T>
  requires(!std::same_as<T, bool>)
std::optional<Error> decode(const Value& v, T& out) {
  constexpr std::string_view name = [] {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return std::string_view("i8");
      else if constexpr (sizeof(T) == 2) return std::string_view("i16");
      else if constexpr (sizeof(T) == 4) return std::string_view("i32");
      else return std::string_view("i64");
    } else {
      if constexpr (sizeof(T) == 1) return std::string_view("u8");
      else if constexpr (sizeof(T) == 2) return std::string_view("u16");
      else if constexpr (sizeof(T) == 4) return std::string_view("u32");
      else return std::string_view("u64");
    }
  }();
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x = 0;
    if (auto e = decode_signed(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name)) return e;
    out = static_cast<T>(x);
  } else {
    std::uint64_t x = 0;
    if (auto e = decode_unsigned(v, x, std::numeric_limits<T>::max(), name)) return e;
    out = static_cast<T>(x);
  }
  return std::nullopt;
}

template <Record T>
std::optional<Error> decode(const Value& v, T& out) {
  auto r = T::from_json(v);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

template <class T>
std::optional<Error> decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto e = decode(v, inner)) return e;
  out = std::move(inner);
  return std::nullopt;
}

template <class T>
std::optional<Error> decode(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> result;
  result.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T x{};
    if (auto e = decode(item, x)) return e;
    result.push_back(std::move(x));
  }
  out = std::move(result);
  return std::nullopt;
}

// A map whose repeated keys keep the later value.
template <class T>
std::optional<Error> decode(const Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, T> result;
  for (const Member& m : v.members()) {
    T x{};
    if (auto e = decode(*m.value, x)) return e;
    result.insert_or_assign(m.key, std::move(x));
  }
  out = std::move(result);
  return std::nullopt;
}

// Reads the fields of one JSON object into a record. Each call looks a key up; the first
// failure is kept, later calls still run but cannot replace an earlier-placed error. A missing
// required field is reported only when nothing else was wrong, as a streaming reader would.
class ObjectReader {
 public:
  // `expecting` names the record in a type error, such as "struct Stats".
  ObjectReader(const Value& v, std::string_view expecting);

  bool is_object() const { return object_ != nullptr; }

  // The value of `key`, or null when absent; a key given twice is refused (its first value is
  // still returned, so a fault placed in it is reported first).
  const Value* get(std::string_view key);
  // The last value of `key`, or null when absent: for records where the later value wins.
  const Value* get_last(std::string_view key);

  template <class T>
  void required(std::string_view key, T& out) {
    const Value* v = get(key);
    if (v == nullptr) {
      if (!missing_) missing_ = missing_field(key);
      return;
    }
    if (auto e = decode(*v, out)) fail(std::move(*e));
  }

  // Absent and null both leave `out` empty.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    out.reset();
    const Value* v = get(key);
    if (v == nullptr) return;
    if (auto e = decode(*v, out)) fail(std::move(*e));
  }

  // Absent leaves `out` as it is (its default).
  template <class T>
  void defaulted(std::string_view key, T& out) {
    const Value* v = get(key);
    if (v == nullptr) return;
    if (auto e = decode(*v, out)) fail(std::move(*e));
  }

  // A member that does not read is dropped instead of failing the record (see `DroppedMembers`).
  void drop_bad_members() { drop_bad_members_ = true; }
  bool drops_bad_members() const { return drop_bad_members_; }
  // The first value of `key`, or null: no refusal of a repeated key.
  const Value* first(std::string_view key) const;

  // A required key whose absence is not an error of its own yet (the caller decides).
  void note_missing(std::string_view key) {
    if (!missing_) missing_ = missing_field(key);
  }

  // Refuses any key outside `allowed` with "unknown field `k`, expected …".
  void deny_unknown(std::span<const std::string_view> allowed);

  void fail(Error e);
  bool ok() const { return !error_ && !missing_; }
  // The error to report, if any.
  std::optional<Error> finish() const;

 private:
  const Value* lookup(std::string_view key, bool last);

  const Value* object_ = nullptr;
  std::optional<Error> error_;
  std::optional<Error> missing_;
  bool drop_bad_members_ = false;
};

// A reader that must take whatever another version of the writer left asks for it with this
// scope: while one lives on the calling thread, a record whose field list says
// `.drops_bad_members_on_request()` reads each key it lists on its own. A key that is absent, or
// whose value does not read (a wrong type, a word outside its table, a null where the member is
// no optional, a nested record that refuses), leaves the member at its start value instead of
// failing the record; a key given twice takes its first value; in a list, an item that does not
// read stands as a fresh item in its place. Records without that mark keep their own rules, so
// a strict part fails whole and is dropped from the lenient record around it.
//
// The scope also notes each key whose value read, as its path of keys from the outermost record
// ("upload/queue_len"), so that a reader can tell a member that stood in the text from one left
// at its start value. Scopes do not nest: an inner one takes over until it ends.
class DroppedMembers {
 public:
  DroppedMembers();
  ~DroppedMembers();
  DroppedMembers(const DroppedMembers&) = delete;
  DroppedMembers& operator=(const DroppedMembers&) = delete;

  static DroppedMembers* active();

  // The paths of the keys that read, each once, sorted.
  const std::vector<std::string>& read_keys() const { return read_; }
  std::vector<std::string> take_read_keys() { return std::move(read_); }

  // While one lives, the keys read are under `key` (the reader's own bookkeeping).
  class Step {
   public:
    explicit Step(std::string_view key);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    // The key at this step read.
    void read();

   private:
    DroppedMembers* scope_;
  };

 private:
  DroppedMembers* outer_;
  std::vector<std::string_view> path_;
  std::vector<std::string> read_;
};

// Parses `text` and decodes it as T (json_scan.hpp): a record whose `from_json` only reads its
// field list is read straight from the text, with the same record or the same error as below.
template <class T>
Result<T> read(std::string_view text, const ParseOptions& options = {});
// The same into a fresh record in place (a list's new last item, say); an error leaves `out`
// of no use.
template <class T>
std::optional<Error> read_into(std::string_view text, T& out, const ParseOptions& options = {});

// ---- enumeration words ----

// The words of an enumeration whose values are 0, 1, 2, …: one table gives the word of a value,
// the value of a word, and the reader's sentences. An enumeration joins the JSON layer by a free
// `json_words(E)` found beside it, returning its table:
//
//   enum class Scope : std::uint8_t { full, split };
//   inline constexpr json::Words<Scope, 2> scope_words{{"full", "split"}};
//   constexpr const auto& json_words(Scope) { return scope_words; }
template <class E, std::size_t N>
struct Words {
  std::array<std::string_view, N> words;
  // How a value that is not a string is named in the type error.
  std::string_view expecting = "string or map";

  constexpr std::string_view word(E e) const {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? words[i] : std::string_view();
  }
  // Exact, case-sensitive.
  constexpr std::optional<E> from_word(std::string_view w) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (words[i] == w) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  // A string holding one of the words; another word is "unknown variant `x`, expected …".
  std::optional<Error> decode(const Value& v, E& out) const {
    if (!v.is_string()) return invalid_type(v, expecting);
    auto e = from_word(v.as_string());
    if (!e) return unknown_variant(v.as_string(), std::span<const std::string_view>(words), v.pos());
    out = *e;
    return std::nullopt;
  }
};

template <class E>
concept HasWords = requires(E e) {
  { json_words(e).word(e) } -> std::same_as<std::string_view>;
};

template <HasWords E>
std::optional<Error> decode(const Value& v, E& out) {
  return json_words(E{}).decode(v, out);
}

// A word of an enumeration's table, or any other word kept as it is. For a member whose writer
// may be older or newer than its reader, where a word the reader does not know must pass
// through unchanged instead of refusing the whole record. Compared with a value of E, a word
// outside the table equals none. The default holds the empty word.
template <HasWords E>
class OpenWord {
 public:
  using word_type = E;

  OpenWord() = default;
  OpenWord(E e) : known_(e) {}  // NOLINT(google-explicit-constructor): a known word stands for its value
  explicit OpenWord(std::string_view word) : known_(json_words(E{}).from_word(word)) {
    if (!known_) other_ = std::string(word);
  }

  // The value, when the word is in the table.
  std::optional<E> known() const { return known_; }
  std::string_view word() const { return known_ ? json_words(E{}).word(*known_) : std::string_view(other_); }
  bool operator==(E e) const { return known_ == e; }
  // By the word as written, known or not.
  bool operator==(std::string_view w) const { return word() == w; }
  friend bool operator==(const OpenWord&, const OpenWord&) = default;

  // A string, whatever word it holds.
  static Result<OpenWord> from_json(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return OpenWord(v.as_string());
  }
  template <class W>
  void write_json(W& w) const {
    w.string(word());
  }

 private:
  std::optional<E> known_;
  std::string other_;
};

// ---- writing ----

// The shortest text that reads back as the same double, with ".0" when whole, and an exponent
// only beyond 16 integer digits or below 1e-5 ("1e16", "1.5e-7"); NaN and infinities give "null".
std::string format_f64(double x);
// The same value with no exponent ever ("10000000000000000.0", "0.00000015").
std::string format_f64_plain(double x);

// Appends `s` as a JSON string: quotes, backslashes and control characters escaped, every
// other character written as it is, and bytes that are not UTF-8 written as U+FFFD.
void append_escaped(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& number(double x);        // format_f64
  Writer& number_plain(double x);  // format_f64_plain
  Writer& string(std::string_view s);
  // Inserts an already written JSON value as it is.
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  // Typed values: integers as integers, floating point through number(), optional as null,
  // enumerations with a `json_words` table as their word, records with a field list as objects,
  // maps with string keys as objects, other ranges as arrays; any other type through its
  // `write_json(Writer&)` member or a free `write_json(Writer&, const T&)`.
  template <class T>
  Writer& put(const T& v) {
    if constexpr (std::same_as<T, bool>) return boolean(v);
    else if constexpr (HasWords<T>) return string(json_words(T{}).word(v));
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return integer(v);
    else if constexpr (std::is_integral_v<T>) return unsigned_integer(v);
    else if constexpr (std::is_floating_point_v<T>) return number(static_cast<double>(v));
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return string(std::string_view(v));
    else if constexpr (std::same_as<T, Value>) return value(v);
    else if constexpr (requires { v.has_value(); *v; }) {
      if (!v.has_value()) return null();
      return put(*v);
    } else if constexpr (requires { v.write_json(*this); }) {
      v.write_json(*this);
      return *this;
    } else if constexpr (requires { write_json(*this, v); }) {
      write_json(*this, v);
      return *this;
    } else if constexpr (requires { T::json_fields(); }) {
      write_record(*this, v);
      return *this;
    } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
      static_assert(std::is_convertible_v<const typename T::key_type&, std::string_view>, "map keys must be strings");
      begin_object();
      for (const auto& [k, x] : v) field(k, x);
      return end_object();
    } else if constexpr (requires { v.begin(); v.end(); }) {
      begin_array();
      for (const auto& x : v) put(x);
      return end_array();
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }

  // key then value; an empty optional is written as null.
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return put(v);
  }
  // key then value, or nothing at all when the optional is empty.
  template <class T>
  Writer& field_if(std::string_view k, const std::optional<T>& v) {
    if (v.has_value()) field(k, *v);
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void expect_open(bool object) const;

  bool pretty_;
  std::string out_;
  struct Level {
    bool object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// ---- records declared by one field list ----
//
// A record lists its keys once, in the order they are written, and both directions walk that
// list: the writer puts the keys in that order, the reader looks each key up in that order (so
// of several missing required keys the first in the list is named) and keeps ObjectReader's
// sentences. The policy of each key says how an absent value is written and how a missing or
// null key reads:
//
//   field(k, &T::m)            always written; missing is "missing field `k`"
//   null_if_none(k, &T::m)     an empty optional is written as null; missing or null reads empty
//   omit_if_none(k, &T::m)     an empty optional is left out; missing or null reads empty
//   defaulted(k, &T::m)        always written; missing keeps the default, null is a type error
//   omit_if_default(k, &T::m)  left out when equal to its default (false, empty list or map);
//                              missing keeps the default, null is a type error unless
//                              `.null_as_default()` is added
//   flatten(&T::m)             the member's own keys stand in this object
//
// A key whose value is written in a form of its own (a phrase for a word, a text made one line)
// takes `.write_with(fn)`, where fn gets the writer after the key and the member's value; the
// policy still decides first whether the key is written at all.
// A record that refuses keys it does not list adds `.deny_unknown()` after `fields(…)`.
// A key whose reading is lenient in a way of its own takes `.read_with(fn)`, where fn gets the
// value (null when the key is missing) and may return an error; a key whose repetition keeps the
// last value instead of being refused takes `.last_key_wins()`. A record declares
//
//   static constexpr auto json_fields() {
//     return json::fields<T>("struct T", json::field("a", &T::a), json::omit_if_none("b", &T::b));
//   }
//
// and may add `static std::optional<json::Error> json_check(const T&)` for a check across keys,
// run when every key has read. `Writer::put` writes such a record, `decode` and `read` read it;
// `from_json` is `json::read_record<T>(v)`. A record that has such a `from_json` and nothing
// else says `static constexpr bool json_from_fields = true;`, so `read` may take it straight
// from the text through the same list.

enum class Absent : std::uint8_t { write, write_null, omit, omit_default };
enum class Missing : std::uint8_t { required, empty, keep, keep_or_null };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Absent absent;
  Missing missing;
  std::optional<Error> (*reader)(const Value*, M&) = nullptr;
  bool last_wins = false;
  void (*writer)(Writer&, const M&) = nullptr;

  constexpr Field null_as_default() const {
    Field f = *this;
    f.missing = Missing::keep_or_null;
    return f;
  }
  // A key given more than once keeps its last value instead of being refused.
  constexpr Field last_key_wins() const {
    Field f = *this;
    f.last_wins = true;
    return f;
  }
  constexpr Field read_with(std::optional<Error> (*fn)(const Value*, M&)) const {
    Field f = *this;
    f.reader = fn;
    return f;
  }
  constexpr Field write_with(void (*fn)(Writer&, const M&)) const {
    Field f = *this;
    f.writer = fn;
    return f;
  }
};

template <class R, class M>
struct Flatten {
  M R::*member;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*m) {
  return {key, m, Absent::write, Missing::required};
}
template <class R, class M>
constexpr Field<R, M> null_if_none(std::string_view key, M R::*m) {
  static_assert(is_optional_v<M>, "null_if_none takes an optional member");
  return {key, m, Absent::write_null, Missing::empty};
}
template <class R, class M>
constexpr Field<R, M> omit_if_none(std::string_view key, M R::*m) {
  static_assert(is_optional_v<M>, "omit_if_none takes an optional member");
  return {key, m, Absent::omit, Missing::empty};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*m) {
  return {key, m, Absent::write, Missing::keep};
}
template <class R, class M>
constexpr Field<R, M> omit_if_default(std::string_view key, M R::*m) {
  return {key, m, Absent::omit_default, Missing::keep};
}
template <class R, class M>
constexpr Flatten<R, M> flatten(M R::*m) {
  return {m};
}

namespace detail {

template <std::size_t I, class F>
struct ListSlot {
  F entry;
};

template <class Indices, class... Fs>
struct ListSlots;

template <std::size_t... Is, class... Fs>
struct ListSlots<std::index_sequence<Is...>, Fs...> : ListSlot<Is, Fs>... {
  constexpr explicit ListSlots(const Fs&... fs) : ListSlot<Is, Fs>{fs}... {}

  template <class Fn>
  constexpr void apply(Fn&& fn) const {
    fn(static_cast<const ListSlot<Is, Fs>&>(*this).entry...);
  }
};

template <std::size_t I, class F>
constexpr const F& slot_entry(const ListSlot<I, F>& slot) {
  return slot.entry;
}

}  // namespace detail

// The entries of a field list. A record's list is spelt out in its header and seen by every
// file that includes it, so it is a flat holder of its entries rather than a std::tuple, whose
// nested bases and constrained constructors cost the compiler far more per record.
template <class... Fs>
struct FieldList : detail::ListSlots<std::index_sequence_for<Fs...>, Fs...> {
  using detail::ListSlots<std::index_sequence_for<Fs...>, Fs...>::ListSlots;

  static constexpr std::size_t size = sizeof...(Fs);

  template <std::size_t I>
  constexpr const auto& get() const {
    return detail::slot_entry<I>(*this);
  }
  // Calls fn(entries...), as std::apply does with a tuple.
  using detail::ListSlots<std::index_sequence_for<Fs...>, Fs...>::apply;
};

template <class T, class... Fs>
struct Fields {
  std::string_view name;  // how the record is named in a type error, such as "struct Stats"
  FieldList<Fs...> list;
  bool deny = false;  // a key outside the list is refused instead of skipped
  bool drops_on_request = false;  // members that do not read dropped inside a `DroppedMembers` scope
  bool positional = false;  // an array of the values in field order reads too

  // Inside a `DroppedMembers` scope a member that does not read keeps its start value.
  constexpr Fields drops_bad_members_on_request() const {
    Fields f = *this;
    f.drops_on_request = true;
    return f;
  }

  // The record refuses keys it does not list ("unknown field `k`, expected …"); the keys of a
  // flattened member count as its own.
  constexpr Fields deny_unknown() const {
    Fields f = *this;
    f.deny = true;
    return f;
  }

  // The record also reads from an array of exactly its values in field order (flattened members'
  // keys counted), each read as its key would be.
  constexpr Fields or_array() const {
    Fields f = *this;
    f.positional = true;
    return f;
  }
};

template <class T, class... Fs>
constexpr Fields<T, Fs...> fields(std::string_view name, Fs... fs) {
  return {name, FieldList<Fs...>(fs...)};
}

template <class T>
concept FieldRecord = requires { T::json_fields(); };

template <FieldRecord T>
void write_fields(Writer& w, const T& v);
template <FieldRecord T>
void read_fields(ObjectReader& r, T& out);

namespace detail {

template <class R, class M>
void write_one(Writer& w, const R& rec, const Field<R, M>& f) {
  const M& x = rec.*(f.member);
  if constexpr (is_optional_v<M>) {
    if (!x.has_value() && (f.absent == Absent::omit || f.absent == Absent::omit_default)) return;
  }
  if constexpr (std::equality_comparable<M>) {
    if (f.absent == Absent::omit_default && x == M{}) return;
  }
  if (f.writer != nullptr) {
    w.key(f.key);
    f.writer(w, x);
    return;
  }
  w.field(f.key, x);
}

template <class R, class M>
void write_one(Writer& w, const R& rec, const Flatten<R, M>& f) {
  const M& x = rec.*(f.member);
  if constexpr (FieldRecord<M>) write_fields(w, x);
  else x.write_fields(w);
}

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// A list read item by item: an item that does not read stands as a fresh item.
template <class T>
std::optional<Error> decode_items_kept(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> result;
  result.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T x{};
    if (decode(item, x)) x = T{};
    result.push_back(std::move(x));
  }
  out = std::move(result);
  return std::nullopt;
}

// One key of a record read inside a `DroppedMembers` scope: the member changes only when the
// value reads.
template <class R, class M>
void read_one_or_drop(ObjectReader& r, M& x, const Field<R, M>& f) {
  const Value* v = r.first(f.key);
  if (v == nullptr) return;
  if (v->is_null() && f.reader == nullptr) {
    if constexpr (is_optional_v<M>) x.reset();
    return;
  }
  DroppedMembers::Step step(f.key);
  M read = x;
  std::optional<Error> e;
  if (f.reader != nullptr) e = f.reader(v, read);
  else if constexpr (is_vector_v<M>) e = decode_items_kept(*v, read);
  else e = decode(*v, read);
  if (e) return;
  x = std::move(read);
  step.read();
}

template <class R, class M>
void read_one(ObjectReader& r, R& rec, const Field<R, M>& f) {
  M& x = rec.*(f.member);
  if (r.drops_bad_members()) return read_one_or_drop(r, x, f);
  if (f.reader != nullptr) {
    if (auto e = f.reader(f.last_wins ? r.get_last(f.key) : r.get(f.key), x)) r.fail(std::move(*e));
    return;
  }
  if (f.last_wins) {
    const Value* v = r.get_last(f.key);
    if (v == nullptr) {
      if (f.missing == Missing::required) r.note_missing(f.key);
    } else if (!(v->is_null() && f.missing != Missing::required && f.missing != Missing::keep)) {
      if (auto e = decode(*v, x)) r.fail(std::move(*e));
    }
    return;
  }
  switch (f.missing) {
    case Missing::required:
      r.required(f.key, x);
      return;
    case Missing::empty:
      if constexpr (is_optional_v<M>) r.optional(f.key, x);
      return;
    case Missing::keep:
      r.defaulted(f.key, x);
      return;
    case Missing::keep_or_null:
      if (const Value* v = r.get(f.key); v != nullptr && !v->is_null()) {
        if (auto e = decode(*v, x)) r.fail(std::move(*e));
      }
      return;
  }
}

template <class R, class M>
void read_one(ObjectReader& r, R& rec, const Flatten<R, M>& f) {
  M& x = rec.*(f.member);
  if constexpr (FieldRecord<M>) read_fields(r, x);
  else x = M::read_fields(r);
}

}  // namespace detail

namespace detail {

template <class R, class M>
void collect_key(std::vector<std::string_view>& keys, const Field<R, M>& f) {
  keys.push_back(f.key);
}

template <class R, class M>
void collect_key(std::vector<std::string_view>& keys, const Flatten<R, M>&) {
  static_assert(FieldRecord<M>, "a record that refuses unknown keys can only flatten records with a field list");
  M::json_fields().list.apply([&](const auto&... f) { (collect_key(keys, f), ...); });
}

}  // namespace detail

// Every key a record lists, flattened members' keys included, in declared order.
template <FieldRecord T>
std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  T::json_fields().list.apply([&](const auto&... f) { (detail::collect_key(keys, f), ...); });
  return keys;
}

namespace detail {

template <class R, class M, class N>
void key_if_member(std::string_view& out, const Field<R, M>& f, N R::*m) {
  if constexpr (std::same_as<M, N>) {
    if (f.member == m) out = f.key;
  }
}

template <class R, class M, class N>
void key_if_member(std::string_view&, const Flatten<R, M>&, N R::*) {}

}  // namespace detail

// The key the record's field list gives member `m`; empty when the list has none for it.
template <FieldRecord T, class M>
std::string_view key_of(M T::*m) {
  std::string_view out;
  T::json_fields().list.apply([&](const auto&... f) { (detail::key_if_member(out, f, m), ...); });
  return out;
}

// The record's keys, without the braces around them.
template <FieldRecord T>
void write_fields(Writer& w, const T& v) {
  T::json_fields().list.apply([&](const auto&... f) { (detail::write_one(w, v, f), ...); });
}

template <FieldRecord T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}

// Reads the record's keys from an object being read (errors collect in `r`).
template <FieldRecord T>
void read_fields(ObjectReader& r, T& out) {
  T::json_fields().list.apply([&](const auto&... f) { (detail::read_one(r, out, f), ...); });
}

// The object of an array's items under `keys`, in order; "invalid length n, expected {name}
// with N elements" when the counts differ.
Result<Value> keyed_by_position(const Value& array, std::span<const std::string_view> keys, std::string_view name);

template <FieldRecord T>
Result<T> read_record(const Value& v) {
  if constexpr (T::json_fields().positional) {
    if (v.is_array()) return read_record<T>(TOLVARAN_TRY(keyed_by_position(v, field_keys<T>(), T::json_fields().name)));
  }
  T out{};
  ObjectReader r(v, T::json_fields().name);
  if constexpr (T::json_fields().drops_on_request) {
    if (DroppedMembers::active() != nullptr) r.drop_bad_members();
  }
  if constexpr (T::json_fields().deny) r.deny_unknown(field_keys<T>());
  read_fields(r, out);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  if constexpr (requires { T::json_check(out); }) {
    if (auto e = T::json_check(out)) return std::unexpected(std::move(*e));
  }
  return out;
}

template <FieldRecord T>
  requires(!Record<T>)
std::optional<Error> decode(const Value& v, T& out) {
  auto r = read_record<T>(v);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// A record, written compactly or pretty.
template <class T>
std::string to_string(const T& v, bool pretty = false) {
  Writer w(pretty);
  w.put(v);
  return w.take();
}

}  // namespace tolvaran::json

#include "tolvaran/model/json_scan.hpp"  // IWYU pragma: export
