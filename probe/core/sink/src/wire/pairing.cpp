/*
 * Makes and checks the address of a pairing page. `draw` gives 64 lowercase hex digits, the one
 * form `id` accepts and hashes; `page` puts the identifier it is handed, a name and a platform
 * behind the "#", the part of an address that HTTP requests leave out. `check_page` goes the other
 * way and accepts an address only on the origin of a listed service. Nothing here keeps state
 * between calls.
 */
#include "tolvaran/core/wire/pairing.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::pairing {

namespace {

// Unreserved ASCII stays; every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A plain char may be signed; as unsigned, byte 0xC3 prints as %C3 and not as a negative
    // number.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace

std::string draw() {
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  return hex_lower(raw);
}

std::optional<std::string> id(std::string_view secret) {
  // Uppercase is refused, not folded: the digest is taken over the text, so "AB" and "ab" would
  // give two ids for the same bytes.
  if (secret.size() != 64 || secret.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  return wire::sha256_hex(std::string(LABEL) + std::string(secret));
}

weburl::Result page(std::string_view home_service, std::string_view pair_id, std::string_view name,
                    std::string_view platform) {
  const weburl::WebAddress home = TOLVARAN_TRY(weburl::home_service(home_service));
  const std::string valid = utf8::lossy(name);
  // The cut comes before the encoding, so it counts characters of the name and cannot split a %XX.
  std::string fragment = fmt::format("p={}&n={}", pair_id, percent_encode(utf8::first_chars(utf8::trim(valid), max_name_chars)));
  // An unlisted platform is left out without an error.
  if (platform == "macos" || platform == "linux" || platform == "windows") fragment += fmt::format("&os={}", platform);
  std::string_view origin = home.text;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return weburl::parse(fmt::format("{}/home/pair#{}", origin, fragment));
}

weburl::Result check_page(std::string_view address, std::span<const std::string> home_services) {
  weburl::WebAddress page = TOLVARAN_TRY(weburl::parse(address));
  // A service that `home_service` refuses matches nothing; the others are still tried.
  const bool on_home_service = std::ranges::any_of(home_services, [&](const std::string& service) {
    const auto home = weburl::home_service(service);
    return home && home->origin == page.origin;
  });
  // What follows the host and port: it begins at the first "/", "?" or "#" after the scheme's
  // "//", as the parser reads it. A "/" found further on (inside a query or a fragment) does not
  // start the path, so "https://home.example#/home/pair#p=" is not a pairing page.
  std::string_view rest;
  if (const std::size_t slashes = address.find("//"); slashes != std::string_view::npos) {
    const std::size_t end = address.find_first_of("/?#", slashes + 2);
    if (end != std::string_view::npos) rest = address.substr(end);
  }
  // The fragment must follow the path directly: a query or a longer path between them fails the
  // check.
  const bool pairing_path = rest.starts_with(page_path) && rest.substr(page_path.size()).starts_with(page_fragment);
  if (!on_home_service || !pairing_path) {
    return std::unexpected(weburl::Refused{weburl::Refused::Reason::not_home_service, {}});
  }
  return page;
}

}  // namespace tolvaran::pairing
