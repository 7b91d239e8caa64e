#include "tolvaran/agent/update/autoupdate.hpp"

namespace tolvaran::autoupdate {

std::string cap_event_detail(std::string_view text) {
  if (text.size() <= event_detail_cap) return std::string(text);
  // "…" is 3 bytes; the cut falls at a byte that starts a character (not 10xxxxxx).
  std::size_t cut = event_detail_cap - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string_view update_mode_words(std::string_view mode) {
  if (mode == "attended") return " by hand";
  if (mode == "unattended") return " unattended";
  return "";
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t install_spread_s(std::string_view device_id) {
  if (device_id.empty()) return 21511;
  return fnv1a_64(device_id) % 21601;
}

}  // namespace tolvaran::autoupdate
