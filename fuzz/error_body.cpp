// The sink's error body and the one mapping from an answer to its error. The first byte picks the
// answer's status (byte % 16 indexes `statuses`) and whether a Retry-After of 30 s came with it
// ((byte / 16) odd: '0'–'?' carry one, '@'–'O' do not); the rest is the body.
//
// Oracles: a 2xx answer is no error and any other answer is one, with a sentence of valid UTF-8;
// a body the strict reader accepts writes and reads back to the same bytes, and where the status
// has a row in the table, the rewritten body maps to the same sentence.
#include <algorithm>
#include <array>
#include <string>

#include "support.hpp"
#include "tolvaran/core/wire/error.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
namespace wire = tolvaran::wire;

namespace {

constexpr std::array<std::uint16_t, 16> statuses{200, 204, 302, 400, 401, 403, 404, 409,
                                                 410, 413, 418, 426, 429, 500, 502, 503};

bool has_row(std::uint16_t status) {
  return std::ranges::any_of(wire::ERROR_CODES, [&](const wire::ErrorCodeRow& r) { return r.status == status; });
}

std::optional<std::string> sentence(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after) {
  auto e = wire::answer_error(wire::RawAnswer{status, std::move(body), retry_after});
  if (status >= 200 && status <= 299) {
    if (e) fuzz::fail("a 2xx answer is taken as an error", e->text());
    return std::nullopt;
  }
  if (!e) fuzz::fail("an error status is taken as no error");
  std::string text = e->text();
  if (text.empty() || !tolvaran::utf8::valid(text)) fuzz::fail("an error sentence is empty or not UTF-8", text);
  return text;
}

}  // namespace

TOLVARAN_FUZZ_TARGET(error_body) {
  if (size == 0) return 0;
  const std::uint16_t status = statuses[data[0] % statuses.size()];
  const std::optional<std::uint64_t> retry_after =
      (data[0] / statuses.size()) % 2 == 1 ? std::optional<std::uint64_t>(30) : std::nullopt;
  const std::string body(fuzz::text_of(data + 1, size - 1));

  const auto first = sentence(status, body, retry_after);

  auto read = json::read<wire::ErrorBody>(body);
  if (!read) {
    fuzz::check_refusal(body, read.error());
    return 0;
  }
  fuzz::check_round_trip(*read, [](std::string_view t) { return json::read<wire::ErrorBody>(t); }, fuzz::compact);
  if (has_row(status) && sentence(status, fuzz::compact(*read), retry_after) != first) {
    fuzz::fail("a rewritten error body maps to another error");
  }
  return 0;
}
