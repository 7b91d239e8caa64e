// A resolver's reply as the DNS client reads it (network bytes): the names in it and the answer
// checked against its question. The question is taken from the reply itself (its id and its
// question's name), so that inputs get past the first checks and reach the answer record.
//
// Oracles: a name read ends inside the packet and is at most 255 bytes; a name made only of
// plain labels, built into a query and read back, is the same name; an accepted reply passed
// every header check; the same reply reads the same way twice.
#include <span>

#include "support.hpp"
#include "tolvaran/core/probe/dns_common.hpp"

namespace fuzz = tolvaran::fuzz;
namespace dc = tolvaran::probe::dns_common;

namespace {

// Whether `text` is labels of 1 to 63 bytes of printable ASCII other than ".", joined by ".".
bool plain_labels(std::string_view text) {
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (c > ' ' && c < 0x7f) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

}  // namespace

TOLVARAN_FUZZ_TARGET(dns_answer) {
  const std::span<const std::uint8_t> reply(data, size);
  std::string asked = "example.com";
  if (auto name = dc::read_name(reply, 12)) {
    if (name->end > size) fuzz::fail("a name ends past the packet");
    if (name->text.size() > 3 * 255) fuzz::fail("a name longer than its bytes allow", name->text);
    if (plain_labels(name->text)) {
      const auto query = dc::build_query(0, name->text);
      auto again = dc::read_name(query, 12);
      if (!again || again->text != name->text) fuzz::fail("a plain name does not read back from its query", name->text);
      if (again->end != query.size() - 4) fuzz::fail("a query's name does not end before its type", name->text);
    }
    asked = name->text;
  }
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  const auto answer = dc::parse_answer(reply, id, asked);
  if (answer) {
    if (size < 12) fuzz::fail("a reply shorter than a header is accepted");
    if ((data[2] & 0x80) == 0) fuzz::fail("a query is accepted as a reply");
    if ((data[3] & 0x0F) != 0) fuzz::fail("a reply with an error code is accepted");
    if (data[4] != 0 || data[5] != 1) fuzz::fail("a reply without exactly one question is accepted");
    if (data[6] == 0 && data[7] == 0) fuzz::fail("a reply without an answer is accepted");
  }
  const auto twice = dc::parse_answer(reply, id, asked);
  if (answer.has_value() != twice.has_value() || (answer && !(*answer == *twice))) {
    fuzz::fail("the same reply reads two ways");
  }
  return 0;
}
