// Reading a record straight from JSON text through its field list, with no value tree between.
//
// `Scanner` walks the text front to back. It accepts exactly what `parse` accepts or less, and
// it never explains a refusal: whenever it meets anything it is not sure of (a syntax fault, a
// value of the wrong type, a repeated or missing key, an integer beyond 64 bits, a number its
// fast conversions do not take) it stops, and `read` reads the text again through `parse` and
// the record's `from_json`, which name the fault with the sentence, the place and the
// first-missing-key order every reader shares. So a text either reads here to the very record
// the tree would give, or the tree gives its answer.
//
// A record is read through its fields when its `from_json` is nothing but its field list: it has
// no `from_json` of its own, or it says `static constexpr bool json_from_fields = true;` beside
// it. Any other type (a record with a `from_json` of its own, a `Value`) is read as a `Value`
// built from its part of the text, with the places `parse` would give, and decoded as before.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace tolvaran::json {

// One number as the text holds it.
struct Number {
  enum class Kind : std::uint8_t { integer, big, floating };
  Kind kind = Kind::integer;
  std::int64_t i = 0;   // integer: fits 64 bits signed
  std::uint64_t u = 0;  // big: above the signed range, fits 64 bits unsigned
  double f = 0.0;       // floating
  Pos pos;              // its last character

  // The tree's value of it, with its place.
  Value value() const {
    switch (kind) {
      case Kind::integer: return Value::make_int(i, pos);
      case Kind::big: return Value::make_uint(u, pos);
      case Kind::floating: return Value::make_float(f, pos);
    }
    return Value::make_int(i, pos);
  }

  double as_f64() const {
    switch (kind) {
      case Kind::integer: return static_cast<double>(i);
      case Kind::big: return static_cast<double>(u);
      case Kind::floating: return f;
    }
    return 0.0;
  }
};

