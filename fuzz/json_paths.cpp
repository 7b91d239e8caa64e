// The two ways the strict reader takes a text must agree: the scanner that reads trees and
// records straight from the text, and the library's reading it hands a text to when it is not
// sure. Any text gives the same tree with the same places, or the same sentence at the same
// place; a minute row and a check record read to the same record or the same refusal.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "support.hpp"
#include "tolvaran/model/testing/json_tree.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"

namespace json = tolvaran::json;
namespace fuzz = tolvaran::fuzz;

namespace {


// The record straight from the text against the record decoded from the library's tree.
template <class T>
void check_record(std::string_view text, const json::Result<json::Value>& tree) {
  const auto fast = T::read(text);
  std::string tree_text;
  std::optional<json::Error> tree_error;
  if (tree) {
    auto r = T::from_json(*tree);
    if (r) tree_text = r->to_json();
    else tree_error = r.error();
  } else {
    tree_error = tree.error();
  }
  if (fast.has_value() != !tree_error.has_value()) {
    fuzz::fail("the record reads on one path only", fast ? tree_error->text() : fast.error().text());
  }
  if (fast && fast->to_json() != tree_text) fuzz::fail("the record reads differently on the two paths", fast->to_json());
  if (!fast && fast.error().text() != tree_error->text()) {
    fuzz::fail("the two paths refuse with other sentences", fast.error().text() + "\n  " + tree_error->text());
  }
}

}  // namespace

TOLVARAN_FUZZ_TARGET(json_paths) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto fast = json::parse(text);
  const auto slow = json::detail::library_parse(text);
  if (fast.has_value() != slow.has_value()) {
    fuzz::fail("the text reads on one path only", fast ? slow.error().text() : fast.error().text());
  }
  if (fast && json::testing::spelled_out(*fast) != json::testing::spelled_out(*slow)) fuzz::fail("the text reads as two trees");
  if (!fast && fast.error().text() != slow.error().text()) {
    fuzz::fail("the two paths refuse with other sentences", fast.error().text() + "\n  " + slow.error().text());
  }
  check_record<tolvaran::MinuteRow>(text, slow);
  check_record<tolvaran::TestRecord>(text, slow);
  return 0;
}
