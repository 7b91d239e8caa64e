#include "tolvaran/model/json_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "decimal_text.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::json {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// The bytes of an 8-byte word a string scan must stop at: a quote, a backslash, a control
// character or the first byte of a multi-byte character. Each such byte gets its high bit; a
// byte above the lowest one found may be marked falsely, the lowest one never is.
std::uint64_t stops_in(std::uint64_t w) {
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  return (zero_quote | zero_backslash | control | w) & highs;
}

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Eight decimal digits at p (at least eight bytes there) as their value; false when any of the
// eight bytes is not a digit.
bool eight_digits(const char* p, std::uint64_t& out) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native != std::endian::little) return false;
  if ((((w + 0x4646464646464646ULL) | (w - 0x3030303030303030ULL)) & 0x8080808080808080ULL) != 0) return false;
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);  // pairs of digits
  out = (((w & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
         (((w >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
        32;
  return true;
}

// The end of the number that starts at p, or null when no number starts there. `plain` tells
// that it is surely a number the library takes: one that cannot overflow a double. A number
// passed over needs no value, only this.
const char* number_grammar(const char* p, const char* end, bool& plain) {
  if (p < end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  const char* const digits = p;
  if (*p == '0') ++p;
  else
    while (p < end && is_digit(*p)) ++p;
  const auto integer_digits = p - digits;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p)) ++p;
  }
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return nullptr;
    for (; p < end && is_digit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  plain = integer_digits + std::max(exponent, 0L) <= 300;
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (at least four bytes there), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the well-formed UTF-8 character at p (p < end, first byte 0x80 or above), or 0.
std::size_t utf8_length(const char* p, const char* end) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char c = b(0);
  const auto tail = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the content of a checked string that holds escapes.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c != '\\') {
      const std::size_t run = raw.find('\\', i);
      const std::size_t stop = run == std::string_view::npos ? raw.size() : run;
      out.append(raw.data() + i, stop - i);
      i = stop;
      continue;
    }
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: {  // 'u', checked already: a pair of surrogates is two escapes
        auto cp = static_cast<char32_t>(hex4(raw.data() + i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<char32_t>(hex4(raw.data() + i + 2));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
      }
    }
  }
}

// Nineteen significant digits times a power of ten, rounded once to the nearest double.
//
// The digits w (below 2^64) are multiplied by 5^q held to 128 bits, its leading bit on top; the
// top bits of the 192-bit product give the double's 53 bits and the rounding bit, and the power
// of two comes from q and the shifts. For every w below 2^64 and every q of the table this
// truncated product rounds as the exact one would (the bound is proven for 128-bit powers of
// five); only a value lying exactly halfway between two doubles needs the extra test below,
// and it can only occur where 5^q is exact.
namespace nearest {

__extension__ using u128 = unsigned __int128;

constexpr int lowest = -27;
constexpr int highest = 27;  // 5^27 < 2^63: every power of the table starts from one word

struct Power {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

// 5^q for q >= 0, shifted so its top bit is bit 127 (exact); for q < 0, 2^b / 5^-q rounded down
// plus one, with b chosen so that it is 128 bits long.
constexpr Power power_of_five(int q) {
  std::uint64_t five = 1;
  for (int i = 0; i < (q < 0 ? -q : q); ++i) five *= 5;
  if (q >= 0) return Power{five << std::countl_zero(five), 0};
  const int b = static_cast<int>(std::bit_width(five)) + 127;
  u128 quotient = 0;
  std::uint64_t rest = 0;
  for (int i = b; i >= 0; --i) {
    rest = rest * 2 + (i == b ? 1 : 0);
    quotient <<= 1;
    if (rest >= five) {
      rest -= five;
      quotient |= 1;
    }
  }
  quotient += 1;
  return Power{static_cast<std::uint64_t>(quotient >> 64), static_cast<std::uint64_t>(quotient)};
}

constexpr auto powers = [] {
  std::array<Power, highest - lowest + 1> out{};
  for (int q = lowest; q <= highest; ++q) out[static_cast<std::size_t>(q - lowest)] = power_of_five(q);
  return out;
}();

// w × 10^q for w > 0 and q in [lowest, highest], as the nearest double (ties to even).
double of(std::uint64_t w, int q) {
  const int lz = std::countl_zero(w);
  w <<= lz;
  const Power& p = powers[static_cast<std::size_t>(q - lowest)];
  u128 product = static_cast<u128>(w) * p.high;
  auto high = static_cast<std::uint64_t>(product >> 64);
  auto low = static_cast<std::uint64_t>(product);
  if ((high & 0x1FF) == 0x1FF) {
    // The bits below the 55 kept might carry into them: add the next word of the power.
    const auto carry = static_cast<std::uint64_t>((static_cast<u128>(w) * p.low) >> 64);
    low += carry;
    if (carry > low) ++high;
  }
  const int upper = static_cast<int>(high >> 63);
  const int shift = upper + 9;
  std::uint64_t mantissa = high >> shift;
  // floor(q × log2(10)) + 63, the binary exponent of the power's top bit.
  std::int64_t exponent = (((152170 + 65536) * q) >> 16) + 63 + upper - lz + 1023;
  // Exactly halfway (only nothing but zeros dropped, only where 5^q is exact): round to even.
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == high) {
    mantissa &= ~std::uint64_t{1};
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (std::uint64_t{2} << 52)) {
    mantissa = std::uint64_t{1} << 52;
    ++exponent;
  }
  mantissa &= ~(std::uint64_t{1} << 52);
  return std::bit_cast<double>(mantissa | (static_cast<std::uint64_t>(exponent) << 52));
}

}  // namespace nearest

constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

double detail::nearest_double(std::uint64_t w, int q) { return nearest::of(w, q); }

bool Scanner::raw_string(std::string_view& raw, bool& escaped) {
  if (peek() != '"') return false;
  const char* start = ++p_;
  escaped = false;
  for (;;) {
    while (end_ - p_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p_, 8);
      const std::uint64_t stops = stops_in(w);
      if (stops == 0) {
        p_ += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p_ += std::countr_zero(stops) / 8;
      }
      break;
    }
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped = true;
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      if (e == 'u') {
        if (end_ - p_ < 6) return false;
        const int cp = hex4(p_ + 2);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate stands only in a pair with a low one.
          if (end_ - p_ < 12 || p_[6] != '\\' || p_[7] != 'u') return false;
          const int low = hex4(p_ + 8);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p_ += 12;
        } else {
          p_ += 6;
        }
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
      } else {
        return false;
      }
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_length(p_, end_);
      if (n == 0) return false;
      p_ += n;
      continue;
    }
    ++p_;  // a plain byte the word scan marked falsely or met in the last few bytes
  }
}