namespace detail {

// w × 10^q as the nearest double, for 0 < w < 2^64 and -27 ≤ q ≤ 27.
double nearest_double(std::uint64_t w, int q);

// Decimal digits eight bytes at a time: for the short numbers compact text is full of, a few
// word operations in place of a loop over the digits.
namespace digits {

inline constexpr std::uint64_t zeros = 0x3030303030303030ULL;

inline std::uint64_t load(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

// How many of the eight bytes of w (little-endian), from the first, are decimal digits: 0 to 8.
// A byte that is not a digit gets its high bit in `stops`; bytes after the first such one may be
// marked falsely, the first never is, and it is the one that counts.
inline int run(std::uint64_t w) {
  const std::uint64_t stops = ((w + 0x4646464646464646ULL) | (w - zeros)) & 0x8080808080808080ULL;
  return stops == 0 ? 8 : std::countr_zero(stops) / 8;
}

// The value of the first n bytes of w, 1 ≤ n ≤ run(w): the digits are moved to the end of the
// word, zeros before them, and the eight are combined in pairs, fours and the whole.
inline std::uint64_t value(std::uint64_t w, int n) {
  std::uint64_t d = (w - zeros) << (8 * (8 - n));
  d = d * 10 + (d >> 8);
  return (((d & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((d >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
         32;
}

inline constexpr std::uint64_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
// 10^(19 - n): a value below it takes n more digits and stays below 10^19, so within 64 bits and
// within the nineteen significant digits the long reading holds without dropping any.
inline constexpr std::uint64_t below_twenty[] = {10000000000000000000ULL, 1000000000000000000, 100000000000000000,
                                                 10000000000000000,       1000000000000000,    100000000000000,
                                                 10000000000000,          1000000000000,       100000000000};
inline constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace digits
}  // namespace detail

// A plain key (printable ASCII without quotes or backslashes) as it stands in the text, quotes
// included, laid out as two little-endian words with the bytes that count marked: a key of at
// most 14 characters is then matched by two loads and a compare. `length` is 0 for a longer key.
struct KeyWords {
  std::uint64_t word[2] = {0, 0};
  std::uint64_t mask[2] = {0, 0};
  std::size_t length = 0;

  static constexpr KeyWords of(std::string_view key) {
    KeyWords k;
    const std::size_t n = key.size() + 2;
    if (n > 16) return k;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = (i == 0 || i == n - 1) ? '"' : key[i - 1];
      k.word[i / 8] |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * (i % 8));
      k.mask[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
    }
    k.length = n;
    return k;
  }
};

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth = ParseOptions{}.max_depth)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()), max_depth_(max_depth) {}

  // The next byte after white space, or '\0' at the end of the text (a NUL byte in the text is
  // never part of a document, so it stops every read that meets it).
  char peek() {
    skip_space();
    return p_ < end_ ? *p_ : '\0';
  }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }
  // Whether a number starts next.
  bool number_next() {
    const char c = peek();
    return c == '-' || (c >= '0' && c <= '9');
  }

  // Containers. `begin_*` takes the opening bracket (within the depth limit) and sets `empty`
  // when it closes at once; `next_*` takes a comma (more to come) or the closing bracket.
  bool begin_object(bool& empty) { return begin('{', '}', empty); }
  bool begin_array(bool& empty) { return begin('[', ']', empty); }
  bool next_in_object(bool& more) { return next('}', more); }
  bool next_in_array(bool& more) { return next(']', more); }

  // A member's key and its colon. The view lies in the text, or in a buffer of the scanner when
  // the key holds escapes (valid until the next key is read).
  bool key(std::string_view& out);

  // The key `expected` and its colon when they come next: 1 when taken, 0 when another key or
  // something else comes (nothing taken), -1 when the key is not followed by a colon. The key
  // must be plain: printable ASCII without quotes or backslashes.
  int key_is(std::string_view expected) {
    skip_space();
    return key_here(expected);
  }
  // The same with the key's words made beforehand (`KeyWords`), compared a word at a time when
  // the text has room for two.
  [[gnu::always_inline]] int key_is(std::string_view expected, const KeyWords& words) {
    skip_space();
    if constexpr (std::endian::native == std::endian::little) {
      if (words.length != 0 && end_ - p_ >= 16) {
        const std::uint64_t a = detail::digits::load(p_);
        const std::uint64_t b = detail::digits::load(p_ + 8);
        if ((((a ^ words.word[0]) & words.mask[0]) | ((b ^ words.word[1]) & words.mask[1])) != 0) return 0;
        p_ += words.length;
        return colon_after_key();
      }
    }
    return key_here(expected);
  }

  // Values of one kind; false (nothing taken) when the next value is of another.
  [[gnu::always_inline]] bool null() {
    skip_space();
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }
  bool boolean(bool& out);
  bool number(Number& out) {
    skip_space();
    Plain plain;
    if (!plain_number(plain)) return long_number(out);
    p_ = plain.end;
    out.pos = pos_of(plain.end - 1);
    if (plain.floating) {
      out.kind = Number::Kind::floating;
      out.f = plain.f64();
    } else {
      out.kind = Number::Kind::integer;
      out.i = plain.i64();
    }
    return true;
  }
  // A number as a double, whatever its form (an integer is taken as the nearest double).
  bool f64(double& out) {
    skip_space();
    Plain plain;
    if (plain_number(plain)) {
      p_ = plain.end;
      out = plain.floating ? plain.f64() : static_cast<double>(plain.i64());
      return true;
    }
    Number n;
    if (!long_number(n)) return false;
    out = n.as_f64();
    return true;
  }
  bool string(std::string& out);
  // A string as a view: into the text, or into a buffer of the scanner when it holds escapes
  // (valid until the next string or key is read).
  bool string_view(std::string_view& out);

  // Any value, checked and passed over.
  bool skip();
  // Any value as a tree, with the places `parse` gives.
  bool value(Value& out);

 private:
  // Called before every token: kept inline, so compact text pays one test for it.
  [[gnu::always_inline]] void skip_space() {
    // Compact text has no white space: one test settles the common case.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    skip_space_run();
  }
  void skip_space_run() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }
  Pos pos_of(const char* at) const { return Pos{line_, static_cast<std::size_t>(at - line_start_) + 1}; }
  int key_here(std::string_view expected) {
    const std::size_t n = expected.size();
    if (static_cast<std::size_t>(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"') return 0;
    // Keys are short: a loop here beats a call out to memcmp.
    for (std::size_t i = 0; i < n; ++i) {
      if (p_[i + 1] != expected[i]) return 0;
    }
    p_ += n + 2;
    return colon_after_key();
  }
  int colon_after_key() {
    if (peek() != ':') return -1;
    ++p_;
    return 1;
  }

  // A plain number as its digits: mantissa × 10^-fraction, negated when `negative`.
  struct Plain {
    std::uint64_t mantissa = 0;
    int fraction = 0;
    bool negative = false;
    bool floating = false;
    const char* end = nullptr;

    std::int64_t i64() const {
      const auto i = static_cast<std::int64_t>(mantissa);
      return negative ? -i : i;
    }
    // Both exact as doubles, the quotient rounds once, as a correctly rounded reading does;
    // beyond 2^53 the digits are rounded as the long reading rounds them.
    double f64() const {
      const double v = mantissa <= (std::uint64_t{1} << 53)
                           ? static_cast<double>(mantissa) / detail::digits::exact_powers[fraction]
                           : detail::nearest_double(mantissa, -fraction);
      return negative ? -v : v;
    }
  };

  // The number here when it is plain, as compact text writes its figures: an integer of at most
  // 19 digits that fits 64 bits signed, or a number with a fraction, at most 19 significant
  // digits and 22 after the point, no exponent, with room after it for every word read. False
  // for anything else, which `long_number` reads; what this one takes, that one reads to the
  // same value and place. Nothing is taken either way.
  [[gnu::always_inline]] bool plain_number(Plain& out) const {
    namespace d = detail::digits;
    if constexpr (std::endian::native != std::endian::little) return false;
    if (end_ - p_ < 64) return false;
    const char* q = p_;
    out.negative = *q == '-';
    q += out.negative ? 1 : 0;
    // The integer part: one digit, or digits of which the first is not 0.
    std::uint64_t w = d::load(q);
    int n = d::run(w);
    if (n == 0 || (n > 1 && *q == '0')) return false;
    std::uint64_t mantissa = d::value(w, n);
    q += n;
    while (n == 8) {
      w = d::load(q);
      n = d::run(w);
      if (n == 0) break;
      if (mantissa >= d::below_twenty[n]) return false;
      mantissa = mantissa * d::powers[n] + d::value(w, n);
      q += n;
    }
    if (*q != '.') {
      if ((*q | 0x20) == 'e' || mantissa > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      out.mantissa = mantissa;
      out.end = q;
      return true;
    }
    ++q;
    // The fraction: its digits join the integer's, the point moving left by their count.
    int fraction = 0;
    do {
      w = d::load(q);
      n = d::run(w);
      if (n == 0) {
        if (fraction == 0) return false;
        break;
      }
      if (mantissa >= d::below_twenty[n]) return false;
      mantissa = mantissa * d::powers[n] + d::value(w, n);
      fraction += n;
      q += n;
      if (fraction > 22) return false;
    } while (n == 8);
    if ((*q | 0x20) == 'e') return false;
    out.mantissa = mantissa;
    out.fraction = fraction;
    out.floating = true;
    out.end = q;
    return true;
  }
  // Every number, digit by digit: long ones, exponents, and the last bytes of the text.
  bool long_number(Number& out);
  bool literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool begin(char open, char close, bool& empty) {
    if (peek() != open || depth_ >= max_depth_) return false;
    ++p_;
    ++depth_;
    empty = peek() == close;
    if (empty) {
      ++p_;
      --depth_;
    }
    return true;
  }
  bool next(char close, bool& more) {
    const char c = peek();
    if (c == ',') {
      ++p_;
      more = true;
      return true;
    }
    if (c == close) {
      ++p_;
      --depth_;
      more = false;
      return true;
    }
    return false;
  }
  // The raw content of the string that starts here (quotes taken), checked; `escaped` tells
  // whether it holds a backslash.
  bool raw_string(std::string_view& raw, bool& escaped);
  bool value_at(Value& out, std::size_t depth);

  const char* p_;
  const char* end_;
  std::size_t line_ = 1;
  const char* line_start_;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::string buffer_;
};

namespace detail {
// The reading `parse` falls back on, which names every fault: for tests that hold the scanner's
// trees to it.
Result<Value> library_parse(std::string_view text, const ParseOptions& options = {});
}  // namespace detail

// ---- reading typed values from the scanner ----

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;
template <class T>
inline constexpr bool is_string_map_v = false;
template <class T>
inline constexpr bool is_string_map_v<std::map<std::string, T>> = true;
template <class T>
inline constexpr bool is_open_word_v = false;
template <class E>
inline constexpr bool is_open_word_v<OpenWord<E>> = true;

// A record whose `from_json`, if it has one, only reads its field list.
template <class T>
concept FieldsOnly = FieldRecord<T> && (!Record<T> || requires {
  requires T::json_from_fields;
});

template <class T>
bool scan(Scanner& s, T& out);

namespace scan_detail {

template <class T>
struct Plan;

template <class F>
struct entry_traits;
template <class R, class M>
struct entry_traits<Field<R, M>> {
  using member = M;
  static constexpr bool flattened = false;
};
template <class R, class M>
struct entry_traits<Flatten<R, M>> {
  using member = M;
  static constexpr bool flattened = true;
};

template <class T, std::size_t I>
using entry_t = std::remove_cvref_t<decltype(T::json_fields().list.template get<I>())>;

template <class T>
inline constexpr std::size_t entry_count = decltype(T::json_fields().list)::size;

// A flattened member whose type has no field list reads through an ObjectReader of its own:
// such a record goes through the tree.
template <class T>
consteval bool flattens_plainly() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((!entry_traits<entry_t<T, I>>::flattened ||
             FieldRecord<typename entry_traits<entry_t<T, I>>::member>) &&
            ...);
  }(std::make_index_sequence<entry_count<T>>{});
}

template <class T, std::size_t I>
consteval std::size_t leaves_of_entry() {
  using E = entry_t<T, I>;
  if constexpr (entry_traits<E>::flattened) return Plan<typename entry_traits<E>::member>::count;
  else return 1;
}

// Reads the value of the key for the leaf: false stops the read.
template <class T>
using ValueStep = bool (*)(Scanner&, T&);
// Settles a leaf whose key the object did not hold: false stops the read.
template <class T>
using AbsentStep = bool (*)(T&);

template <class R, class M>
bool read_value(Scanner& s, R& rec, const Field<R, M>& f) {
  M& x = rec.*(f.member);
  if (f.reader != nullptr) {
    // A number (the common case of such readers) goes straight into the value it reads.
    if (s.number_next()) {
      Number n;
      if (!s.number(n)) return false;
      const Value v = n.value();
      return !f.reader(&v, x);
    }
    Value v;
    if (!s.value(v)) return false;
    return !f.reader(&v, x);
  }
  // A key whose later value wins leaves its member as it is on null unless the key is required
  // or keeps its default; otherwise null reads as the member's own null.
  const bool null_skipped =
      f.missing == Missing::keep_or_null || (f.last_wins && f.missing == Missing::empty);
  if (null_skipped && s.null()) return true;
  return scan(s, x);
}

template <class R, class M>
bool settle_absent(R& rec, const Field<R, M>& f) {
  M& x = rec.*(f.member);
  if (f.reader != nullptr) return !f.reader(nullptr, x);
  switch (f.missing) {
    case Missing::required: return false;
    case Missing::empty:
      if constexpr (is_optional_v<M>) {
        if (!f.last_wins) x.reset();
      }
      return true;
    case Missing::keep:
    case Missing::keep_or_null: return true;
  }
  return false;
}

template <class T, std::size_t I, std::size_t J>
bool value_step(Scanner& s, T& rec) {
  constexpr auto entry = T::json_fields().list.template get<I>();
  if constexpr (entry_traits<entry_t<T, I>>::flattened) {
    using M = typename entry_traits<entry_t<T, I>>::member;
    return Plan<M>::values[J](s, rec.*(entry.member));
  } else {
    return read_value(s, rec, entry);
  }
}

template <class T, std::size_t I, std::size_t J>
bool absent_step(T& rec) {
  constexpr auto entry = T::json_fields().list.template get<I>();
  if constexpr (entry_traits<entry_t<T, I>>::flattened) {
    using M = typename entry_traits<entry_t<T, I>>::member;
    return Plan<M>::absents[J](rec.*(entry.member));
  } else {
    return settle_absent(rec, entry);
  }
}

template <class T, std::size_t I, std::size_t J>
constexpr std::string_view key_of() {
  constexpr auto entry = T::json_fields().list.template get<I>();
  if constexpr (entry_traits<entry_t<T, I>>::flattened) {
    return Plan<typename entry_traits<entry_t<T, I>>::member>::keys[J];
  } else {
    return entry.key;
  }
}

template <class T, std::size_t I>
struct EntryLeaves {
  static constexpr std::size_t count = leaves_of_entry<T, I>();
  template <std::size_t... J>
  static constexpr auto keys(std::index_sequence<J...>) {
    return std::array<std::string_view, count>{key_of<T, I, J>()...};
  }
  template <std::size_t... J>
  static constexpr auto values(std::index_sequence<J...>) {
    return std::array<ValueStep<T>, count>{&value_step<T, I, J>...};
  }
  template <std::size_t... J>
  static constexpr auto absents(std::index_sequence<J...>) {
    return std::array<AbsentStep<T>, count>{&absent_step<T, I, J>...};
  }
};

template <class X, std::size_t... N>
constexpr std::array<X, (0 + ... + N)> join(const std::array<X, N>&... parts) {
  std::array<X, (0 + ... + N)> out{};
  std::size_t at = 0;
  (
      [&] {
        for (const X& x : parts) out[at++] = x;
      }(),
      ...);
  return out;
}

// Every key of a record, flattened members' keys in their place, with the step that reads its
// value and the step that settles it when absent, in declared order.
template <class T>
struct Plan {
  template <std::size_t... I>
  static constexpr auto make_keys(std::index_sequence<I...>) {
    return join<std::string_view>(EntryLeaves<T, I>::keys(std::make_index_sequence<EntryLeaves<T, I>::count>{})...);
  }
  template <std::size_t... I>
  static constexpr auto make_values(std::index_sequence<I...>) {
    return join<ValueStep<T>>(EntryLeaves<T, I>::values(std::make_index_sequence<EntryLeaves<T, I>::count>{})...);
  }
  template <std::size_t... I>
  static constexpr auto make_absents(std::index_sequence<I...>) {
    return join<AbsentStep<T>>(EntryLeaves<T, I>::absents(std::make_index_sequence<EntryLeaves<T, I>::count>{})...);
  }
  static constexpr auto keys = make_keys(std::make_index_sequence<entry_count<T>>{});
  static constexpr std::size_t count = keys.size();
  // The keys as `Scanner::key_is` compares them a word at a time.
  static constexpr auto words = [] {
    std::array<KeyWords, count> out{};
    for (std::size_t i = 0; i < count; ++i) out[i] = KeyWords::of(keys[i]);
    return out;
  }();
  static constexpr auto values = make_values(std::make_index_sequence<entry_count<T>>{});
  static constexpr auto absents = make_absents(std::make_index_sequence<entry_count<T>>{});
  // Whether no key is listed twice (a flattened member may repeat one): each key then has one
  // step, else the record reads through the tree, where every step looks its key up.
  static constexpr bool unique = [] {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (std::size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[i] == keys[j]) return false;
      }
    }
    return true;
  }();
  // Whether every key is plain (see `Scanner::key_is`), as declared keys are.
  static constexpr bool plain = [] {
    for (std::string_view k : keys) {
      for (char c : k) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
      }
    }
    return true;
  }();
};

