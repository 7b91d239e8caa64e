// The Linux Wi-Fi source: nl80211 answers and events built by hand the way the kernel writes
// them, the access-point listener fed through a socket the test holds, and what this machine
// gives when it has no Wi-Fi.
#include "tolvaran/core/platform/linux/wifi.hpp"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/record/wifi.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::platform::nl80211 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds a run of netlink attributes.
class Attrs {
 public:
  Attrs& raw(std::uint16_t type, const void* data, std::size_t len) {
    nlattr a{};
    // The length counts the header and the payload but not the padding behind it. A u16 gives 4 +
    // 2 = 6 here, yet takes up 8 bytes in the buffer.
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    put(&a, sizeof a);
    put(data, len);
    return *this;
  }
  Attrs& u32(std::uint16_t type, std::uint32_t v) { return raw(type, &v, 4); }
  Attrs& u16(std::uint16_t type, std::uint16_t v) { return raw(type, &v, 2); }
  Attrs& s8(std::uint16_t type, std::int8_t v) { return raw(type, &v, 1); }
  // Being present is the whole value of a flag, so it is a bare 4-byte header with no payload. The
  // null pointer is never read because the length is 0.
  Attrs& flag(std::uint16_t type) { return raw(type, nullptr, 0); }
  // The nested bit is part of the type on the wire, so a reader has to mask it off before
  // comparing with the plain constant. The inner run is already padded to a multiple of 4.
  Attrs& nest(std::uint16_t type, const Attrs& inner) {
    return raw(static_cast<std::uint16_t>(type | NLA_F_NESTED), inner.bytes_.data(), inner.bytes_.size());
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    // Rounds the size up to a multiple of 4 and fills with zeros: 6 becomes 8 and 8 stays 8. Since
    // each put() leaves the buffer aligned, the next attribute starts where the walk expects it.
    bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0);
  }
  Bytes bytes_;
};

// One generic netlink message of `family` carrying `cmd` and `attrs`.
Bytes genl_message(std::uint16_t family, std::uint8_t cmd, const Attrs& attrs = {}) {
  // Leaves 16 + 4 = 20 bytes for the two headers, which are copied in last because nlmsg_len is
  // the size of the whole message. Without attributes it is 20; with one u16 it is 28.
  Bytes out(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  out.insert(out.end(), attrs.bytes().begin(), attrs.bytes().end());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(out.size());
  h.nlmsg_type = family;
  genlmsghdr g{};
  g.cmd = cmd;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &g, sizeof g);
  return out;
}

// Messages can be set end to end without filler, because genl_message() makes lengths that are
// multiples of 4.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a VHT access point on channel 36 at 80 MHz looks like.
Attrs interface_answer() {
  // Channel 36 lies at 5000 + 36 * 5 = 5180 MHz, and the 80 MHz block that holds it runs from 5170
  // to 5250 with its centre at 5210.
  return Attrs()
      .u32(NL80211_ATTR_IFINDEX, 3)
      .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
      .u32(NL80211_ATTR_WIPHY_FREQ, 5180)
      .u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80)
      .u32(NL80211_ATTR_CENTER_FREQ1, 5210);
}

// The cumulative frame counts of one station answer.
struct Sent {
  std::uint32_t packets = 0;
  std::uint32_t retries = 0;
  std::uint32_t failed = 0;
};

