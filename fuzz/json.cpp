// The JSON reader itself: any text is refused with one of the reader's sentences at a known
// place, or read as a value that writes, reads back as the same value and writes the same bytes
// again, compact and pretty alike; a value the reader took also reads with a byte-order mark
// refused, to the same value.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "support.hpp"

namespace json = tolvaran::json;
namespace fuzz = tolvaran::fuzz;

namespace {

// The same value: same types, numbers to the bit, strings, items and members in order (the
// places in the text are not compared).
bool same(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::null: return true;
    case json::Type::boolean: return a.as_bool() == b.as_bool();
    case json::Type::integer: return a.is_big() == b.is_big() && a.as_u64() == b.as_u64();
    case json::Type::floating:
      return a.is_wide_integer() == b.is_wide_integer() &&
             std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64()) &&
             (!a.is_wide_integer() || a.integer_text() == b.integer_text());
    case json::Type::string: return a.as_string() == b.as_string();
    case json::Type::array:
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!same(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case json::Type::object:
      if (a.members().size() != b.members().size()) return false;
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        const json::Member& x = a.members()[i];
        const json::Member& y = b.members()[i];
        if (x.key != y.key || !same(*x.value, *y.value)) return false;
      }
      return true;
  }
  return false;
}

std::string written(const json::Value& v, bool pretty) {
  json::Writer w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace

TOLVARAN_FUZZ_TARGET(json) {
  const std::string_view text = fuzz::text_of(data, size);
  auto v = json::parse(text);
  auto strict = json::parse(text, json::ParseOptions{.refuse_bom = true});
  if (!v) {
    fuzz::check_syntax_error(v.error());
    if (strict) fuzz::fail("refusing a byte-order mark accepted a text the reader refused");
    fuzz::check_syntax_error(strict.error());
    return 0;
  }
  if (!strict || !same(*v, *strict)) fuzz::fail("refusing a byte-order mark changed a text without one");

  for (bool pretty : {false, true}) {
    const std::string once = written(*v, pretty);
    auto again = json::parse(once);
    if (!again) fuzz::fail("a written value does not read back", again.error().text() + "\n  " + once);
    if (!same(*v, *again)) fuzz::fail("a written value reads back as another value", once);
    const std::string twice = written(*again, pretty);
    if (twice != once) fuzz::fail("a value read back writes other bytes", once + "\n  " + twice);
  }
  return 0;
}