// The leaf named `key`, or `count` when the record lists no such key; the leaf `hint` is tried
// first.
template <class T>
std::size_t find_leaf(std::string_view key, std::size_t hint) {
  constexpr auto& keys = Plan<T>::keys;
  constexpr std::size_t n = Plan<T>::count;
  if (hint < n && keys[hint] == key) return hint;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  return n;
}

// A value whose reader wants a tree: built from its part of the text, then decoded.
template <class T>
bool through_tree(Scanner& s, T& out) {
  Value v;
  if (!s.value(v)) return false;
  return !decode(v, out);
}

template <class T>
bool scan_fields(Scanner& s, T& out) {
  constexpr std::size_t n = Plan<T>::count;
  std::array<bool, n> seen{};
  bool empty = false;
  if (!s.begin_object(empty)) return false;
  std::size_t hint = 0;
  for (bool more = !empty; more;) {
    std::size_t leaf = n;
    if constexpr (Plan<T>::plain) {
      // Writers put the keys in declared order, leaving out some: the key after the last one
      // found comes first, then the keys after it.
      for (std::size_t i = hint; i < n; ++i) {
        const int taken = s.key_is(Plan<T>::keys[i], Plan<T>::words[i]);
        if (taken < 0) return false;
        if (taken > 0) {
          leaf = i;
          break;
        }
      }
    }
    if (leaf == n) {
      std::string_view key;
      if (!s.key(key)) return false;
      leaf = find_leaf<T>(key, n);
    }
    if (leaf == n) {
      if constexpr (T::json_fields().deny) return false;
      if (!s.skip()) return false;
    } else {
      if (seen[leaf]) return false;  // repeated: the tree names it, or keeps the later value
      seen[leaf] = true;
      if (!Plan<T>::values[leaf](s, out)) return false;
      hint = leaf + 1;
    }
    if (!s.next_in_object(more)) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && !Plan<T>::absents[i](out)) return false;
  }
  if constexpr (requires { T::json_check(out); }) {
    if (T::json_check(out)) return false;
  }
  return true;
}

}  // namespace scan_detail