// A station answer as mac80211 writes it for the access point (in attribute order, with the
// counters and figures the reader skips among those it takes).
Attrs station_answer(Sent sent = {1000, 10, 2}) {
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  const std::uint64_t rx_bytes = 4'000'000, tx_bytes = 250'000;
  // Bitrates are in steps of 0.1 Mbit/s, so 8667 is 866.7. Neighbouring values differ on purpose
  // to the reader: taking the averaged signal gives -55 instead of -52, and taking the receive
  // rate's flags gives HE instead of VHT. The 8-byte counters check that the walk steps by each
  // attribute's own length.
  return Attrs()
      .u32(NL80211_ATTR_IFINDEX, 3)
      .raw(NL80211_ATTR_MAC, mac, sizeof mac)
      .u32(NL80211_ATTR_GENERATION, 7)
      .nest(NL80211_ATTR_STA_INFO, Attrs()
                                       .u32(NL80211_STA_INFO_INACTIVE_TIME, 40)
                                       .raw(NL80211_STA_INFO_RX_BYTES64, &rx_bytes, sizeof rx_bytes)
                                       .raw(NL80211_STA_INFO_TX_BYTES64, &tx_bytes, sizeof tx_bytes)
                                       .u32(NL80211_STA_INFO_RX_PACKETS, 3100)
                                       .u32(NL80211_STA_INFO_TX_PACKETS, sent.packets)
                                       .u32(NL80211_STA_INFO_TX_RETRIES, sent.retries)
                                       .u32(NL80211_STA_INFO_TX_FAILED, sent.failed)
                                       .s8(NL80211_STA_INFO_SIGNAL, -52)
                                       .s8(NL80211_STA_INFO_SIGNAL_AVG, -55)
                                       .nest(NL80211_STA_INFO_TX_BITRATE, Attrs()
                                                                              .u16(NL80211_RATE_INFO_BITRATE, 8667)
                                                                              .u32(NL80211_RATE_INFO_BITRATE32, 8667)
                                                                              .raw(NL80211_RATE_INFO_VHT_MCS, "\x09", 1)
                                                                              .raw(NL80211_RATE_INFO_VHT_NSS, "\x02", 1)
                                                                              .flag(NL80211_RATE_INFO_80_MHZ_WIDTH))
                                       .nest(NL80211_STA_INFO_RX_BITRATE, Attrs()
                                                                              .u16(NL80211_RATE_INFO_BITRATE, 5850)
                                                                              .u32(NL80211_RATE_INFO_BITRATE32, 5850)
                                                                              .raw(NL80211_RATE_INFO_HE_MCS, "\x0b", 1)
                                                                              .flag(NL80211_RATE_INFO_80_MHZ_WIDTH)));
}

Attrs survey_answer(std::uint32_t freq, std::int8_t noise, bool in_use) {
  Attrs info;
  info.u32(NL80211_SURVEY_INFO_FREQUENCY, freq).s8(NL80211_SURVEY_INFO_NOISE, noise);
  // An entry not in use leaves the flag out; writing it with a zero value would still count as
  // present.
  if (in_use) info.flag(NL80211_SURVEY_INFO_IN_USE);
  return Attrs().u32(NL80211_ATTR_IFINDEX, 3).nest(NL80211_ATTR_SURVEY_INFO, info);
}

// The three survey entries have different noise figures, so the value alone tells which was
// picked: -91 belongs to 5180, the interface's frequency and the one in use. Only the frame counts
// vary between callers.
Snapshot snapshot_of_fixtures(Sent sent = {1000, 10, 2}) {
  Snapshot snap;
  snap.iface = parse_interface(interface_answer().bytes());
  snap.up = true;
  snap.station = parse_station(station_answer(sent).bytes());
  for (const auto& a : {survey_answer(5160, -97, false), survey_answer(5180, -91, true), survey_answer(5200, -95, false)}) {
    if (auto s = parse_survey(a.bytes())) snap.survey.push_back(*s);
  }
  return snap;
}

TEST(Nl80211Parse, InterfaceStationAndSurveyFixtures) {
  EXPECT_EQ(parse_interface(interface_answer().bytes()),
            (InterfaceFacts{3, NL80211_IFTYPE_STATION, 5180, NL80211_CHAN_WIDTH_80}));

  auto st = parse_station(station_answer().bytes());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal_dbm, -52);
  EXPECT_EQ(st->tx_bitrate, 8667u);
  EXPECT_TRUE(st->vht);
  EXPECT_FALSE(st->ht || st->he || st->eht);  // the receive rate's flags never name the PHY mode
  EXPECT_EQ(st->rx_bitrate, 5850u);
  EXPECT_EQ(st->tx_packets, 1000u);
  EXPECT_EQ(st->tx_retries, 10u);
  EXPECT_EQ(st->tx_failed, 2u);

  EXPECT_EQ(parse_survey(survey_answer(5180, -91, true).bytes()), (SurveyFacts{5180, -91, true}));
  // An answer that lacks the nest of its own kind gives nothing at all, not a set of empty facts.
  EXPECT_FALSE(parse_station(interface_answer().bytes()));
  EXPECT_FALSE(parse_survey(station_answer().bytes()));
}

