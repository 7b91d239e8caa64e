// The request file of the leave and update asks (leave-request.json, update-request.json), read
// as the daemon reads one it took, then judged as the take judges it.
//
// Beyond the two oracles: the judgement at any moment either honours the request or refuses it
// with one of the four sentences of its kind, in the order the take gives them (no usable id
// before any age), and a request is honoured at its own time exactly when its id is usable. The
// asker's word, cut as the writer cuts it, is valid UTF-8 of at most 16 characters and is cut no
// further a second time.
#include <array>
#include <cstdint>
#include <limits>

#include "support.hpp"
#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/leave.hpp"

namespace fuzz = tolvaran::fuzz;
namespace requestfile = tolvaran::requestfile;
namespace utf8 = tolvaran::utf8;
using requestfile::Request;

namespace {

constexpr std::array<std::int64_t, 5> moments{
    0, 1700000000, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};

void check_judgement(const Request& request, std::int64_t now) {
  const auto& kind = tolvaran::leave::kind;
  auto refusal = requestfile::detail::check(kind, request.id, request.at, now);
  if (request.id.empty() || request.id.size() > requestfile::max_id_bytes) {
    if (refusal != kind.no_id()) fuzz::fail("a request without a usable id is not refused for it", request.id);
    return;
  }
  if (!refusal) return;
  const bool old = refusal->starts_with(std::string(kind.noun) + " ") && refusal->ends_with(" s old; not honoured");
  if (!old && *refusal != kind.future()) fuzz::fail("a request refused with another sentence", *refusal);
}

}  // namespace

TOLVARAN_FUZZ_TARGET(request_file) {
  const std::string_view text = fuzz::text_of(data, size);
  if (size > tolvaran::statefile::state_json_cap) return 0;  // a take reads no more
  auto request = fuzz::check_reader(text, &Request::read, fuzz::own_writer);

  const std::string cut = requestfile::cut_from(text);
  if (!utf8::valid(cut) || utf8::first_chars(cut, requestfile::max_from_chars) != cut) {
    fuzz::fail("the asker's word is cut to more than 16 characters or to invalid UTF-8", cut);
  }
  if (requestfile::cut_from(cut) != cut) fuzz::fail("the asker's word cut twice is cut further", cut);

  if (!request) return 0;
  for (std::int64_t now : moments) check_judgement(*request, now);
  const bool usable_id = !request->id.empty() && request->id.size() <= requestfile::max_id_bytes;
  if (usable_id && requestfile::detail::check(tolvaran::leave::kind, request->id, request->at, request->at)) {
    fuzz::fail("a request with a usable id is refused at its own time", request->id);
  }
  return 0;
}