// Reads the next value into `out` as `decode` would from its tree; false means "not sure":
// `out` may then hold part of the value, and the caller goes to the tree.
template <class T>
bool scan(Scanner& s, T& out) {
  if constexpr (std::same_as<T, bool>) {
    return s.boolean(out);
  } else if constexpr (std::same_as<T, double>) {
    return s.f64(out);
  } else if constexpr (std::same_as<T, std::string>) {
    return s.string(out);
  } else if constexpr (std::same_as<T, Value>) {
    return s.value(out);
  } else if constexpr (std::integral<T>) {
    Number n;
    if (!s.number(n)) return false;
    if constexpr (std::is_signed_v<T>) {
      if (n.kind != Number::Kind::integer) return false;
      if constexpr (sizeof(T) < sizeof(std::int64_t)) {
        if (n.i < std::numeric_limits<T>::min() || n.i > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(n.i);
    } else {
      std::uint64_t u = 0;
      if (n.kind == Number::Kind::integer && n.i >= 0) u = static_cast<std::uint64_t>(n.i);
      else if (n.kind == Number::Kind::big) u = n.u;
      else return false;
      if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
        if (u > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(u);
    }
    return true;
  } else if constexpr (is_optional_v<T>) {
    if (s.null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!scan(s, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector_v<T>) {
    using Item = typename T::value_type;
    T items;
    bool empty = false;
    if (!s.begin_array(empty)) return false;
    if constexpr (sizeof(Item) <= 64 && std::is_nothrow_default_constructible_v<Item>) {
      // Short lists of small items (a minute's instruments, say) are read into a buffer here
      // first, so the list is allocated once at its size instead of growing step by step.
      constexpr std::size_t buffered = 8;
      std::array<Item, buffered> first{};
      std::size_t held = 0;
      for (bool more = !empty; more;) {
        if (held < buffered) {
          if (!scan(s, first[held])) return false;
          ++held;
        } else {
          if (items.empty()) {
            items.reserve(2 * buffered);
            items.assign(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
          }
          Item x{};
          if (!scan(s, x)) return false;
          items.push_back(std::move(x));
        }
        if (!s.next_in_array(more)) return false;
      }
      if (items.empty()) {
        items.assign(std::make_move_iterator(first.begin()), std::make_move_iterator(first.begin() + held));
      }
    } else {
      for (bool more = !empty; more;) {
        Item x{};
        if (!scan(s, x)) return false;
        items.push_back(std::move(x));
        if (!s.next_in_array(more)) return false;
      }
    }
    out = std::move(items);
    return true;
  } else if constexpr (is_string_map_v<T>) {
    T map;
    bool empty = false;
    if (!s.begin_object(empty)) return false;
    for (bool more = !empty; more;) {
      std::string_view k;
      if (!s.key(k)) return false;
      std::string key(k);  // the value may hold keys of its own
      typename T::mapped_type x{};
      if (!scan(s, x)) return false;
      // Writers put the keys in ascending order: each new one goes last.
      map.insert_or_assign(map.end(), std::move(key), std::move(x));
      if (!s.next_in_object(more)) return false;
    }
    out = std::move(map);
    return true;
  } else if constexpr (is_open_word_v<T>) {
    std::string_view word;
    if (!s.string_view(word)) return false;
    out = T(word);
    return true;
  } else if constexpr (HasWords<T> && !Record<T>) {
    std::string_view word;
    if (!s.string_view(word)) return false;
    const auto e = json_words(T{}).from_word(word);
    if (!e) return false;
    out = *e;
    return true;
  } else if constexpr (FieldsOnly<T>) {
    if constexpr (!scan_detail::flattens_plainly<T>()) {
      return scan_detail::through_tree(s, out);
    } else if constexpr (!scan_detail::Plan<T>::unique) {
      return scan_detail::through_tree(s, out);
    } else {
      T fresh{};
      if (!scan_detail::scan_fields(s, fresh)) return false;
      out = std::move(fresh);
      return true;
    }
  } else {
    return scan_detail::through_tree(s, out);
  }
}

// Parses `text` and decodes it into `out`, which holds a fresh T (as `T{}` leaves it), so a
// reader of many records can read each in its place in a list: straight from the text when it
// reads there, else through the tree, which gives the same record or names the fault. After an
// error `out` holds no record of any use.
template <class T>
std::optional<Error> read_into(std::string_view text, T& out, const ParseOptions& options) {
  // A record with a reader of its own takes the tree anyway: `parse` builds it.
  if constexpr (!Record<T> || FieldsOnly<T>) {
    Scanner s(text, options.max_depth);
    const bool read = [&] {
      if constexpr (FieldsOnly<T>) {
        if constexpr (scan_detail::flattens_plainly<T>()) {
          if constexpr (scan_detail::Plan<T>::unique) {
            // The record is fresh: its fields are read straight into it.
            return scan_detail::scan_fields(s, out);
          }
        }
      }
      return scan(s, out);
    }();
    if (read && s.at_end()) return std::nullopt;
    out = T{};
  }
  auto v = parse(text, options);
  if (!v) return std::move(v.error());
  return decode(*v, out);
}

template <class T>
Result<T> read(std::string_view text, const ParseOptions& options) {
  T out{};
  if (auto e = read_into(text, out, options)) return std::unexpected(std::move(*e));
  return out;
}

}  // namespace tolvaran::json