TEST(Nl80211Parse, TheWideRateWinsAndTheNarrowOneStandsIn) {
  auto rate = [](const Attrs& tx) {
    // A failed parse and an answer without a rate both come out as nullopt.
    auto st = parse_station(Attrs().nest(NL80211_ATTR_STA_INFO, Attrs().nest(NL80211_STA_INFO_TX_BITRATE, tx)).bytes());
    return st ? st->tx_bitrate : std::nullopt;
  };
  // Above 6553.5 Mbit/s the kernel's 16-bit figure is 0 and only the 32-bit one tells.
  EXPECT_EQ(rate(Attrs().u16(NL80211_RATE_INFO_BITRATE, 0).u32(NL80211_RATE_INFO_BITRATE32, 72060)), 72060u);
  EXPECT_EQ(rate(Attrs().u16(NL80211_RATE_INFO_BITRATE, 540)), 540u);
  EXPECT_EQ(rate(Attrs()), std::nullopt);
}

TEST(Nl80211Parse, ADamagedAttributeEndsTheWalk) {
  // Each u32 attribute takes 4 + 4 = 8 bytes, so index 8 is the low byte of the second one's
  // length on a little-endian machine. Writing 0x40 there claims 64 bytes where 8 are left.
  Bytes b = Attrs().u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION).u32(NL80211_ATTR_WIPHY_FREQ, 2412).bytes();
  // The second attribute claims more bytes than there are.
  b[8] = 0x40;
  const auto f = parse_interface(b);
  // What was read before the damage is kept; only the damaged attribute and whatever follows it
  // are lost.
  EXPECT_EQ(f.iftype, NL80211_IFTYPE_STATION);
  EXPECT_FALSE(f.freq_mhz);
  // A cut-off buffer reads as far as whole attributes go.
  const Bytes station = station_answer().bytes();
  // The first three attributes take 8 + 12 + 8 = 28 bytes, so the cut at 30 leaves 2 bytes of the
  // station nest, less than a header.
  EXPECT_FALSE(parse_station(Bytes(station.begin(), station.begin() + 30)));
}

TEST(Nl80211Source, FixturesGiveTheReading) {
  // The second argument supplies the count of access point changes, which the reading must carry
  // through as 2.
  Source source(snapshot_of_fixtures(), [] { return std::optional<std::uint64_t>(2); });
  auto r = read(source);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rssi_dbm, -52);
  EXPECT_EQ(r->noise_dbm, -91);  // the survey entry in use
  EXPECT_EQ(r->band_mhz, 5180u);
  EXPECT_EQ(r->width_mhz, 80u);
  EXPECT_EQ(r->phy, "ac");
  // 8667 steps of 0.1 Mbit/s. The fallback of 0 turns a missing rate into a failed check instead
  // of reading an empty optional.
  EXPECT_DOUBLE_EQ(r->tx_rate_mbps.value_or(0), 866.7);
  EXPECT_EQ(r->ap_changes, 2u);
  EXPECT_EQ(r->source, "nl80211");
  EXPECT_DOUBLE_EQ(r->rx_rate_mbps.value_or(0), 585.0);
  // The frame percentages need two readings: the station window takes them.
  EXPECT_FALSE(r->frame_pct);
}

