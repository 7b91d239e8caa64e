// Web addresses the agent opens (a sink's dashboard and update links, the brand's pages, a home
// service's sign-in page): the strict parse and the checks built on it.
//
// The parse has no writer, so the oracle is its own: an accepted address is the very text given
// (at most 2048 bytes, plain ASCII), its origin written back as scheme, host text and port parses
// to the same origin, the address lies on the sink it names itself, and a home service or brand
// page accepted from it is an https address on that origin. Every refusal is a sentence in valid
// UTF-8.
//
// The addresses built on a checked one: a home service's pairing page, for any computer name
// (the text after the first line feed, else the whole text), is an address unless it grows past
// the limit, and the pairing-page check accepts it, unchanged, against that service; and a
// dashboard link on an address gives that address (trailing slashes cut) back as its base.
//
// The pairing-page check on the text itself: refused against no services; accepted against one
// fixed service only as the very text given, on that service's origin, with "/home/pair#p="
// directly after the host and port.
#include <string>

#include <fmt/format.h>

#include "support.hpp"
#include "tolvaran/core/wire/dashlink.hpp"
#include "tolvaran/core/wire/pairing.hpp"
#include "tolvaran/core/wire/weburl.hpp"

namespace fuzz = tolvaran::fuzz;
namespace weburl = tolvaran::weburl;
namespace utf8 = tolvaran::utf8;

namespace {

// A result accepted, or refused with a sentence.
const weburl::WebAddress* accepted(const weburl::Result& result) {
  if (result) return &*result;
  const std::string sentence = result.error().text();
  if (sentence.empty() || !utf8::valid(sentence)) fuzz::fail("a refused address has no sentence in UTF-8", sentence);
  return nullptr;
}

void check_on_origin(const weburl::Result& result, const weburl::Origin& origin, std::string_view what) {
  const auto* address = accepted(result);
  if (address == nullptr) return;
  if (!address->origin.https || address->origin != origin) fuzz::fail(what, address->text);
}

void check_pairing_page(std::string_view text) {
  const std::size_t line_end = text.find('\n');
  const std::string_view home = text.substr(0, line_end);
  const std::string_view name = line_end == std::string_view::npos ? text : text.substr(line_end + 1);
  const weburl::Result page = tolvaran::pairing::page(home, std::string(64, 'a'), name, "linux");
  if (!weburl::home_service(home)) {
    if (page) fuzz::fail("a pairing page is built on what is not a home service", page->text);
    return;
  }
  if (!page) {
    if (page.error().reason != weburl::Refused::Reason::too_long) {
      fuzz::fail("a pairing page on a home service is refused", page.error().text());
    }
    return;
  }
  const std::string services[] = {std::string(home)};
  const weburl::Result checked = tolvaran::pairing::check_page(page->text, services);
  if (!checked || checked->text != page->text) fuzz::fail("a built pairing page fails the check", page->text);
}

void check_page_check(std::string_view text) {
  const weburl::Result without_services = tolvaran::pairing::check_page(text, {});
  if (const auto* none = accepted(without_services)) {
    fuzz::fail("a pairing page is accepted with no home services", none->text);
  }
  static const std::string services[] = {"https://home.example"};
  const weburl::Result checked = tolvaran::pairing::check_page(text, services);
  const auto* page = accepted(checked);
  if (page == nullptr) return;
  if (page->text != text) fuzz::fail("an accepted pairing page is not the text given", page->text);
  const auto home = weburl::parse(services[0]);
  if (!home || page->origin != home->origin) fuzz::fail("a pairing page is accepted off the service's origin", page->text);
  const std::size_t after_host = text.find_first_of("/?#", text.find("//") + 2);
  if (after_host == std::string_view::npos || !text.substr(after_host).starts_with("/home/pair#p=")) {
    fuzz::fail("a pairing page is accepted without its path and fragment", page->text);
  }
}

}  // namespace

TOLVARAN_FUZZ_TARGET(weburl) {
  const std::string_view text = fuzz::text_of(data, size);
  const weburl::Result parsed = weburl::parse(text);
  const auto* address = accepted(parsed);
  const auto sink = weburl::Target::check({}, text, text);

  // Trimmed forms: the home service and the brand's page take the text with white space around.
  const weburl::Result home = weburl::home_service(text);
  const weburl::Result page = weburl::brand_page(text, "/start");
  const auto trimmed = weburl::parse(utf8::trim(text));
  if (const auto* t = trimmed ? &*trimmed : nullptr) {
    check_on_origin(home, t->origin, "a home service is accepted off its own origin");
    check_on_origin(page, t->origin, "a brand page is accepted off the brand's origin");
  } else {
    if (home) fuzz::fail("a home service is accepted that does not parse", home->text);
    if (page) fuzz::fail("a brand page is accepted on a website that does not parse", page->text);
  }
  (void)accepted(home);
  (void)accepted(page);
  check_pairing_page(text);
  check_page_check(text);

  if (address == nullptr) {
    if (sink) fuzz::fail("an address that does not parse is accepted on a sink", sink->text);
    (void)accepted(sink);
    return 0;
  }
  if (address->text != text) fuzz::fail("an accepted address is not the text given", address->text);
  if (text.size() > weburl::max_length) fuzz::fail("an address longer than the limit is accepted");
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) fuzz::fail("an accepted address carries a byte outside plain ASCII", address->text);
  }
  if (!sink || sink->origin != address->origin) fuzz::fail("an address is refused on its own origin as the sink");

  const weburl::Origin& origin = address->origin;
  const std::string again =
      fmt::format("{}://{}:{}/", origin.https ? "https" : "http", origin.host_text(), origin.port);
  const weburl::Result reparsed = weburl::parse(again);
  if (!reparsed || reparsed->origin != origin) fuzz::fail("an origin written back parses as another origin", again);

  std::string_view base = text;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto back = tolvaran::dashlink::base_of(tolvaran::dashlink::link(text, std::string(32, '0')));
  if (!base.empty() && back != base) fuzz::fail("a dashboard link gives another base back", std::string(base));
  return 0;
}
