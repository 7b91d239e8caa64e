// Readers of nl80211 answers and events over plain bytes, and the rules the Linux Wi-Fi source
// applies to what they read.
#include "tolvaran/core/platform/linux/nl80211.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <functional>

namespace tolvaran::platform::nl80211 {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Netlink records start on four-byte boundaries. Adding 3 and clearing the low two bits rounds up:
// 5 becomes 8, while 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies the value out because the bytes need not be aligned for T. Nothing is bounds-checked
// here: the caller must already know that off + sizeof(T) fits in b.
template <typename T>
T read_at(Bytes b, std::size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

// Calls fn(type, payload) for each whole attribute; a damaged one ends the walk.
void walk_attrs(Bytes b, const std::function<void(std::uint16_t, Bytes)>& fn) {
  std::size_t off = 0;
  // The last record may come without its padding, which leaves off up to three bytes past the end.
  // The addition on the left then simply ends the loop, and inside it b.size() - off cannot wrap.
  while (off + sizeof(nlattr) <= b.size()) {
    const auto a = read_at<nlattr>(b, off);
    // A length of 0 would leave off where it is and loop forever, and 1 to 3 would wrap the
    // payload size below. A length beyond the remaining bytes would read past the buffer.
    if (a.nla_len < sizeof(nlattr) || a.nla_len > b.size() - off) return;
    // The mask removes the nested and byte-order flag bits, so a nested attribute still matches
    // its plain constant in the callers.
    fn(static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK), b.subspan(off + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    off += align4(a.nla_len);
  }
}

// A payload that is too short gives nothing, so the caller's field stays unset instead of holding
// a partial number. Extra bytes are ignored.
std::optional<std::uint32_t> u32(Bytes p) {
  if (p.size() < 4) return std::nullopt;
  return read_at<std::uint32_t>(p, 0);
}

std::optional<std::uint16_t> u16(Bytes p) {
  if (p.size() < 2) return std::nullopt;
  return read_at<std::uint16_t>(p, 0);
}

// A one-byte attribute the kernel fills with a signed dBm value.
std::optional<std::int32_t> s8(Bytes p) {
  if (p.empty()) return std::nullopt;
  // The cast restores the sign: the byte 196 becomes 196 - 256 = -60 dBm.
  return static_cast<std::int8_t>(p[0]);
}

// Reads a nested rate into `bitrate`; the modulation flags go to `flags` when given (the
// transmit rate's, which name the PHY mode).
void read_rate(Bytes rate, std::optional<std::uint32_t>& bitrate, StationFacts* flags) {
  // Both figures are collected before one is chosen, so the order of the attributes does not
  // matter. A 32-bit figure of zero falls back to the 16-bit one, and with neither the caller's
  // bitrate is left as it was.
  std::optional<std::uint32_t> rate32;
  std::optional<std::uint16_t> rate16;
  StationFacts ignored;
  // Without a receiver the flags land in a local that is thrown away, which spares each case a
  // null test.
  StationFacts& f = flags != nullptr ? *flags : ignored;
  walk_attrs(rate, [&](std::uint16_t type, Bytes p) {
    switch (type) {
      case NL80211_RATE_INFO_BITRATE32: rate32 = u32(p); break;
      case NL80211_RATE_INFO_BITRATE: rate16 = u16(p); break;
      case NL80211_RATE_INFO_MCS: f.ht = true; break;
      case NL80211_RATE_INFO_VHT_MCS: f.vht = true; break;
      case NL80211_RATE_INFO_HE_MCS: f.he = true; break;
      case NL80211_RATE_INFO_EHT_MCS: f.eht = true; break;
      default: break;
    }
  });
  // The 16-bit figure saturates above 6553.5 Mbit/s; the 32-bit one is the truth when given.
  if (rate32 && *rate32 > 0) bitrate = rate32;
  else if (rate16) bitrate = *rate16;
}

}  // namespace

// Missing attributes leave their fields unset. When one is repeated the last one counts, even if
// it is too short and so clears the field again.
InterfaceFacts parse_interface(std::span<const std::uint8_t> attrs) {
  InterfaceFacts f;
  walk_attrs(attrs, [&](std::uint16_t type, Bytes p) {
    switch (type) {
      case NL80211_ATTR_IFINDEX: f.ifindex = u32(p); break;
      case NL80211_ATTR_IFTYPE: f.iftype = u32(p); break;
      case NL80211_ATTR_WIPHY_FREQ: f.freq_mhz = u32(p); break;
      case NL80211_ATTR_CHANNEL_WIDTH: f.width = u32(p); break;
      default: break;
    }
  });
  return f;
}

// No result means that there was no station attribute at all; an empty one still gives a
// StationFacts with nothing set. Each station attribute starts from a fresh value, so a later one
// replaces an earlier one whole and never mixes with it.
std::optional<StationFacts> parse_station(std::span<const std::uint8_t> attrs) {
  std::optional<StationFacts> found;
  walk_attrs(attrs, [&](std::uint16_t type, Bytes p) {
    if (type != NL80211_ATTR_STA_INFO) return;
    StationFacts s;
    walk_attrs(p, [&](std::uint16_t t, Bytes q) {
      switch (t) {
        case NL80211_STA_INFO_SIGNAL: s.signal_dbm = s8(q); break;
        // Only the transmit rate is given &s, so a different modulation on the receive side cannot
        // change what phy_code() answers.
        case NL80211_STA_INFO_TX_BITRATE: read_rate(q, s.tx_bitrate, &s); break;
        case NL80211_STA_INFO_RX_BITRATE: read_rate(q, s.rx_bitrate, nullptr); break;
        case NL80211_STA_INFO_TX_PACKETS: s.tx_packets = u32(q); break;
        case NL80211_STA_INFO_TX_RETRIES: s.tx_retries = u32(q); break;
        case NL80211_STA_INFO_TX_FAILED: s.tx_failed = u32(q); break;
        default: break;
      }
    });
    found = s;
  });
  return found;
}

std::optional<SurveyFacts> parse_survey(std::span<const std::uint8_t> attrs) {
  std::optional<SurveyFacts> found;
  walk_attrs(attrs, [&](std::uint16_t type, Bytes p) {
    if (type != NL80211_ATTR_SURVEY_INFO) return;
    SurveyFacts s;
    walk_attrs(p, [&](std::uint16_t t, Bytes q) {
      if (t == NL80211_SURVEY_INFO_FREQUENCY) s.freq_mhz = u32(q);
      if (t == NL80211_SURVEY_INFO_NOISE) s.noise_dbm = s8(q);
      // This attribute is a flag: its presence is the whole value, so the payload is not looked
      // at.
      if (t == NL80211_SURVEY_INFO_IN_USE) s.in_use = true;
    });
    found = s;
  });
  return found;
}

// Takes the centre frequency in MHz and gives the channel number, a band code (1 for 2.4 GHz, 2
// for 5 GHz, 3 for 6 GHz) and a width code, where 0 stands for unknown. A frequency off these
// grids has no channel.
std::optional<WifiChannel> channel_of(std::uint32_t f, std::optional<std::uint32_t> width) {
  WifiChannel ch;
  // Channel 14 lies off the 5 MHz grid of the others (2484 - 2407 = 77), so the formula below
  // cannot produce it.
  if (f == 2484) {
    ch = {14, 1, 0};
  } else if (f >= 2412 && f <= 2472 && (f - 2407) % 5 == 0) {
    // For example, 2437 gives (2437 - 2407) / 5 = channel 6.
    ch = {(f - 2407) / 5, 1, 0};
  } else if (f >= 5005 && f <= 5945 && f % 5 == 0) {
    // For example, 5180 gives 180 / 5 = channel 36.
    ch = {(f - 5000) / 5, 2, 0};
  } else if (f >= 5955 && f <= 7115 && f % 5 == 0) {
    // Numbering starts again in this band: 5955 gives channel 1, so a channel number means little
    // without its band.
    ch = {(f - 5950) / 5, 3, 0};
  } else {
    return std::nullopt;
  }
  // A width that the switch does not list leaves the code at 0, just as a missing width does.
  if (width) {
    switch (*width) {
      case NL80211_CHAN_WIDTH_20_NOHT:
      case NL80211_CHAN_WIDTH_20: ch.width = 1; break;
      case NL80211_CHAN_WIDTH_40: ch.width = 2; break;
      case NL80211_CHAN_WIDTH_80: ch.width = 3; break;
      case NL80211_CHAN_WIDTH_80P80:
      case NL80211_CHAN_WIDTH_160: ch.width = 4; break;
      default: break;
    }
  }
  return ch;
}

// The flags are tested from the newest generation down, so a rate that sets several gets the
// highest code. With no flag the band decides, and a 6 GHz or unknown frequency gives no code.
std::optional<std::uint64_t> phy_code(const StationFacts& s, std::optional<std::uint32_t> freq) {
  if (s.eht) return 7;
  if (s.he) return 6;
  if (s.vht) return 5;
  if (s.ht) return 4;
  if (!freq) return std::nullopt;
  if (auto ch = channel_of(*freq, std::nullopt)) {
    if (ch->band == 2) return 1;
    if (ch->band == 1) return 3;
  }
  return std::nullopt;
}

// One known counter is enough for a result; those not reported keep the defaults of
// StationCounters.
std::optional<StationCounters> station_counters(const StationFacts& s) {
  if (!s.tx_packets && !s.tx_retries && !s.tx_failed) return std::nullopt;
  StationCounters c;
  if (s.tx_retries) c.retries = *s.tx_retries;
  if (s.tx_failed) c.ack_failures = *s.tx_failed;
  if (s.tx_packets) c.frames = *s.tx_packets;
  return c;
}

// Walks the netlink messages of one received buffer. A damaged length ends the walk, but the
// events counted before it are kept.
std::uint64_t count_ap_events(std::span<const std::uint8_t> b, std::uint16_t family) {
  std::uint64_t n = 0;
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= b.size()) {
    const auto h = read_at<nlmsghdr>(b, off);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > b.size() - off) break;
    const Bytes body = b.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Generic netlink families get their message type at run time, hence the parameter. The size
    // test must come before the generic header is read from the body.
    if (h.nlmsg_type == family && body.size() >= GENL_HDRLEN) {
      const auto g = read_at<genlmsghdr>(body, 0);
      if (g.cmd == NL80211_CMD_ROAM) {
        ++n;
      } else if (g.cmd == NL80211_CMD_CONNECT) {
        // A connect event also reports a failed attempt; only a success changes the access point.
        std::optional<std::uint16_t> status;
        walk_attrs(body.subspan(GENL_HDRLEN), [&](std::uint16_t type, Bytes p) {
          if (type == NL80211_ATTR_STATUS_CODE) status = u16(p).value_or(1);
        });
        // A missing status counts as success and one too short to read as failure, since
        // value_or(1) replaced it above. Status 0 therefore counts, and 17 does not.
        if (status.value_or(0) == 0) ++n;
      }
    }
    off += align4(h.nlmsg_len);
  }
  return n;
}

}  // namespace tolvaran::platform::nl80211