TEST(Nl80211Station, TwoAnswersAMinuteApartGiveTheMinutesLinkFigures) {
  // The first minute on Wi-Fi keeps its counters; the next takes its percentages against them.
  const Snapshot first = snapshot_of_fixtures({1000, 10, 2});
  const Snapshot second = snapshot_of_fixtures({2000, 60, 7});
  wire::Link first_link = wifi::link_of(std::nullopt);
  auto kept = wifi::add_station(first_link, std::nullopt, station_reading_of(first));
  EXPECT_FALSE(first_link.retry_pct || first_link.ack_failure_pct);
  ASSERT_TRUE(kept);
  // The order here is retries, failures, packets, unlike Sent, which begins with the packets.
  EXPECT_EQ(*kept, (StationCounters{10, 2, 1000}));

  // An empty function is accepted: read() works without a change counter.
  Source source(second, {});
  wire::Link link = wifi::link_of(read(source));
  // The returned counters replace the kept ones, so the caller must carry them from one minute to
  // the next or the percentages have no base.
  kept = wifi::add_station(link, kept, station_reading_of(second));
  EXPECT_EQ(link.rx_rate_mbps, 585u);
  // The link holds whole Mbit/s, rounded and not cut off: 866.7 becomes 867.
  EXPECT_EQ(link.tx_rate_mbps, 867u);
  // Retries grew by 60 - 10 = 50 while packets grew by 2000 - 1000 = 1000, which is 5 percent.
  EXPECT_EQ(link.retry_pct, 5.0);
  // Failures grew by 7 - 2 = 5 over the same 1000 packets, which is 0.5 percent.
  EXPECT_EQ(link.ack_failure_pct, 0.5);
  EXPECT_FALSE(link.fcs_error_pct);
  EXPECT_EQ(kept, (StationCounters{60, 7, 2000}));
  // Figures that are absent are left out of the text, not written as null; the receive error
  // percentage is one of them.
  EXPECT_EQ(json::to_string(link),
            R"({"kind":"wifi","rssi_dbm":-52,"noise_dbm":-91,"band_mhz":5180,"width_mhz":80,"tx_rate_mbps":867,)"
            R"("rx_rate_mbps":585,"phy":"ac","retry_pct":5.0,"ack_failure_pct":0.5})");
}

TEST(Nl80211Station, WithoutAStationAnswerTheFiguresStayAbsent) {
  Snapshot unassociated = snapshot_of_fixtures();
  unassociated.station.reset();
  EXPECT_FALSE(station_reading_of(unassociated));
  // No station answer: the link keeps no station figure and the counters kept stay for later.
  wire::Link link = wifi::link_of(std::nullopt);
  const StationCounters earlier{10, 2, 1000};
  EXPECT_EQ(wifi::add_station(link, earlier, station_reading_of(unassociated)), earlier);
  EXPECT_EQ(json::to_string(link), R"({"kind":"wifi"})");

  // A station answer without counters gives a reading without them, and no window.
  Snapshot bare = snapshot_of_fixtures();
  bare.station = StationFacts{};
  bare.station->signal_dbm = -60;
  const auto reading = station_reading_of(bare);
  ASSERT_TRUE(reading);
  EXPECT_FALSE(reading->counters);
  // This differs from the case without a station answer: there the earlier counters are kept,
  // while an answer without counters drops them, so a later window has to start anew.
  EXPECT_FALSE(wifi::add_station(link, earlier, reading));
  EXPECT_FALSE(link.retry_pct || link.ack_failure_pct);
}

TEST(Nl80211Source, NoiseFromTheChannelInUseOrNone) {
  Snapshot snap = snapshot_of_fixtures();
  // No entry flagged in use: the one on the interface's frequency.
  for (auto& s : snap.survey) s.in_use = false;
  EXPECT_EQ(Source(snap, {}).noise_dbm(), -91);
  // A driver without a survey of that channel gives no noise.
  snap.survey.erase(snap.survey.begin() + 1);
  // The entry erased is the one at 5180. The neighbours at 5160 and 5200 remain with -97 and -95,
  // and neither may stand in for the missing channel.
  EXPECT_EQ(Source(snap, {}).noise_dbm(), std::nullopt);
  snap.survey.clear();
  EXPECT_EQ(Source(snap, {}).noise_dbm(), std::nullopt);
}

