/*
 * Turns the brand pack compiled into the program into a typed value, and that value into the forms
 * other parts need: JSON, a bundle identifier, a list of usable home services and the defines of
 * an installer script. Reading goes from TOML text through small field readers, and the first
 * problem ends it with an error naming the field. The functions that produce output take a pack
 * already read and report no errors of their own.
 */
#include "tolvaran/agent/config/brand.hpp"

#include <fmt/format.h>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"
#include "tolvaran/core/wire/home_service.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/model/builtin.hpp"
#include "tolvaran/model/json.hpp"
#include "toml_read.hpp"

namespace tolvaran::brand {
// The pack chosen when configuring, compiled in by the build (see probe/agent/CMakeLists.txt).
extern const unsigned char brand_pack_bytes[];
// The array is declared without a bound, so sizeof cannot give its length and the build supplies
// it separately.
extern const std::size_t brand_pack_bytes_size;

namespace {

using config::detail::invalid_type;
using config::detail::string_of;
using config::detail::strings_of;

// A missing key leaves the field at its default; a key with a value of another type is still an
// error.
std::expected<void, ReadError> optional_string(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  auto value = string_of(key, *node);
  if (!value) return std::unexpected(ReadError{std::move(value.error())});
  out = std::move(*value);
  return {};
}

// The key is what is looked up and the name is what errors show: "region" is looked up, but
// reported as `home_services[1].region`.
std::expected<void, ReadError> required_string(const toml::table& table, std::string_view key, std::string_view name,
                                               std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::unexpected(ReadError{fmt::format("missing field `{}`", name)});
  auto value = string_of(name, *node);
  if (!value) return std::unexpected(ReadError{std::move(value.error())});
  out = std::move(*value);
  return {};
}

std::expected<HomeService, ReadError> home_service_of(const toml::node& node, std::size_t index) {
  const std::string where = fmt::format("home_services[{}]", index);
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(ReadError{invalid_type(where, node, "a table")});
  HomeService service;
  TOLVARAN_TRY(required_string(*table, "region", where + ".region", service.region));
  TOLVARAN_TRY(required_string(*table, "url", where + ".url", service.url));
  // Zones may be left out, but once present, one element that is not a string fails the whole
  // service.
  if (const toml::node* zones = table->get("zones")) {
    auto list = strings_of(where + ".zones", *zones);
    if (!list) return std::unexpected(ReadError{std::move(list.error())});
    service.zones = std::move(*list);
  }
  return service;
}

// A value of the installer's defines: a double quote would end the quoted value early, so each
// becomes an apostrophe; nothing else is changed.
std::string define_value(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '"') c = '\'';
  }
  return out;
}

}  // namespace

// Keys not asked for here are ignored, so an unknown or misspelt optional key raises no error.
std::expected<BrandPack, ReadError> BrandPack::read(std::string_view text) {
  auto parsed = config::detail::parse_toml(text);
  if (!parsed) return std::unexpected(ReadError{std::move(parsed.error())});
  const toml::table& table = *parsed;
  BrandPack pack;
  TOLVARAN_TRY(required_string(table, "name", "name", pack.name));
  TOLVARAN_TRY(required_string(table, "slug", "slug", pack.slug));
  TOLVARAN_TRY(optional_string(table, "tagline", pack.tagline));
  TOLVARAN_TRY(optional_string(table, "publisher", pack.publisher));
  TOLVARAN_TRY(optional_string(table, "default_sink", pack.default_sink));
  TOLVARAN_TRY(optional_string(table, "website", pack.website));
  if (const toml::node* services = table.get("home_services")) {
    const toml::array* array = services->as_array();
    if (array == nullptr) {
      return std::unexpected(ReadError{invalid_type("home_services", *services, "an array of tables")});
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      // The index only serves the error text: a string as second element is reported as
      // `home_services[1]`, found a string, expected a table.
      pack.home_services.push_back(TOLVARAN_TRY(home_service_of(*array->get(i), i)));
    }
  }
  return pack;
}

std::string bundle_identifier(const BrandPack& pack) { return std::string(build::bundle_id_prefix) + pack.slug; }

// The check is made here and not while reading, so a pack with an unusable service still loads.
// Order and duplicates are kept.
std::vector<HomeService> usable_home_services(const BrandPack& pack) {
  std::vector<HomeService> out;
  for (const HomeService& service : pack.home_services) {
    if (weburl::usable_home_service(service.region, service.url)) out.push_back(service);
  }
  return out;
}

std::string to_json(const BrandPack& pack) { return json::to_string(pack, true); }

std::string iss_defines(const BrandPack& pack) {
  const auto start = weburl::brand_page(pack.website, "/start");
  // Without a start page the define is still written, with an empty value, so the script finds the
  // same set of names for every pack.
  const std::string start_url = start ? start->text : std::string();
  std::string out;
  const auto quoted = [&](std::string_view key, std::string_view value) {
    out += fmt::format("#define {} \"{}\"\n", key, define_value(value));
  };
  quoted("BrandName", pack.name);
  quoted("BrandSlug", pack.slug);
  quoted("BrandTagline", pack.tagline);
  quoted("Publisher", pack.publisher);
  quoted("DefaultSink", pack.default_sink);
  quoted("AppVersion", build::agent_version);
  quoted("CodeAlphabet", enrolcode::ALPHABET);
  // Written without quotes, unlike the others, so the script gets a number and not a string.
  out += fmt::format("#define CodeLength {}\n", enrolcode::LENGTH);
  quoted("AppUserModelID", bundle_identifier(pack));
  quoted("BrandStartUrl", start_url);
  return out;
}

}  // namespace tolvaran::brand

namespace tolvaran::config {

// The view points at the compiled-in bytes, which last as long as the program, so it may be kept.
// Its end comes from the size, not from a closing zero byte.
std::string_view brand_pack_text() {
  return {reinterpret_cast<const char*>(brand::brand_pack_bytes), brand::brand_pack_bytes_size};
}

brand::BrandPack brand_pack() {
  return builtin::read_or_stop<brand::BrandPack>(brand_pack_text(), "brand pack is valid: ", "tolvaran_agent::config");
}

}  // namespace tolvaran::config
