// The reading rule every Wi-Fi source shares.
#include "tolvaran/core/platform/wifi.hpp"

#include <array>
#include <limits>

namespace tolvaran::platform {
namespace {

// The order is the code's meaning: a word's position plus one is its code.
constexpr std::array<std::string_view, 7> phy_words{"a", "b", "g", "n", "ac", "ax", "be"};

std::optional<std::string> phy_word(std::uint64_t code) {
  // Codes start at 1, so 5 gives "ac", while 0 and 8 give nothing.
  if (code < 1 || code > phy_words.size()) return std::nullopt;
  return std::string(phy_words[code - 1]);
}

std::optional<std::uint32_t> width_of(std::uint64_t code) {
  switch (code) {
    case 1: return 20;
    case 2: return 40;
    case 3: return 80;
    case 4: return 160;
    default: return std::nullopt;
  }
}

}  // namespace

// Gives the channel's centre frequency in MHz; band codes 1, 2 and 3 are the 2.4, 5 and 6 GHz
// bands. Channel 6 in band 1 gives 2407 + 30 = 2437, and channel 36 in band 2 gives 5000 + 180 =
// 5180.
std::optional<std::uint32_t> band_mhz(std::uint64_t channel, std::uint64_t band) {
  // Checked before narrowing, as 2^32 + 6 would otherwise wrap round to channel 6.
  if (channel > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto ch = static_cast<std::uint32_t>(channel);
  switch (band) {
    case 1:
      // Channel 14 lies off the 5 MHz grid, where the formula would give 2477.
      if (ch == 14) return 2484;
      if (ch >= 1 && ch <= 13) return 2407 + 5 * ch;
      return std::nullopt;
    case 2:
      if (ch >= 1 && ch <= 196) return 5000 + 5 * ch;
      return std::nullopt;
    case 3:
      if (ch >= 1 && ch <= 233) return 5950 + 5 * ch;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<WifiReading> read(WifiSource& source) {
  if (!source.available()) return std::nullopt;

  WifiReading r;
  r.rssi_dbm = source.rssi_dbm();
  r.noise_dbm = source.noise_dbm();
  // A rate of zero is treated as not known.
  if (auto rate = source.tx_rate_mbps(); rate && *rate > 0) r.tx_rate_mbps = rate;
  if (auto rate = source.rx_rate_mbps(); rate && *rate > 0) r.rx_rate_mbps = rate;
  if (auto code = source.phy_mode()) r.phy = phy_word(*code);
  // Number and width are translated separately, so an unknown width code still leaves the band in
  // place.
  if (auto ch = source.channel()) {
    r.band_mhz = band_mhz(ch->number, ch->band);
    r.width_mhz = width_of(ch->width);
  }

  // A width alone says nothing about the link.
  if (!r.rssi_dbm && !r.noise_dbm && !r.tx_rate_mbps && !r.phy && !r.band_mhz) return std::nullopt;

  r.ap_changes = source.ap_changes();
  r.source = source.source_name();
  return r;
}

}  // namespace tolvaran::platform