TEST(Nl80211Source, OnlyAStationInterfaceUpAndAssociatedIsAvailable) {
  struct Case {
    const char* what;
    // Each case spoils one condition of an otherwise good snapshot. The lambdas capture nothing,
    // so they convert to plain function pointers.
    void (*change)(Snapshot&);
  };
  const Case cases[] = {
      {"access point mode", [](Snapshot& s) { s.iface.iftype = NL80211_IFTYPE_AP; }},
      {"no type", [](Snapshot& s) { s.iface.iftype.reset(); }},
      {"down", [](Snapshot& s) { s.up = false; }},
      {"not associated", [](Snapshot& s) { s.station.reset(); }},
  };
  // The unchanged snapshot has to be available first; otherwise the failures below could not be
  // put down to the single change.
  EXPECT_TRUE(Source(snapshot_of_fixtures(), {}).available());
  for (const auto& c : cases) {
    Snapshot snap = snapshot_of_fixtures();
    c.change(snap);
    // A change count is on offer in every case, so it must not bring about a reading by itself.
    Source source(snap, [] { return std::optional<std::uint64_t>(1); });
    EXPECT_FALSE(read(source)) << c.what;
  }
}

TEST(Nl80211Source, AWidthAloneGivesNoReading) {
  Snapshot snap;
  snap.up = true;
  snap.iface.iftype = NL80211_IFTYPE_STATION;
  snap.iface.width = NL80211_CHAN_WIDTH_40;
  snap.station = StationFacts{};
  // The interface is up, a station and associated, so available() holds; the width and a change
  // count of 1 are still not enough for read().
  Source source(snap, [] { return std::optional<std::uint64_t>(1); });
  EXPECT_TRUE(source.available());
  EXPECT_FALSE(read(source));
}

TEST(Nl80211Rules, ChannelsAndWidths) {
  struct Case {
    std::uint32_t freq;
    std::optional<std::uint32_t> width;
    std::optional<WifiChannel> want;
  };
  // The expected values are channel number, band and width code. Numbers step by 5 MHz: (2412 -
  // 2407) / 5 = 1, (5180 - 5000) / 5 = 36 and (7115 - 5950) / 5 = 233, with 2484 set apart as 14.
  // Width codes 1 to 4 stand for 20, 40, 80 and 160 MHz, 80+80 counting as 160, and 0 for other or
  // absent widths. Frequencies off the grid or past a band's edge give nothing.
  const Case cases[] = {
      {2412, NL80211_CHAN_WIDTH_20_NOHT, WifiChannel{1, 1, 1}},
      {2472, NL80211_CHAN_WIDTH_20, WifiChannel{13, 1, 1}},
      {2484, NL80211_CHAN_WIDTH_20_NOHT, WifiChannel{14, 1, 1}},
      {5180, NL80211_CHAN_WIDTH_40, WifiChannel{36, 2, 2}},
      {5180, NL80211_CHAN_WIDTH_80, WifiChannel{36, 2, 3}},
      {5180, NL80211_CHAN_WIDTH_160, WifiChannel{36, 2, 4}},
      {5500, NL80211_CHAN_WIDTH_80P80, WifiChannel{100, 2, 4}},
      {5885, NL80211_CHAN_WIDTH_10, WifiChannel{177, 2, 0}},
      {5955, NL80211_CHAN_WIDTH_320, WifiChannel{1, 3, 0}},
      {7115, std::nullopt, WifiChannel{233, 3, 0}},
      {2417, NL80211_CHAN_WIDTH_5, WifiChannel{2, 1, 0}},
      {2473, NL80211_CHAN_WIDTH_20, std::nullopt},
      {2414, NL80211_CHAN_WIDTH_20, std::nullopt},
      {5950, NL80211_CHAN_WIDTH_20, std::nullopt},
      {7120, NL80211_CHAN_WIDTH_20, std::nullopt},
      {58320, NL80211_CHAN_WIDTH_20, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_of(c.freq, c.width), c.want) << c.freq;
    // The frequency goes back to itself.
    if (auto ch = channel_of(c.freq, c.width)) {
      // The band is needed for the way back, since channel 1 exists both at 2412 and at 5955 MHz.
      EXPECT_EQ(band_mhz(ch->number, ch->band), c.freq);
    }
  }
}

