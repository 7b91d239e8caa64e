// The Wi-Fi link's facts under the row of stops, and the flag after a move to the 2.4 GHz band
// that slowed the link.
#include <fmt/format.h>

#include <string>

#include "tolvaran/core/record/wifi.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/text.hpp"

namespace tolvaran::panel::view {
namespace {

// Both ends belong to the range, so exactly 2500 MHz still counts as the 2.4 GHz band.
bool in(std::uint32_t mhz, std::uint32_t low, std::uint32_t high) { return low <= mhz && mhz <= high; }

bool on_2_4_ghz(std::uint32_t mhz) { return in(mhz, 2400, 2500); }

// The ranges leave gaps, and a frequency in a gap gets no band instead of the nearest one: 5900 is
// 5 GHz, 5910 is nothing, 5925 is 6 GHz.
std::optional<std::string> band_of(std::optional<std::uint32_t> mhz) {
  if (!mhz) return std::nullopt;
  if (on_2_4_ghz(*mhz)) return "2.4 GHz";
  if (in(*mhz, 5000, 5900)) return "5 GHz";
  if (in(*mhz, 5925, 7125)) return "6 GHz";
  return std::nullopt;
}

// The checks run from the strongest level down, so their order matters: -67 is good, -68 and -75
// are fair, -76 is weak.
std::optional<Signal> signal_of(std::optional<std::int32_t> rssi) {
  if (!rssi) return std::nullopt;
  if (*rssi >= -67) return Signal::good;
  if (*rssi >= -75) return Signal::fair;
  return Signal::weak;
}

// The match is exact, so another spelling or an unlisted standard gives no generation.
std::optional<std::string> generation_of(const std::optional<std::string>& phy) {
  if (!phy) return std::nullopt;
  if (*phy == "be") return "Wi-Fi 7";
  if (*phy == "ax") return "Wi-Fi 6";
  if (*phy == "ac") return "Wi-Fi 5";
  if (*phy == "n") return "Wi-Fi 4";
  return std::nullopt;
}

bool is_wifi(const wire::Link& link) { return link.kind == platform::IfaceKind::wifi; }

}  // namespace

std::optional<ViewLink> link_of(const wire::Link& link) {
  if (!is_wifi(link)) return std::nullopt;
  ViewLink view;
  view.band = band_of(link.band_mhz);
  // The channel comes from the frequency independently of the band name, so a frequency in a gap
  // of band_of is still looked up here.
  if (link.band_mhz) view.channel = wifi::freq_to_channel(*link.band_mhz);
  view.width_mhz = link.width_mhz;
  view.rssi_dbm = link.rssi_dbm;
  view.signal = signal_of(link.rssi_dbm);
  view.tx_rate_mbps = link.tx_rate_mbps;
  view.generation = generation_of(link.phy);
  return view;
}

// The flag needs both a link that is on 2.4 GHz now and a newest change that went there and was
// followed by at least one rate drop; a link that has since moved back gets none.
std::optional<BandFlag> band_flag_of(const wire::Link& link, const std::optional<NewestBandChange>& change,
                                     double now) {
  if (!is_wifi(link) || !link.band_mhz || !on_2_4_ghz(*link.band_mhz)) return std::nullopt;
  // The kind of change is recognised by the opening words of its text, so rewording that text
  // where it is produced would silence the flag.
  if (!change || !change->text.starts_with("Moved to 2.4 GHz") || change->rate_drops <= 0) return std::nullopt;
  std::string since = age_text(now - static_cast<double>(change->ts));
  // Only the span is kept: "3 min ago" would become "3 min". A text without " ago" stays whole.
  if (const auto ago = since.find(" ago"); ago != std::string::npos) since.resize(ago);
  const std::string times = change->rate_drops == 1 ? std::string("once") : fmt::format("{} times", change->rate_drops);
  return BandFlag{std::move(since),
                  fmt::format("Slower, more crowded band; the link rate fell {} since. Speed is measured on it.", times)};
}

}  // namespace tolvaran::panel::view
