// Where an update may come from and what an offered update must look like: the updater's capped
// file read, the enrolled sink, the feed address, the feed manifest and the archive address rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/limits.hpp"
#include "tolvaran/updater/url.hpp"

namespace tolvaran::updater {

// A regular file's bytes, at most `limit` of them; links are followed. Refuses anything but a
// regular file before reading ("expected an ordinary file"), so a FIFO never blocks, and never
// reads more than limit + 1 bytes ("file exceeds its size limit"). An open failure is the
// system's error under the context "reading <path>".
Outcome<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// An entry of the state folder through the folder's own read: its cap, and links refused except
// for identity.json, the one entry read through a link. The texts are read_bounded's; a link is
// refused with the system's error under "reading <path>".
Outcome<std::string> read_state_file(const StateDir& state_dir, const StateFile& file);

// The agent version live.json reports, through the strict JSON reader: none for anything but a
// JSON object with a text `agent_version`.
std::optional<std::string> reported_version(std::string_view live_text);

// The part of identity.json the updater reads; a missing or null key is absent.
struct Enrolment {
  std::optional<std::string> device_id;
  std::optional<std::string> sink_url;

  static constexpr auto json_fields() {
    using T = Enrolment;
    return json::fields<T>("struct Enrolment", json::omit_if_none("device_id", &T::device_id),
                           json::omit_if_none("sink_url", &T::sink_url));
  }
  static json::Result<Enrolment> from_json(const json::Value& v);
  friend bool operator==(const Enrolment&, const Enrolment&) = default;
};

// The sink address text of the state folder's identity.json, not yet parsed.
Outcome<std::string> enrolled_sink(const StateDir& state_dir);

// The two architecture words an update may be built for.
bool known_arch(std::string_view arch);
// A brand: 1 to 64 bytes of a-z, 0-9 and "-", the first not "-".
bool valid_brand(std::string_view brand);

// The feed address on the sink: its path without trailing "/", then
// "/updates/{brand}/{os}/{arch}/latest.json".
Outcome<Url> feed_url(std::string_view sink_url, std::string_view brand, std::string_view arch);

// The feed's answer, latest.json.
struct UpdateManifest {
  std::string version;
  std::string url;
  std::string signature;

  static constexpr auto json_fields() {
    using T = UpdateManifest;
    return json::fields<T>("struct UpdateManifest", json::field("version", &T::version), json::field("url", &T::url),
                           json::field("signature", &T::signature));
  }
  static json::Result<UpdateManifest> from_json(const json::Value& v);
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;

  static Outcome<UpdateManifest> parse(std::string_view body);
};

// The archive must lie on the feed's origin, under the feed prefix's "/updates/assets/", named by
// 64 lowercase hexadecimal digits.
Outcome<void> check_download_url(const Url& feed, const Url& archive);

}  // namespace tolvaran::updater
