// The report file: one self-contained, checked, gzip-compressed JSON object that describes the
// last 1, 6 or 24 hours of this computer's connection for a provider's support desk.
//
// It says which agent made it, which window it covers, the verdict and the figures it rests on,
// the agent's reading at export and the networks of the window, and it carries the raw minute
// rows, journal events, tests and recent points, so the desk can check the verdict against the
// measurements. It never carries the LAN gateway's address: the rows and tests are put in with
// their network's `gateway` removed, and the check refuses a report that still holds one.
//
// Every record has one field list in key order, walked by the compact writer and by the reader;
// a key is always written, null standing for an absent value, unless its policy says it is left
// out. The writers check and encode the whole report before they touch the disk and create the
// file through the create-only atomic write, so an invalid or oversized report writes nothing
// and a file is never replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/core/wire/exchanges.hpp"
#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/recent.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::reportfile {

struct Error {
  std::string message;
  // The state file whose reading failed, for a terminal that names it beside the sentence so
  // that the person knows what to mend or move; none for every other failure.
  std::optional<std::filesystem::path> file = std::nullopt;
  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view report_type = "tolvaran-report";
inline constexpr std::uint32_t format_version = 1;
inline constexpr std::int32_t max_tz_offset_s = 50400;
inline constexpr std::uint64_t max_json_bytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t max_gzip_bytes = 8388608;   // 8 MiB
inline constexpr unsigned max_names_a_minute = 99;

// ---- the records, in key order ----

// The span of time a report covers: [from, to), `to` the export time rounded down to a minute.
struct Window {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint32_t hours = 0;  // 1, 6 or 24

  // The window of an export at `exported_at` (seconds, rounded down to a whole minute, towards
  // minus infinity for a negative time) covering `hours` hours.
  static Window of(std::int64_t exported_at, std::uint32_t hours);

  static constexpr auto json_fields() {
    using T = Window;
    return json::fields<T>("struct Window", json::field("from", &T::from), json::field("to", &T::to),
                           json::field("hours", &T::hours));
  }
  friend bool operator==(const Window&, const Window&) = default;
};

struct AgentInfo {
  std::string version;
  std::uint32_t protocol = build::protocol;
  std::string spec{build::spec_version};
  std::string brand;

  static constexpr auto json_fields() {
    using T = AgentInfo;
    return json::fields<T>("struct AgentInfo", json::field("version", &T::version),
                           json::field("protocol", &T::protocol), json::field("spec", &T::spec),
                           json::field("brand", &T::brand));
  }
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// The computer's operating system and processor: the sink's platform record, carrying this
// build's words (`wire::Platform::of_this_build`).
using PlatformInfo = wire::Platform;

struct Enrolment {
  std::string provider;  // the provider's display name

  static constexpr auto json_fields() {
    return json::fields<Enrolment>("struct Enrolment", json::field("provider", &Enrolment::provider));
  }
  friend bool operator==(const Enrolment&, const Enrolment&) = default;
};

// Where the trouble lies.
enum class Fault : std::uint8_t {
  none,
  unknown,
  home_wifi,
  home_network,
  router,
  past_router,
  isp,
  beyond_isp,
  spread,
  phone,
  tunnel,
  machine,
};
inline constexpr json::Words<Fault, 12> fault_words{{"none", "unknown", "home-wifi", "home-network", "router",
                                                     "past-router", "isp", "beyond-isp", "spread", "phone", "tunnel",
                                                     "machine"}};
constexpr const auto& json_words(Fault) { return fault_words; }

// How the window's minutes divide.
struct MinuteCounts {
  std::uint32_t window = 0;
  std::uint32_t measured = 0;
  std::uint32_t read = 0;
  std::uint32_t other_networks = 0;
  std::uint32_t tether = 0;
  std::uint32_t vpn = 0;
  std::uint32_t captive = 0;
  std::uint32_t blocked = 0;

  static constexpr auto json_fields() {
    using T = MinuteCounts;
    return json::fields<T>("struct MinuteCounts", json::field("window", &T::window),
                           json::field("measured", &T::measured), json::field("read", &T::read),
                           json::field("other_networks", &T::other_networks), json::field("tether", &T::tether),
                           json::field("vpn", &T::vpn), json::field("captive", &T::captive),
                           json::field("blocked", &T::blocked));
  }
  friend bool operator==(const MinuteCounts&, const MinuteCounts&) = default;
};

struct OutageFigure {
  std::uint32_t count = 0;
  std::int64_t seconds = 0;  // their total length