bool Scanner::string(std::string& out) {
  std::string_view raw;
  bool escaped = false;
  if (!raw_string(raw, escaped)) return false;
  if (escaped) unescape(raw, out);
  else out.assign(raw.data(), raw.size());
  return true;
}

bool Scanner::string_view(std::string_view& out) {
  std::string_view raw;
  bool escaped = false;
  if (!raw_string(raw, escaped)) return false;
  if (escaped) {
    unescape(raw, buffer_);
    out = buffer_;
  } else {
    out = raw;
  }
  return true;
}

bool Scanner::key(std::string_view& out) {
  if (!string_view(out)) return false;
  if (peek() != ':') return false;
  ++p_;
  return true;
}

bool Scanner::boolean(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool Scanner::long_number(Number& out) {
  const char* const first = p_;
  const char* q = p_;
  const bool negative = q < end_ && *q == '-';
  if (negative) ++q;
  if (q == end_ || !is_digit(*q)) return false;

  // The significant digits as one integer, up to 19 of them; the value is mantissa × 10^scale.
  std::uint64_t mantissa = 0;
  int held = 0;          // digits held, from the first that is not zero
  bool dropped = false;  // digits beyond those
  int scale = 0;
  std::uint64_t eight = 0;
  const char* const int_start = q;
  if (*q == '0') {
    ++q;
  } else {
    while (held <= 11 && end_ - q >= 8 && eight_digits(q, eight)) {
      mantissa = mantissa * 100000000 + eight;
      held += 8;
      q += 8;
    }
    for (; q < end_ && is_digit(*q); ++q) {
      if (held < 19) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        ++held;
      } else {
        dropped = true;
        ++scale;
      }
    }
  }
  const char* const int_end = q;
  bool floating = false;
  if (q < end_ && *q == '.') {
    floating = true;
    ++q;
    if (q == end_ || !is_digit(*q)) return false;
    if (mantissa == 0) {
      for (; q < end_ && *q == '0'; ++q) --scale;
    }
    while (held <= 11 && end_ - q >= 8 && eight_digits(q, eight)) {
      mantissa = mantissa * 100000000 + eight;
      held += 8;
      scale -= 8;
      q += 8;
    }
    for (; q < end_ && is_digit(*q); ++q) {
      if (held < 19) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        ++held;
        --scale;
      } else {
        dropped = true;
      }
    }
  }
  int exponent = 0;
  bool exponent_huge = false;
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    floating = true;
    ++q;
    bool exponent_negative = false;
    if (q < end_ && (*q == '+' || *q == '-')) {
      exponent_negative = *q == '-';
      ++q;
    }
    if (q == end_ || !is_digit(*q)) return false;
    for (; q < end_ && is_digit(*q); ++q) {
      if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      else exponent_huge = true;
    }
    if (exponent_negative) exponent = -exponent;
  }
  p_ = q;
  out.pos = pos_of(q - 1);

  if (!floating) {
    // An integer: a 64-bit one here, a wider one is the tree's (it keeps the digits).
    std::uint64_t v = mantissa;
    if (dropped) {
      if (int_end - int_start > 20) return false;
      v = 0;
      for (const char* d = int_start; d < int_end; ++d) {
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*d - '0'), &v)) {
          return false;
        }
      }
    }
    if (negative) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
      out.kind = Number::Kind::integer;
      out.i = v == 0 ? 0 : static_cast<std::int64_t>(0 - v);
      return true;
    }
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.kind = Number::Kind::integer;
      out.i = static_cast<std::int64_t>(v);
    } else {
      out.kind = Number::Kind::big;
      out.u = v;
    }
    return true;
  }

  out.kind = Number::Kind::floating;
  if (exponent_huge) return false;
  scale += exponent;
  if (!dropped && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    // Both exact as doubles: one operation rounds once, as a correctly rounded reading does.
    double v = static_cast<double>(mantissa);
    v = scale < 0 ? v / exact_powers[-scale] : v * exact_powers[scale];
    out.f = negative ? -v : v;
    return true;
  }
  if (!dropped && mantissa != 0 && scale >= nearest::lowest && scale <= nearest::highest) {
    // Seventeen digits, as the shortest text of most doubles has, and up to nineteen.
    const double v = nearest::of(mantissa, scale);
    out.f = negative ? -v : v;
    return true;
  }
  double v = 0.0;
  if (!decimal::read_double(first, q, v) || !std::isfinite(v)) return false;
  if (v == 0.0 && mantissa != 0) return false;  // the text's value lies below the smallest double
  out.f = v;
  return true;
}