TEST(Nl80211Rules, PhyModeFromTheRateFlagsThenTheBand) {
  auto st = [](bool ht, bool vht, bool he, bool eht) {
    StationFacts s;
    s.ht = ht;
    s.vht = vht;
    s.he = he;
    s.eht = eht;
    return s;
  };
  struct Case {
    StationFacts station;
    std::optional<std::uint32_t> freq;
    std::optional<std::uint64_t> want;
  };
  // A rate flag outranks the frequency: HE on 2412 gives 6, not the 3 that band falls back to.
  // Without flags, 5 GHz gives 1 and 2.4 GHz gives 3, while 6 GHz or no frequency gives nothing.
  const Case cases[] = {
      {st(false, false, false, true), 5955, 7},  {st(false, false, true, false), 2412, 6},
      {st(false, true, false, false), 5180, 5},  {st(true, false, false, false), 2412, 4},
      {st(false, false, false, false), 5180, 1}, {st(false, false, false, false), 2437, 3},
      {st(false, false, false, false), 5955, std::nullopt}, {st(false, false, false, false), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phy_code(c.station, c.freq), c.want) << c.freq.value_or(0);
}

// The kernel hands out generic netlink family numbers at run time, so this one only has to match
// between the messages built here and the counting code.
constexpr std::uint16_t family = 0x1c;

TEST(Nl80211ApEvents, RoamsAndSuccessfulConnectsCount) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::uint64_t want;
  };
  // A connect counts when its status is 0 or absent; any other status is a failed attempt and
  // leaves the device without a new access point. A datagram may hold several messages, so the
  // walk must go on after the first.
  const Case cases[] = {
      {"roam", genl_message(family, NL80211_CMD_ROAM), 1},
      {"connect, status 0", genl_message(family, NL80211_CMD_CONNECT, Attrs().u16(NL80211_ATTR_STATUS_CODE, 0)), 1},
      {"connect, no status", genl_message(family, NL80211_CMD_CONNECT), 1},
      {"connect refused", genl_message(family, NL80211_CMD_CONNECT, Attrs().u16(NL80211_ATTR_STATUS_CODE, 17)), 0},
      {"connect timed out",
       genl_message(family, NL80211_CMD_CONNECT, Attrs().u16(NL80211_ATTR_STATUS_CODE, 1).flag(NL80211_ATTR_TIMED_OUT)),
       0},
      {"disconnect", genl_message(family, NL80211_CMD_DISCONNECT), 0},
      {"another family's roam", genl_message(family + 1, NL80211_CMD_ROAM), 0},
      {"two in one datagram",
       joined({genl_message(family, NL80211_CMD_ROAM), genl_message(family, NL80211_CMD_CONNECT)}), 2},
      {"a cut-off second message",
       [] {
         // Two messages of 20 bytes make 40, and the cut leaves 38. The second still claims 20
         // bytes with only 18 there, so it is not counted, while the whole one before it is.
         Bytes b = joined({genl_message(family, NL80211_CMD_ROAM), genl_message(family, NL80211_CMD_ROAM)});
         b.resize(b.size() - 2);
         return b;
       }(),
       1},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_ap_events(c.datagram, family), c.want) << c.what;
}

// Waits up to 5 s for the counter to reach `want`.
bool reaches(const std::atomic<std::uint64_t>& counter, std::uint64_t want) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (counter.load() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The loop ends at `want` or above, but the result asks for equality, so a counter that
  // overshoots is a failure too.
  return counter.load() == want;
}