  static constexpr auto json_fields() {
    using T = OutageFigure;
    return json::fields<T>("struct OutageFigure", json::field("count", &T::count), json::field("seconds", &T::seconds));
  }
  friend bool operator==(const OutageFigure&, const OutageFigure&) = default;
};

struct Outages {
  OutageFigure router;
  OutageFigure wan;
  std::optional<OutageFigure> isp;
  std::optional<OutageFigure> beyond;

  static constexpr auto json_fields() {
    using T = Outages;
    return json::fields<T>("struct Outages", json::field("router", &T::router), json::field("wan", &T::wan),
                           json::null_if_none("isp", &T::isp), json::null_if_none("beyond", &T::beyond));
  }
  friend bool operator==(const Outages&, const Outages&) = default;
};

// Round-trip times of one leg, milliseconds.
struct LegLatency {
  std::optional<double> p50;
  std::optional<double> p95;

  static constexpr auto json_fields() {
    using T = LegLatency;
    return json::fields<T>("struct LegLatency", json::null_if_none("p50", &T::p50), json::null_if_none("p95", &T::p95));
  }
  friend bool operator==(const LegLatency&, const LegLatency&) = default;
};

struct Latency {
  std::optional<LegLatency> local;
  std::optional<LegLatency> wan;
  std::optional<LegLatency> isp;
  std::optional<LegLatency> beyond;

  static constexpr auto json_fields() {
    using T = Latency;
    return json::fields<T>("struct Latency", json::null_if_none("local", &T::local), json::null_if_none("wan", &T::wan),
                           json::null_if_none("isp", &T::isp), json::null_if_none("beyond", &T::beyond));
  }
  friend bool operator==(const Latency&, const Latency&) = default;
};

// Packet loss, percent.
struct LossPct {
  std::optional<double> local;
  std::optional<double> internet;

  static constexpr auto json_fields() {
    using T = LossPct;
    return json::fields<T>("struct LossPct", json::null_if_none("local", &T::local),
                           json::null_if_none("internet", &T::internet));
  }
  friend bool operator==(const LossPct&, const LossPct&) = default;
};

struct WifiFigures {
  std::uint32_t minutes = 0;
  std::optional<std::int32_t> rssi_p50;  // dBm
  std::uint32_t weak = 0;
  std::uint32_t fair = 0;
  std::uint32_t drops = 0;
  std::uint32_t roams = 0;
  std::uint32_t band_24 = 0;

  static constexpr auto json_fields() {
    using T = WifiFigures;
    return json::fields<T>("struct WifiFigures", json::field("minutes", &T::minutes),
                           json::null_if_none("rssi_p50", &T::rssi_p50), json::field("weak", &T::weak),
                           json::field("fair", &T::fair), json::field("drops", &T::drops),
                           json::field("roams", &T::roams), json::field("band_24", &T::band_24));
  }
  friend bool operator==(const WifiFigures&, const WifiFigures&) = default;
};

struct SpeedFigures {
  std::uint32_t checks = 0;
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;

  static constexpr auto json_fields() {
    using T = SpeedFigures;
    return json::fields<T>("struct SpeedFigures", json::field("checks", &T::checks),
                           json::null_if_none("down_mbps", &T::down_mbps), json::null_if_none("up_mbps", &T::up_mbps));
  }
  friend bool operator==(const SpeedFigures&, const SpeedFigures&) = default;
};

// The figures the summary's sentences rest on.
struct Figures {
  MinuteCounts minutes;
  Outages outages;
  Latency latency;
  LossPct loss_pct;
  std::optional<WifiFigures> wifi;
  std::vector<apps::Verdict> apps;  // in the scoring model's JSON form
  std::optional<SpeedFigures> speed;

  static constexpr auto json_fields() {
    using T = Figures;
    return json::fields<T>("struct Figures", json::field("minutes", &T::minutes), json::field("outages", &T::outages),
                           json::field("latency", &T::latency), json::field("loss_pct", &T::loss_pct),
                           json::null_if_none("wifi", &T::wifi), json::field("apps", &T::apps),
                           json::null_if_none("speed", &T::speed));
  }
  friend bool operator==(const Figures&, const Figures&) = default;
};

struct Summary {
  std::optional<std::string> network;  // the `id` of the first of `networks`; null with none
  Fault fault = Fault::unknown;
  std::string customer;
  std::string headline;
  std::vector<std::string> evidence;
  std::vector<std::string> check;
  std::vector<std::string> ask;
  std::vector<std::string> caveats;
  Figures figures;

