// Enrolment entries: what a person pastes as a link or a code, with a server address, turned into
// a sink address and a code. The input is the entry, then after the first line feed the server
// field (no line feed: no server).
//
// The readers have no writer, so the oracle is their own: every sink address given back is one
// the sink rule gives back unchanged and whose host part passes the host rule; every code is one
// that normalises to itself; a link read gives the same result when written again from its sink
// and code; a host that passes the rule makes a sink address the rule keeps as it is. Every
// refusal is a sentence in valid UTF-8.
#include <string>

#include "support.hpp"
#include "tolvaran/agent/enrol/entry.hpp"

namespace fuzz = tolvaran::fuzz;
namespace enrol = tolvaran::enrol;
namespace enrolcode = tolvaran::enrolcode;
namespace utf8 = tolvaran::utf8;

namespace {

constexpr std::string_view default_sink = "https://default.example";

void check_sentence(const std::string& sentence) {
  if (sentence.empty() || !utf8::valid(sentence)) fuzz::fail("a refusal has no sentence in UTF-8", sentence);
}

void check_read(const enrol::SinkAndCode& read, bool code_normal) {
  auto again = enrol::normalise_sink(read.sink);
  if (!again || *again != read.sink) fuzz::fail("a sink address given back is not one the sink rule keeps", read.sink);
  if (!enrol::valid_host(enrol::url_host(read.sink))) fuzz::fail("a sink's host part fails the host rule", read.sink);
  if (!code_normal) return;
  auto code = enrolcode::normalise(read.code);
  if (!code || *code != read.code) fuzz::fail("a code given back is not in its normal form", read.code);
}

template <class R>
void check(const R& result, bool code_normal) {
  if (result) {
    check_read(*result, code_normal);
  } else if constexpr (std::is_same_v<typename R::error_type, enrol::EnrolError>) {
    check_sentence(result.error().text());
  } else {
    check_sentence(result.error());
  }
}

}  // namespace

TOLVARAN_FUZZ_TARGET(enrol_entry) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::size_t line_end = text.find('\n');
  const std::string_view entry = text.substr(0, line_end);
  const std::optional<std::string_view> server =
      line_end == std::string_view::npos ? std::nullopt : std::optional(text.substr(line_end + 1));

  const auto link = enrol::parse_link_text(text);
  check(link, true);
  if (link) {
    const auto again = enrol::parse_link_text(link->sink + "/e/" + link->code);
    if (!again || *again != *link) fuzz::fail("a link written again from its sink and code reads otherwise", text);
  }
  check(enrol::parse_entry(entry, server, default_sink), true);
  check(enrol::parse_request_entry(entry, server.value_or(""), default_sink), true);
  check(enrol::parse_server_and_code(entry, "ACDEFHJK"), false);
  if (auto sink = enrol::normalise_sink(text)) {
    check_read(enrol::SinkAndCode{*sink, ""}, false);
  } else {
    check_sentence(sink.error());
  }

  if (enrol::valid_host(text)) {
    const std::string sink = "https://" + std::string(text);
    auto kept = enrol::normalise_sink(sink);
    if (!kept || *kept != sink) fuzz::fail("a host that passes the rule makes a sink address the rule changes", sink);
  }
  const std::string_view host = enrol::url_host(text);
  if (host.size() > text.size()) fuzz::fail("a host part longer than its URL", text);
  const std::string name = enrol::service_name(std::string(entry), text);
  if (name.size() > text.size()) fuzz::fail("a service name longer than what it came from", name);
  return 0;
}
