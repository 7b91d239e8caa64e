// The newest agent version the sink names, and the one version comparison every part of the
// agent uses (the tray's "update available", the status answer, the version check).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::update {

// The sink's answer to "which version is the newest", as the daemon keeps it. Read from an object
// or from an array of the six values in this order; `checked_ts` is written as an integer and
// reads an integer or a number with a fraction (cut to whole seconds).
struct UpdateNotice {
  std::string latest;                        // the newest version the sink names
  std::optional<std::string> download_url;   // where to fetch it, once vetted against the sink
  std::optional<std::string> sha256;         // the archive's SHA-256 as the sink gives it
  std::optional<std::string> notes_url;      // the release notes page, once vetted
  std::optional<std::string> min_supported;  // the oldest version the sink still accepts
  std::int64_t checked_ts = 0;               // Unix seconds of the check that produced it

  static constexpr auto json_fields() {
    return json::fields<UpdateNotice>(
        "struct UpdateNotice", json::field("latest", &UpdateNotice::latest),
        json::null_if_none("download_url", &UpdateNotice::download_url),
        json::null_if_none("sha256", &UpdateNotice::sha256), json::null_if_none("notes_url", &UpdateNotice::notes_url),
        json::null_if_none("min_supported", &UpdateNotice::min_supported),
        json::field("checked_ts", &UpdateNotice::checked_ts).read_with(&UpdateNotice::read_checked_ts)).or_array();
  }
  // Inline: the history library reads notices too and links nothing of the wire code.
  static std::optional<json::Error> read_checked_ts(const json::Value* v, std::int64_t& out) {
    if (v == nullptr) return json::missing_field("checked_ts");
    if (v->is_float() && !v->is_wide_integer()) {
      out = whole_seconds(v->as_f64());
      return std::nullopt;
    }
    return json::decode(*v, out);
  }
  // Kept here: the history library stores the notice in its meta table and links no wire code.
  static json::Result<UpdateNotice> read(std::string_view text) { return json::read<UpdateNotice>(text); }
  static json::Result<UpdateNotice> from_json(const json::Value& v) { return json::read_record<UpdateNotice>(v); }
  // Compact, members in the order above, an absent link or text as null: meta `update_notice`
  // and the `update` member of live.json.
  std::string to_json() const { return json::to_string(*this); }


  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

// Whether a fresh notice is written to meta: when none is current, when any of `latest`,
// `download_url`, `sha256`, `notes_url` and `min_supported` differs from the current one, or
// when its `checked_ts` is more than 3599 s away from the one last written (none written yet
// counts as away). A check that only repeats the answer is written about once an hour.
bool notice_needs_write(const std::optional<UpdateNotice>& current, const UpdateNotice& fresh,
                        std::optional<std::int64_t> last_written_ts);

// Vets one link a sink sent against the sink's address: the fresh link when it passes, else the
// link kept before when that one passes now, else none; a refusal appends its sentence to
// `refusals`. `label` names the link in the sentence ("download", "release notes").
using KeepSinkLink = std::function<std::optional<std::string>(
    std::string_view sink, std::vector<std::string>& refusals, std::string_view label,
    const std::optional<std::string>& fresh, const std::optional<std::string>& kept)>;

struct VettedNotice {
  UpdateNotice notice;                // with its links replaced
  std::vector<std::string> refusals;  // one sentence per refused link
};

// The notice with its download and release-notes links vetted against the sink's address by
// `keep`. A refused link falls back to the previous notice's link of the same kind only when
// that notice names the same `latest`.
VettedNotice update_links(UpdateNotice notice, std::string_view sink, const std::optional<UpdateNotice>& previous,
                          const KeepSinkLink& keep);

// Major, minor and patch of a version text.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

// Reads "v1.2.3-beta+build" leniently: white space around it and every leading lower-case "v"
// dropped, anything from the first "-" or "+" on dropped, then up to three dot-separated parts
// (more are ignored); a part that is missing, empty, not a decimal number or too large for 64
// bits counts 0. Never fails: "1.2.x" is 1.2.0.
Version parse_version(std::string_view text);

// -1, 0 or 1 as `a` is older than, the same as, or newer than `b`, by major, minor and patch.
// Pre-release and build suffixes never count: "1.2.3-beta" equals "1.2.3".
int compare_versions(std::string_view a, std::string_view b);

}  // namespace tolvaran::update
