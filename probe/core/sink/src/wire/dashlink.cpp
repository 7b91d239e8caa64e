/*
 * Mints a random token, hashes it behind LABEL, and builds or splits the link holding it after
 * "/d/".
 */
#include "tolvaran/core/wire/dashlink.hpp"

#include <sodium.h>

#include <array>

#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/hex.hpp"

namespace tolvaran::dashlink {

std::string mint() {
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  return hex_lower(raw);
}

std::string hash(std::string_view token) { return wire::sha256_hex(std::string(LABEL) + std::string(token)); }

std::string link(std::string_view base, std::string_view token) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/d/" + std::string(token);
}

std::optional<std::string> base_of(std::string_view link) {
  const auto at = link.rfind("/d/");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::string(link.substr(0, at));
}

}  // namespace tolvaran::dashlink
