// The brand pack, read as the built-in pack is.
#include "toml_oracle.hpp"
#include "tolvaran/agent/config/brand.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::brand::BrandPack;

namespace {

std::string write_pack(const BrandPack& pack) {
  toml::table table{{"name", pack.name},         {"slug", pack.slug},        {"tagline", pack.tagline},
                    {"publisher", pack.publisher}, {"default_sink", pack.default_sink}, {"website", pack.website}};
  toml::array services;
  for (const auto& service : pack.home_services) {
    toml::array zones;
    for (const auto& zone : service.zones) zones.push_back(zone);
    services.push_back(toml::table{{"region", service.region}, {"url", service.url}, {"zones", std::move(zones)}});
  }
  table.insert("home_services", std::move(services));
  return fuzz::toml_text(table);
}

auto read_pack(std::string_view text) { return BrandPack::read(text); }

}  // namespace

TOLVARAN_FUZZ_TARGET(brand_pack) {
  const std::string_view text = fuzz::text_of(data, size);
  auto pack = BrandPack::read(text);
  if (!pack) {
    fuzz::check_toml_refusal(pack.error().text());
    return 0;
  }
  // What the program does with a pack it read: every printed form is built from texts only.
  (void)tolvaran::brand::to_json(*pack);
  (void)tolvaran::brand::iss_defines(*pack);
  (void)tolvaran::brand::usable_home_services(*pack);
  fuzz::check_round_trip(*pack, read_pack, write_pack);
  return 0;
}