TEST(Nl80211ApListener, OneCountPerEventFromFourThreads) {
  int sv[2];
  // A datagram socket pair keeps message boundaries as netlink does, so the listener can be fed
  // without nl80211 in the kernel.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd writer(sv[1]);
  // Declared before the listener, so it is destroyed after it and the listener's thread never
  // counts into a dead object.
  std::atomic<std::uint64_t> counter{0};
  auto listener = ApListener::start(UniqueFd(sv[0]), family, counter);
  ASSERT_TRUE(listener) << listener.error().text();

  constexpr int per_thread = 250;
  const Bytes roam = genl_message(family, NL80211_CMD_ROAM);
  const Bytes connect = genl_message(family, NL80211_CMD_CONNECT, Attrs().u16(NL80211_ATTR_STATUS_CODE, 0));
  const Bytes refused = genl_message(family, NL80211_CMD_CONNECT, Attrs().u16(NL80211_ATTR_STATUS_CODE, 1));
  {
    // The jthreads join when this vector goes out of scope, so all the sends are done before the
    // counter is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          // Even threads send roams and odd ones connects, each followed by a refusal. Of the 2000
          // datagrams 4 * 250 = 1000 count. A send on this blocking socket waits while the queue
          // is full, so no event is dropped.
          const Bytes& event = (t % 2 == 0) ? roam : connect;
          ASSERT_EQ(::send(writer.get(), event.data(), event.size(), 0), static_cast<ssize_t>(event.size()));
          ASSERT_EQ(::send(writer.get(), refused.data(), refused.size(), 0), static_cast<ssize_t>(refused.size()));
        }
      });
    }
  }
  EXPECT_TRUE(reaches(counter, 4 * per_thread)) << counter.load();
  // reaches() returns as soon as the counter hits 1000. The pause gives a refusal still in the
  // queue time to show up as a wrong extra count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.load(), 4u * per_thread);

  // Dropping the listener stops its thread at once.
  const auto t0 = std::chrono::steady_clock::now();
  // The writing end is still open here, so the listener has to end its thread by its own means and
  // not through a closed peer.
  listener->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The machines CI runs on have no Wi-Fi interface, so a reading is nothing and nothing is
// written to the log.
TEST(Nl80211Machine, NoWifiGivesNoReadingAndLogsNothing) {
  bool wifi = false;
  // Checked first because directory_iterator throws when the directory does not exist.
  if (std::filesystem::exists("/sys/class/net")) {
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
      wifi = wifi || std::filesystem::exists(e.path() / "wireless") || std::filesystem::exists(e.path() / "phy80211");
    }
  }
  if (wifi) GTEST_SKIP() << "this machine has a Wi-Fi interface";

  log::Capture capture;
  // Four ways to have no Wi-Fi: an interface that is not wireless, one that does not exist, an
  // empty name, and a name beyond the 15 characters Linux allows.
  EXPECT_FALSE(wifi_link("lo"));
  EXPECT_FALSE(wifi_link("no-such-if0"));
  EXPECT_FALSE(wifi_link(""));
  EXPECT_FALSE(wifi_link("a-name-far-too-long-for-any-interface"));
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(Nl80211Watch, AFailedStartIsLoggedOnceAndGivesNoCount) {
  // The failure tested here needs a kernel without the nl80211 family, so the test is skipped
  // where the socket opens.
  if (open_mlme_socket()) GTEST_SKIP() << "this kernel offers nl80211, so the watch starts";
  log::Capture capture;
  EXPECT_FALSE(ap_watch_subscribe());
  // The second call fails in the same way but must add no record: that the failure was logged is
  // remembered between calls.
  EXPECT_FALSE(ap_watch_subscribe());
  const auto records = capture.sink().records();
  // Asserted, not just expected, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].target, "tolvaran_core::platform::linux_wifi::ap_watch");
  EXPECT_EQ(records[0].message, "nl80211: no access point announcements: the kernel has no nl80211 family");
}

}  // namespace
}  // namespace tolvaran::platform::nl80211