  static constexpr auto json_fields() {
    using T = Summary;
    return json::fields<T>("struct Summary", json::null_if_none("network", &T::network),
                           json::field("fault", &T::fault), json::field("customer", &T::customer),
                           json::field("headline", &T::headline), json::field("evidence", &T::evidence),
                           json::field("check", &T::check), json::field("ask", &T::ask),
                           json::field("caveats", &T::caveats), json::field("figures", &T::figures));
  }
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Pillar {
  std::string name;  // "Responsiveness", "Reliability" or "Speed"
  std::optional<std::int64_t> value;
  score::Band band = score::Band::unknown;

  static constexpr auto json_fields() {
    using T = Pillar;
    return json::fields<T>("struct Pillar", json::field("name", &T::name), json::null_if_none("value", &T::value),
                           json::field("band", &T::band));
  }
  friend bool operator==(const Pillar&, const Pillar&) = default;
};

struct NowLink {
  wire::LinkKind kind;
  std::optional<std::int32_t> rssi_dbm;
  std::optional<std::uint32_t> band_mhz;
  std::optional<std::uint32_t> tx_rate_mbps;

  static constexpr auto json_fields() {
    using T = NowLink;
    return json::fields<T>("struct NowLink", json::field("kind", &T::kind),
                           json::omit_if_none("rssi_dbm", &T::rssi_dbm), json::omit_if_none("band_mhz", &T::band_mhz),
                           json::omit_if_none("tx_rate_mbps", &T::tx_rate_mbps));
  }
  friend bool operator==(const NowLink&, const NowLink&) = default;
};

// The agent's reading at export.
struct Now {
  OpenStateWord state;  // the live word as the agent wrote it
  std::string headline;
  std::optional<std::int64_t> index;  // 0 to 100
  score::Band band = score::Band::unknown;
  std::vector<Pillar> pillars;
  std::optional<NowLink> link;

  static constexpr auto json_fields() {
    using T = Now;
    return json::fields<T>("struct Now", json::field("state", &T::state), json::field("headline", &T::headline),
                           json::null_if_none("index", &T::index), json::field("band", &T::band),
                           json::field("pillars", &T::pillars), json::null_if_none("link", &T::link));
  }
  friend bool operator==(const Now&, const Now&) = default;
};

// The public address last seen on a network.
struct PublicSeen {
  std::string ip;
  std::optional<std::string> country;
  std::optional<std::string> colo;
  std::int64_t seen_at = 0;

  static constexpr auto json_fields() {
    using T = PublicSeen;
    return json::fields<T>("struct PublicSeen", json::field("ip", &T::ip), json::omit_if_none("country", &T::country),
                           json::omit_if_none("colo", &T::colo), json::field("seen_at", &T::seen_at));
  }
  friend bool operator==(const PublicSeen&, const PublicSeen&) = default;
};

// One network measured in the window.
struct NetworkEntry {
  std::string id;  // "n1", "n2", … in list order
  std::string fingerprint;
  wire::NetworkKind kind = wire::NetworkKind::private_;
  wire::LinkKind link = platform::IfaceKind::other;  // the link kind most minutes carried
  std::uint32_t minutes = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<PublicSeen> public_seen;  // JSON key "public"

  static constexpr auto json_fields() {
    using T = NetworkEntry;
    return json::fields<T>("struct NetworkEntry", json::field("id", &T::id),
                           json::field("fingerprint", &T::fingerprint), json::field("kind", &T::kind),
                           json::field("link", &T::link), json::field("minutes", &T::minutes),
                           json::field("first", &T::first), json::field("last", &T::last),
                           json::null_if_none("public", &T::public_seen));
  }
  friend bool operator==(const NetworkEntry&, const NetworkEntry&) = default;
};

// One journal event: the stored event row without its row id, its words as stored.
struct ReportEvent {
  std::int64_t ts = 0;
  std::optional<std::int64_t> ended_ts;  // null while it was still open
  OpenEventKind kind;
  OpenSeverity severity;
  OpenEventLeg leg;
  std::string detail;

