// The nl80211 readers over plain bytes, as the Linux Wi-Fi source reads the kernel's answers and
// the access-point watch its events. The first byte picks the reader (byte % 4: '0' the interface
// answer, '1' the station answer, '2' the survey answer, '3' a datagram of events, whose family
// is the next two bytes in host order); the rest is the bytes.
//
// Oracles: what an answer reader gives, written back as the kernel writes those attributes, reads
// back as the same facts; the station's counters are its frame counts as read; a channel frequency that has a channel number gives that frequency
// back, with a width code of at most 4; a PHY mode code is one the source knows. A datagram counts
// at most one change per message, and one that ends on a whole, aligned message counts twice as
// many when it comes twice.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <vector>

#include "support.hpp"
#include "tolvaran/core/platform/linux/nl80211.hpp"

namespace fuzz = tolvaran::fuzz;
namespace nl = tolvaran::platform::nl80211;
namespace platform = tolvaran::platform;

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A run of attributes, each padded to 4 bytes, as the kernel writes them.
class Attrs {
 public:
  Attrs& raw(std::uint16_t type, const void* data, std::size_t len) {
    nlattr a{};
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    put(&a, sizeof a);
    put(data, len);
    return *this;
  }
  Attrs& u32(std::uint16_t type, std::uint32_t v) { return raw(type, &v, 4); }
  Attrs& u16(std::uint16_t type, std::uint16_t v) { return raw(type, &v, 2); }
  Attrs& s8(std::uint16_t type, std::int32_t v) {
    const auto b = static_cast<std::int8_t>(v);
    return raw(type, &b, 1);
  }
  Attrs& flag(std::uint16_t type) { return raw(type, nullptr, 0); }
  Attrs& nest(std::uint16_t type, const Attrs& inner) {
    return raw(static_cast<std::uint16_t>(type | NLA_F_NESTED), inner.bytes_.data(), inner.bytes_.size());
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0);
  }
  Bytes bytes_;
};

Attrs written(const nl::InterfaceFacts& f) {
  Attrs a;
  if (f.ifindex) a.u32(NL80211_ATTR_IFINDEX, *f.ifindex);
  if (f.iftype) a.u32(NL80211_ATTR_IFTYPE, *f.iftype);
  if (f.freq_mhz) a.u32(NL80211_ATTR_WIPHY_FREQ, *f.freq_mhz);
  if (f.width) a.u32(NL80211_ATTR_CHANNEL_WIDTH, *f.width);
  return a;
}

Attrs written(const nl::StationFacts& s) {
  Attrs info;
  if (s.signal_dbm) info.s8(NL80211_STA_INFO_SIGNAL, *s.signal_dbm);
  if (s.tx_bitrate || s.ht || s.vht || s.he || s.eht) {
    Attrs rate;
    // The 32-bit figure when above 0; a rate of 0 only the 16-bit one can carry.
    if (s.tx_bitrate && *s.tx_bitrate > 0) rate.u32(NL80211_RATE_INFO_BITRATE32, *s.tx_bitrate);
    if (s.tx_bitrate && *s.tx_bitrate == 0) rate.u16(NL80211_RATE_INFO_BITRATE, 0);
    if (s.ht) rate.raw(NL80211_RATE_INFO_MCS, "\x07", 1);
    if (s.vht) rate.raw(NL80211_RATE_INFO_VHT_MCS, "\x09", 1);
    if (s.he) rate.raw(NL80211_RATE_INFO_HE_MCS, "\x0b", 1);
    if (s.eht) rate.raw(NL80211_RATE_INFO_EHT_MCS, "\x0d", 1);
    info.nest(NL80211_STA_INFO_TX_BITRATE, rate);
  }
  if (s.rx_bitrate) {
    Attrs rate;
    if (*s.rx_bitrate > 0) rate.u32(NL80211_RATE_INFO_BITRATE32, *s.rx_bitrate);
    else rate.u16(NL80211_RATE_INFO_BITRATE, 0);
    info.nest(NL80211_STA_INFO_RX_BITRATE, rate);
  }
  if (s.tx_packets) info.u32(NL80211_STA_INFO_TX_PACKETS, *s.tx_packets);
  if (s.tx_retries) info.u32(NL80211_STA_INFO_TX_RETRIES, *s.tx_retries);
  if (s.tx_failed) info.u32(NL80211_STA_INFO_TX_FAILED, *s.tx_failed);
  return Attrs().nest(NL80211_ATTR_STA_INFO, info);
}