bool Scanner::skip() {
  // Iterative, so a deeply nested value costs no stack: the open containers as a string of
  // their closing brackets.
  std::string open;
  for (;;) {
    const char c = peek();
    bool empty = false;
    if (c == '{') {
      if (!begin_object(empty)) return false;
      if (!empty) {
        open += '}';
        std::string_view k;
        if (!key(k)) return false;
        continue;
      }
    } else if (c == '[') {
      if (!begin_array(empty)) return false;
      if (!empty) {
        open += ']';
        continue;
      }
    } else if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      if (!raw_string(raw, escaped)) return false;
    } else if (c == 't' || c == 'f') {
      bool b = false;
      if (!boolean(b)) return false;
    } else if (c == 'n') {
      if (!null()) return false;
    } else {
      bool plain = false;
      const char* after = number_grammar(p_, end_, plain);
      if (after == nullptr) return false;
      if (plain) {
        p_ = after;
      } else {
        Number n;
        if (!number(n)) return false;
      }
    }
    // A value ended: close what closes after it.
    for (;;) {
      if (open.empty()) return true;
      bool more = false;
      if (!next(open.back(), more)) return false;
      if (more) {
        if (open.back() == '}') {
          std::string_view k;
          if (!key(k)) return false;
        }
        break;
      }
      open.pop_back();
    }
  }
}

bool Scanner::value(Value& out) { return value_at(out, 0); }

bool Scanner::value_at(Value& out, std::size_t depth) {
  // The tree is built by recursion; a text nested this deep is left to `parse`.
  constexpr std::size_t deepest = 512;
  if (depth > deepest) return false;
  const char c = peek();
  switch (c) {
    case '{': {
      const Pos at = pos_of(p_);
      bool empty = false;
      if (!begin_object(empty)) return false;
      out = Value::make_object(at);
      for (bool more = !empty; more;) {
        std::string_view raw;
        bool escaped = false;
        if (!raw_string(raw, escaped)) return false;
        Member m;
        m.key_pos = pos_of(p_ - 1);
        if (escaped) unescape(raw, m.key);
        else m.key.assign(raw.data(), raw.size());
        if (peek() != ':') return false;
        ++p_;
        m.value = std::make_unique<Value>();
        if (!value_at(*m.value, depth + 1)) return false;
        out.members().push_back(std::move(m));
        if (!next_in_object(more)) return false;
      }
      return true;
    }
    case '[': {
      const Pos at = pos_of(p_);
      bool empty = false;
      if (!begin_array(empty)) return false;
      out = Value::make_array(at);
      for (bool more = !empty; more;) {
        out.items().emplace_back();
        if (!value_at(out.items().back(), depth + 1)) return false;
        if (!next_in_array(more)) return false;
      }
      return true;
    }
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = Value::make_string(std::move(s), pos_of(p_ - 1));
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!boolean(b)) return false;
      out = Value::make_bool(b, pos_of(p_ - 1));
      return true;
    }
    case 'n':
      if (!null()) return false;
      out = Value::make_null(pos_of(p_ - 1));
      return true;
    default: {
      Number n;
      if (!number(n)) return false;
      switch (n.kind) {
        case Number::Kind::integer: out = Value::make_int(n.i, n.pos); break;
        case Number::Kind::big: out = Value::make_uint(n.u, n.pos); break;
        case Number::Kind::floating: out = Value::make_float(n.f, n.pos); break;
      }
      return true;
    }
  }
}

}  // namespace tolvaran::json