  static constexpr auto json_fields() {
    using T = ReportEvent;
    return json::fields<T>("struct ReportEvent", json::field("ts", &T::ts), json::null_if_none("ended_ts", &T::ended_ts),
                           json::field("kind", &T::kind), json::field("severity", &T::severity),
                           json::field("leg", &T::leg), json::field("detail", &T::detail));
  }
  friend bool operator==(const ReportEvent&, const ReportEvent&) = default;
};

// The recent points of the window's last 30 minutes.
struct Recent {
  std::uint32_t bucket_s = 0;  // 1 to 3600
  std::vector<recent::RecentPoint> points;

  static constexpr auto json_fields() {
    using T = Recent;
    return json::fields<T>("struct Recent", json::field("bucket_s", &T::bucket_s), json::field("points", &T::points));
  }
  friend bool operator==(const Recent&, const Recent&) = default;
};

struct Report {
  std::string type{report_type};
  std::uint32_t v = format_version;
  std::string id;
  std::int64_t exported_at = 0;
  std::int32_t tz_offset_s = 0;  // local time = UTC + offset
  Window window;
  AgentInfo agent;
  PlatformInfo platform;
  std::optional<Enrolment> enrolment;
  std::optional<support::Report> support;  // embedded in its compact form
  Summary summary;
  Now now;
  std::vector<NetworkEntry> networks;
  std::vector<MinuteRow> minutes;  // ascending ts, no gateway
  std::vector<ReportEvent> events;
  std::vector<TestRecord> tests;  // ascending ts, no gateway
  std::optional<Recent> recent;

  static constexpr auto json_fields() {
    using T = Report;
    return json::fields<T>("struct Report", json::field("type", &T::type), json::field("v", &T::v),
                           json::field("id", &T::id), json::field("exported_at", &T::exported_at),
                           json::field("tz_offset_s", &T::tz_offset_s), json::field("window", &T::window),
                           json::field("agent", &T::agent), json::field("platform", &T::platform),
                           json::null_if_none("enrolment", &T::enrolment), json::null_if_none("support", &T::support),
                           json::field("summary", &T::summary), json::field("now", &T::now),
                           json::field("networks", &T::networks), json::field("minutes", &T::minutes),
                           json::field("events", &T::events), json::field("tests", &T::tests),
                           json::null_if_none("recent", &T::recent));
  }

  // The compact JSON text, unchecked.
  std::string to_json() const;
  // The strict reader of that text (unknown keys skipped, repeated keys refused), unchecked.
  static json::Result<Report> read(std::string_view text);
  static json::Result<Report> from_json(const json::Value& v);

  friend bool operator==(const Report&, const Report&) = default;
};

// ---- operations ----

// "rp_" and 32 lower-case hexadecimal digits from 16 bytes of the system's random source.
std::string new_id();
// Exactly that form: 35 bytes, upper-case digits refused.
bool valid_id(std::string_view id);

// A minute row or test as a report carries it: its network's `gateway` removed.
MinuteRow without_gateway(MinuteRow row);
TestRecord without_gateway(TestRecord test);

// The checks every written report passes, in order; the first that fails decides the message
// ("This is not a Tolvaran report file.", "This report file is version {}; this app reads
// version 1.", or "This report file is invalid: {reason}.").
Result<void> validate(const Report& report);

// Checks, writes the compact JSON (at most 32 MiB) and compresses it (at most 8 MiB).
Result<std::string> encode(const Report& report);

// "tolvaran-report-YYYY-MM-DD-HHMM" of the export moment in the report's own local time,
// `exported_at` + `tz_offset_s`, in the proleptic Gregorian calendar.
std::string file_stem(std::int64_t exported_at, std::int32_t tz_offset_s);
// The n-th name tried for a stem: "{stem}.json.gz", then "{stem}-{n}.json.gz" from n = 2.
std::string file_name(std::string_view stem, unsigned n);

// Encodes, then creates the file under the first free dated name in `folder` (up to the 99th);
// gives the path of the new file.
Result<std::filesystem::path> save_in(const Report& report, const std::filesystem::path& folder);

// Encodes, then creates the file at exactly `path`, never in place of an existing one.
Result<void> write_gz(const Report& report, const std::filesystem::path& path);

}  // namespace tolvaran::reportfile
