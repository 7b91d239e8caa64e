// Small records the measuring daemon keeps between runs: the departure it announced before the
// computer slept, shut down or the agent stopped (`departure.json`), the desktop-notice switches
// (meta "notices"), the blocked-probe notices already shown (meta "blocked-notices") and the
// networks found to be one (meta "same_network").
//
// Each reader takes one JSON document: an object's keys in any order, unknown keys skipped, a
// key given twice refused, nothing but white space after the value. The daemon counts a refused
// value as absent and takes the default.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/record/away.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::daemon_meta {

// The departure announced before the agent went away: when (wall seconds) and why ("sleep",
// "shutdown" or "agent-stop"; any other word refuses the whole record).
struct Departed {
  double at = 0.0;
  std::string why;

  static constexpr auto json_fields() {
    return json::fields<Departed>("struct Departed", json::field("at", &Departed::at),
                                  json::field("why", &Departed::why));
  }
  static std::optional<json::Error> json_check(const Departed& d);
  static json::Result<Departed> from_json(const json::Value& v);
  static json::Result<Departed> read(std::string_view text);
  std::string to_json() const;

  // The announcement kind of `why` (the check has made sure it is one).
  away::GaspKind kind() const;
  friend bool operator==(const Departed&, const Departed&) = default;
};

// Which desktop notices are posted; a missing switch is on.
struct NoticeSettings {
  bool quality = true;
  bool wifi = true;
  bool outages = true;

  static constexpr auto json_fields() {
    using T = NoticeSettings;
    return json::fields<T>("struct NoticeSettings", json::defaulted("quality", &T::quality),
                           json::defaulted("wifi", &T::wifi), json::defaulted("outages", &T::outages));
  }
  static json::Result<NoticeSettings> from_json(const json::Value& v);
  static json::Result<NoticeSettings> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const NoticeSettings&, const NoticeSettings&) = default;
};

// Which probes a blocked-probe notice was about.
enum class NoticeBlock : std::uint8_t { router, internet };
inline constexpr json::Words<NoticeBlock, 2> notice_block_words{{"router", "internet"}, "enum Block"};
constexpr const auto& json_words(NoticeBlock) { return notice_block_words; }

// One blocked-probe notice already shown: about what, on which network, when, and whether the
// block still stood.
struct Told {
  NoticeBlock block = NoticeBlock::router;
  std::string network;
  double at = 0.0;
  bool standing = false;

  static constexpr auto json_fields() {
    return json::fields<Told>("struct Told", json::field("block", &Told::block),
                              json::field("network", &Told::network), json::field("at", &Told::at),
                              json::field("standing", &Told::standing));
  }
  static json::Result<Told> from_json(const json::Value& v);
  // The whole list as meta "blocked-notices" holds it.
  static json::Result<std::vector<Told>> read_list(std::string_view text);
  static std::string list_to_json(const std::vector<Told>& list);
  friend bool operator==(const Told&, const Told&) = default;
};

// Networks seen to be one: pairs (fingerprint, network identity), oldest first. Written as a
// compact array of two-text arrays.
struct SameNetwork {
  using Pair = std::array<std::string, 2>;
  std::vector<Pair> pairs;

  static json::Result<SameNetwork> from_json(const json::Value& v);
  static json::Result<SameNetwork> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const SameNetwork&, const SameNetwork&) = default;
};

}  // namespace tolvaran::daemon_meta
