// The brand pack: the names and addresses that make one build of the agent a particular product.
//
// The pack is a TOML text chosen when the agent is built and compiled into the program; nothing
// reads a pack from disk at run time. Every caller asks for the whole pack through
// `config::brand_pack()`, which reads the compiled-in text anew each time and hands the caller its
// own copy. A pack that does not read is a fault of the build: the program stops.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace tolvaran::brand {

// A service that keeps homes, where a person without a link or code can sign in.
struct HomeService {
  std::string region;
  std::string url;                 // an https origin, as written (checked where it is used)
  std::vector<std::string> zones;  // time-zone names or prefixes such as "Europe/"

  // As the pack's JSON form and the panel's list write it: `zones` left out when empty.
  static constexpr auto json_fields() {
    using T = HomeService;
    return json::fields<T>("struct HomeService", json::field("region", &T::region), json::field("url", &T::url),
                           json::omit_if_default("zones", &T::zones));
  }
  friend bool operator==(const HomeService&, const HomeService&) = default;
};

struct ReadError {
  std::string message;
  const std::string& text() const { return message; }
};

// The pack as read. Texts are kept exactly as written, without trimming.
struct BrandPack {
  std::string name;          // the product name people see; names the state and log folders
  std::string slug;          // the last label of the bundle identifier; the update check's brand
  std::string tagline;       // empty when not given
  std::string publisher;     // empty when not given
  std::string default_sink;  // empty: a code without a server is refused
  std::string website;       // empty: no links
  std::vector<HomeService> home_services;

  // The keys of the pack's JSON form, in its order.
  static constexpr auto json_fields() {
    using T = BrandPack;
    return json::fields<T>("struct BrandPack", json::field("name", &T::name), json::field("slug", &T::slug),
                           json::field("tagline", &T::tagline), json::field("publisher", &T::publisher),
                           json::field("default_sink", &T::default_sink), json::field("website", &T::website),
                           json::field("home_services", &T::home_services));
  }

  // Reads a pack's TOML text: `name` and `slug` are required strings; `tagline`, `publisher`,
  // `default_sink` and `website` are optional strings; `home_services` an optional array of
  // tables, each with `region` and `url` strings and an optional `zones` array of strings. Other
  // keys are ignored; a key given twice, a missing required key or a value of another type is
  // an error. Addresses are not checked here.
  static std::expected<BrandPack, ReadError> read(std::string_view text);
  friend bool operator==(const BrandPack&, const BrandPack&) = default;
};

// The brand's bundle identifier: the build's bundle-identifier prefix followed by the slug. It names the application
// bundle (`CFBundleIdentifier`) and the login item.
std::string bundle_identifier(const BrandPack& pack);

// The home services a person can be sent to, copied unchanged in pack order: those whose region
// is not blank and whose url `weburl::home_service` accepts.
std::vector<HomeService> usable_home_services(const BrandPack& pack);

// The pack as pretty JSON (two-space indent): the six texts, then every home service, usable or
// not, with `zones` left out when empty. No line feed at the end.
std::string to_json(const BrandPack& pack);

// The ten `#define` lines the installer build includes, each ending with a line feed.
std::string iss_defines(const BrandPack& pack);

}  // namespace tolvaran::brand

namespace tolvaran::config {

// The text of the pack compiled into this program.
std::string_view brand_pack_text();

// The compiled-in pack, read anew on every call. A pack that does not read stops the program
// with "brand pack is valid: " and the reader's error.
brand::BrandPack brand_pack();

}  // namespace tolvaran::config