Attrs written(const nl::SurveyFacts& s) {
  Attrs info;
  if (s.freq_mhz) info.u32(NL80211_SURVEY_INFO_FREQUENCY, *s.freq_mhz);
  if (s.noise_dbm) info.s8(NL80211_SURVEY_INFO_NOISE, *s.noise_dbm);
  if (s.in_use) info.flag(NL80211_SURVEY_INFO_IN_USE);
  return Attrs().nest(NL80211_ATTR_SURVEY_INFO, info);
}

void check_channel(std::optional<std::uint32_t> freq, std::optional<std::uint32_t> width) {
  if (!freq) return;
  const auto ch = nl::channel_of(*freq, width);
  if (!ch) return;
  if (platform::band_mhz(ch->number, ch->band) != *freq) fuzz::fail("a channel does not give its frequency back");
  if (ch->width > 4) fuzz::fail("a channel width code above 4");
}

void interface(View b) {
  const nl::InterfaceFacts f = nl::parse_interface(b);
  if (nl::parse_interface(written(f).bytes()) != f) fuzz::fail("interface facts written back read as others");
  check_channel(f.freq_mhz, f.width);
}

void station(View b) {
  const auto s = nl::parse_station(b);
  if (!s) return;
  if (nl::parse_station(written(*s).bytes()) != s) fuzz::fail("station facts written back read as others");
  // The counters are the three counts as read, present when any of them is.
  const auto counters = nl::station_counters(*s);
  if (counters.has_value() != (s->tx_packets || s->tx_retries || s->tx_failed)) fuzz::fail("counters without counts");
  if (counters && (counters->frames != s->tx_packets || counters->retries != s->tx_retries ||
                   counters->ack_failures != s->tx_failed)) {
    fuzz::fail("counters other than the counts read");
  }
  for (std::optional<std::uint32_t> freq : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(2412),
                                            std::optional<std::uint32_t>(5180), std::optional<std::uint32_t>(5975)}) {
    const auto code = nl::phy_code(*s, freq);
    if (code && *code != 1 && (*code < 3 || *code > 7)) fuzz::fail("a PHY mode code the source does not know");
  }
}

void survey(View b) {
  const auto s = nl::parse_survey(b);
  if (!s) return;
  if (nl::parse_survey(written(*s).bytes()) != s) fuzz::fail("survey facts written back read as others");
  check_channel(s->freq_mhz, std::nullopt);
}

// Whether the walk over the messages of `b` ends exactly at its end, on a 4-byte boundary.
bool whole_messages(View b) {
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= b.size()) {
    nlmsghdr h{};
    std::memcpy(&h, b.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > b.size() - off) return false;
    off += (h.nlmsg_len + 3) & ~std::size_t{3};
  }
  return off == b.size();
}

void events(View b) {
  if (b.size() < 2) return;
  std::uint16_t family = 0;
  std::memcpy(&family, b.data(), sizeof family);
  const View datagram = b.subspan(2);
  const std::uint64_t n = nl::count_ap_events(datagram, family);
  if (n > datagram.size() / sizeof(nlmsghdr)) fuzz::fail("more changes counted than messages fit");
  if (whole_messages(datagram)) {
    Bytes twice(datagram.begin(), datagram.end());
    twice.insert(twice.end(), datagram.begin(), datagram.end());
    if (nl::count_ap_events(twice, family) != 2 * n) fuzz::fail("a datagram that comes twice does not count twice");
  }
}

using Reader = void (*)(View);
constexpr std::array<Reader, 4> readers{interface, station, survey, events};

}  // namespace

TOLVARAN_FUZZ_TARGET(nl80211) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
