// The newest agent version the sink names, and the one version comparison every part of the
// agent uses (the tray's "update available", the status answer, the version check).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::update {

// The sink's answer to "which version is the newest", as the daemon keeps it.
struct UpdateNotice {
  std::string latest;                        // the newest version the sink names
  std::optional<std::string> download_url;   // where to fetch it, once vetted against the sink
  std::optional<std::string> sha256;         // the archive's SHA-256 as the sink gives it
  std::optional<std::string> notes_url;      // the release notes page, once vetted
  std::optional<std::string> min_supported;  // the oldest version the sink still accepts
  std::int64_t checked_ts = 0;               // Unix seconds of the check that produced it

  // Compact, in this order; a missing optional member reads as none.
  static constexpr auto json_fields() {
    using T = UpdateNotice;
    return json::fields<T>("struct UpdateNotice", json::field("latest", &T::latest),
                           json::null_if_none("download_url", &T::download_url), json::null_if_none("sha256", &T::sha256),
                           json::null_if_none("notes_url", &T::notes_url),
                           json::null_if_none("min_supported", &T::min_supported),
                           json::field("checked_ts", &T::checked_ts));
  }

  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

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
